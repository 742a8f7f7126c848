// Arrays in and out of the package's kernels (norv._kernels). An input is a
// read-only view of the caller's C-ordered buffer; an output adopts the buffer
// a kernel filled, which numpy then owns and frees with its last reference.
// The core _norv keeps its own output path (src/bindings/marshal.hpp): it
// exports through the numpy C API and allocates huge pages, which need its
// build options and its numpy linkage, neither of which this module has.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

namespace norv::package_bindings {

namespace nb = nanobind;

template <typename T, int Dims>
using In = nb::ndarray<const T, nb::ndim<Dims>, nb::c_contig, nb::device::cpu>;
template <typename T, int Dims>
using Out = nb::ndarray<nb::numpy, T, nb::ndim<Dims>>;

// A numpy array of `shape` over `data`, which it then owns.
template <typename T, size_t Dims>
Out<T, static_cast<int>(Dims)> adopt(std::unique_ptr<T[]> data, const size_t (&shape)[Dims]) {
  T* raw = data.release();
  nb::capsule owner(raw, [](void* p) noexcept { delete[] static_cast<T*>(p); });
  return Out<T, static_cast<int>(Dims)>(raw, Dims, shape, owner);
}

// A 1-D numpy array holding a copy of `values`.
template <typename T>
Out<T, 1> adopt(const std::vector<T>& values) {
  std::unique_ptr<T[]> data(new T[values.size()]);
  std::copy(values.begin(), values.end(), data.get());
  return adopt(std::move(data), {values.size()});
}

}  // namespace norv::package_bindings
