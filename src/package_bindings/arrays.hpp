// Arrays in and out of the package's kernels: read-only C-ordered inputs, and
// numpy results that own the buffer they were computed in (no copy).
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace norv::package_bindings {

namespace nb = nanobind;

template <typename T, int Dims>
using In = nb::ndarray<const T, nb::ndim<Dims>, nb::c_contig, nb::device::cpu>;
template <typename T, size_t Dims>
using Out = nb::ndarray<nb::numpy, T, nb::ndim<Dims>>;
template <typename T>
using Out1 = Out<T, 1>;
template <typename T>
using Out2 = Out<T, 2>;

template <typename T>
nb::capsule owner_of(T* raw) {
  return nb::capsule(raw, [](void* p) noexcept { delete[] static_cast<T*>(p); });
}

// A rows × cols numpy array over `data`, which it then owns.
template <typename T>
Out2<T> adopt(std::unique_ptr<T[]> data, size_t rows, size_t cols) {
  T* raw = data.release();
  return Out2<T>(raw, {rows, cols}, owner_of(raw));
}

// A numpy array of n values over `data`, which it then owns.
template <typename T>
Out1<T> adopt(std::unique_ptr<T[]> data, size_t n) {
  T* raw = data.release();
  return Out1<T>(raw, {n}, owner_of(raw));
}

// A numpy array (n values, or rows × cols) over a vector's buffer, which it
// then owns (the vector is moved, not copied).
template <typename T>
Out1<T> adopt(std::vector<T>&& values) {
  auto* held = new std::vector<T>(std::move(values));
  if (held->empty()) held->reserve(1);  // a buffer to point at
  nb::capsule owner(held, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
  return Out1<T>(held->data(), {held->size()}, owner);
}
template <typename T>
Out2<T> adopt(std::vector<T>&& values, size_t rows, size_t cols) {
  auto* held = new std::vector<T>(std::move(values));
  if (held->empty()) held->reserve(1);
  nb::capsule owner(held, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
  return Out2<T>(held->data(), {rows, cols}, owner);
}

}  // namespace norv::package_bindings
