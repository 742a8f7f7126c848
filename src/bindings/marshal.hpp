// Conversions between numpy arrays and the dense Armadillo types the
// computation layer works on. Inputs are read-only views or copies of the
// caller's buffer; outputs are fresh buffers owned by a capsule.
#pragma once

#include <armadillo>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <memory>

namespace norv::bindings {

namespace nb = nanobind;

// Array parameters are declared const so read-only arrays (pandas
// copy-on-write, broadcast views, memory maps) are accepted; nothing here
// ever writes to them.
using InMatrix = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using InVector = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

using OutMatrix = nb::ndarray<nb::numpy, double, nb::ndim<2>>;
using OutVector = nb::ndarray<nb::numpy, double, nb::ndim<1>>;
using OutIndexMatrix = nb::ndarray<nb::numpy, int64_t, nb::ndim<2>>;
static_assert(sizeof(arma::sword) == sizeof(int64_t), "Armadillo must use 64-bit words");

// rows × cols column-major copy of a C-ordered array.
arma::mat matrix_from_array(const InMatrix& a);

// cols × rows matrix over the caller's memory, no copy: column i is input
// row i. For row-oriented routines. Valid while `a` lives.
const arma::mat transposed_view(const InMatrix& a);

// Vector copy, and a no-copy view valid while `v` lives.
arma::vec vector_from_array(const InVector& v);
const arma::vec vector_view(const InVector& v);

OutMatrix array_from_matrix(const arma::mat& m);
OutIndexMatrix index_array_from_matrix(const arma::Mat<arma::sword>& m);
OutIndexMatrix index_array_from_matrix(const arma::Mat<arma::uword>& m);
OutVector array_from_vector(const arma::vec& v);

// A rows × cols result allocated uninitialised, for routines that write
// their output in place. `transposed()` is a cols × rows view whose column i
// is output row i; `release()` hands the buffer to numpy without a copy.
template <typename T>
class RowMajorResult {
 public:
  RowMajorResult(size_t rows, size_t cols)
      : rows_(rows), cols_(cols), buffer_(new T[rows * cols == 0 ? 1 : rows * cols]) {}

  arma::Mat<T> transposed() {
    if (rows_ == 0 || cols_ == 0) return arma::Mat<T>(cols_, rows_);
    return arma::Mat<T>(buffer_.get(), cols_, rows_, /*copy_aux_mem=*/false, /*strict=*/true);
  }

  T* data() { return buffer_.get(); }

  nb::ndarray<nb::numpy, T, nb::ndim<2>> release() {
    T* data = buffer_.get();
    nb::capsule owner(data, [](void* p) noexcept { delete[] static_cast<T*>(p); });
    buffer_.release();
    const size_t shape[2] = {rows_, cols_};
    return nb::ndarray<nb::numpy, T, nb::ndim<2>>(data, 2, shape, owner);
  }

 private:
  size_t rows_, cols_;
  std::unique_ptr<T[]> buffer_;
};

}  // namespace norv::bindings
