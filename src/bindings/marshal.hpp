// Conversions between numpy arrays and the dense Armadillo types the
// computation layer works on. Inputs are read-only views or copies of the
// caller's buffer; outputs are fresh buffers owned by a capsule, typed (for
// signatures and stubs) as the numpy arrays they are.
#pragma once

#include <armadillo>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "common/buffer_views.hpp"

#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

namespace norv::bindings {

namespace nb = nanobind;

// Array parameters are declared const so read-only arrays (pandas
// copy-on-write, broadcast views, memory maps) are accepted; nothing here
// ever writes to them.
using InMatrix = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using InVector = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

template <typename T, size_t Dims>
using OutArray = nb::typed<nb::object, nb::ndarray<nb::numpy, T, nb::ndim<Dims>>>;
using OutMatrix = OutArray<double, 2>;
using OutVector = OutArray<double, 1>;
using OutIndexMatrix = OutArray<int64_t, 2>;
static_assert(sizeof(arma::sword) == sizeof(int64_t), "Armadillo must use 64-bit words");

// The caller's array as Armadillo sees it (see common/buffer_views.hpp):
// a rows × cols copy; a cols × rows view, column i being input row i, for
// row-oriented routines; a vector view. Views are valid while `a` lives.
inline arma::mat matrix_from_array(const InMatrix& a) {
  return matrix_copy(a.data(), a.shape(0), a.shape(1));
}
inline const arma::mat transposed_view(const InMatrix& a) {
  return rows_as_columns(a.data(), a.shape(0), a.shape(1));
}
inline const arma::vec vector_view(const InVector& v) { return vector_over(v.data(), v.shape(0)); }

OutMatrix array_from_matrix(const arma::mat& m);
OutIndexMatrix index_array_from_matrix(const arma::Mat<arma::uword>& m);
OutVector array_from_vector(const arma::vec& v);

// Memory for a result handed to numpy, uninitialised (every caller writes
// all of it). Big buffers are aligned to 2 MiB and marked for huge pages
// (advice only), as numpy does for its own large arrays: fresh memory is
// otherwise faulted in 4 KiB pages, which costs more than writing it.
// Counts beyond 2^60 - 1 elements throw std::bad_array_new_length.
void* allocate_result(size_t count, size_t element_size);

// The numpy array over a result's memory (C order), which `owner` frees.
nb::object export_result(void* data, size_t ndim, const size_t* shape, nb::dlpack::dtype dtype,
                         nb::capsule owner);

// A result array of `Dims` dimensions (rows, or rows × cols) that is written
// in place and handed to numpy without a copy: the owner capsule frees it
// with the last reference. view() is a vector over it, or for a matrix one of
// cols × rows, its column i being output row i.
template <typename T, size_t Dims>
class ResultArray {
 public:
  explicit ResultArray(const size_t (&shape)[Dims]) {
    size_t count = 1;
    for (size_t k = 0; k < Dims; ++k) {
      shape_[k] = shape[k];
      if (shape[k] != 0 && count > SIZE_MAX / shape[k]) throw std::bad_array_new_length();
      count *= shape[k];
    }
    data_ = static_cast<T*>(allocate_result(count, sizeof(T)));
  }
  ResultArray(const ResultArray&) = delete;
  ResultArray& operator=(const ResultArray&) = delete;
  ~ResultArray() { std::free(data_); }

  T* data() const { return data_; }

  auto view() const {  // over the buffer: built in place, never copied
    if constexpr (Dims == 1) {
      if (shape_[0] == 0) return arma::Col<T>();
      return arma::Col<T>(data_, shape_[0], /*copy_aux_mem=*/false, /*strict=*/true);
    } else {
      if (shape_[0] == 0 || shape_[1] == 0) return arma::Mat<T>(shape_[1], shape_[0]);
      return arma::Mat<T>(data_, shape_[1], shape_[0], /*copy_aux_mem=*/false, /*strict=*/true);
    }
  }

  OutArray<T, Dims> release() {
    nb::capsule owner(data_, [](void* p) noexcept { std::free(p); });
    void* data = std::exchange(data_, nullptr);  // the capsule's from here
    return nb::borrow<OutArray<T, Dims>>(export_result(data, Dims, shape_, nb::dtype<T>(), owner));
  }

 private:
  size_t shape_[Dims];
  T* data_;
};

// The shape of every binding whose routine writes its result in place: make
// the result array, let `fill` write all of it through the view, hand it to
// numpy.
template <typename T = double, size_t Dims, typename Fill>
OutArray<T, Dims> result_in_place(const size_t (&shape)[Dims], Fill&& fill) {
  ResultArray<T, Dims> out(shape);
  auto view = out.view();
  fill(view);
  return out.release();
}

// A row-oriented routine(in_t, out_t) on the caller's rows: the input is
// read in place (column i of in_t is input row i) and the result, of the
// input's shape, written straight into the returned array.
template <typename Routine>
OutMatrix by_rows(const InMatrix& in, Routine&& routine) {
  const arma::mat in_t = transposed_view(in);
  return result_in_place({in.shape(0), in.shape(1)},
                         [&](arma::mat& out_t) { routine(in_t, out_t); });
}

}  // namespace norv::bindings

// With NORV_NUMPY_FAST_PATH (a CMake option, on by default) arguments and
// results cross through numpy's C API instead of nanobind's generic route.
#ifdef NORV_NUMPY_FAST_PATH
#include "bindings/numpy_fast_path.hpp"
#endif
