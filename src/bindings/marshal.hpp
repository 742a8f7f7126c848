// Conversions between numpy arrays and the dense Armadillo types the
// computation layer works on. Inputs are read-only views or copies of the
// caller's buffer; outputs are fresh buffers owned by a capsule.
#pragma once

#include <armadillo>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <cstdlib>
#include <new>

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
// row i. For row-oriented routines. Valid while `a` lives. (numpy allows
// float64 data at any byte offset, e.g. np.frombuffer at an odd offset or a
// frame received over a network; such data is copied first, since reading
// doubles there is undefined behaviour. The same holds for vector_view.)
const arma::mat transposed_view(const InMatrix& a);

// Vector copy, and a no-copy view valid while `v` lives.
arma::vec vector_from_array(const InVector& v);
const arma::vec vector_view(const InVector& v);

OutMatrix array_from_matrix(const arma::mat& m);
OutIndexMatrix index_array_from_matrix(const arma::Mat<arma::sword>& m);
OutIndexMatrix index_array_from_matrix(const arma::Mat<arma::uword>& m);
OutVector array_from_vector(const arma::vec& v);

// Memory for a result handed to numpy, uninitialised (every caller writes
// all of it). Big buffers are aligned to 2 MiB and marked for huge pages
// (advice only), as numpy does for its own large arrays: fresh memory is
// otherwise faulted in 4 KiB pages, which costs more than writing it.
// Counts beyond 2^60 - 1 elements throw std::bad_array_new_length.
void* allocate_result(size_t count, size_t element_size);

template <typename T>
class ResultBuffer {
 public:
  explicit ResultBuffer(size_t count)
      : data_(static_cast<T*>(allocate_result(count, sizeof(T)))) {}
  ResultBuffer(const ResultBuffer&) = delete;
  ResultBuffer& operator=(const ResultBuffer&) = delete;
  ~ResultBuffer() { std::free(data_); }

  T* data() const { return data_; }

  // Hands the buffer to a numpy array; the owner capsule frees it with the
  // last reference.
  template <size_t Dims>
  nb::ndarray<nb::numpy, T, nb::ndim<Dims>> release(const size_t (&shape)[Dims]) {
    nb::capsule owner(data_, [](void* p) noexcept { std::free(p); });
    T* data = data_;
    data_ = nullptr;
    return nb::ndarray<nb::numpy, T, nb::ndim<Dims>>(data, Dims, shape, owner);
  }

 private:
  T* data_;
};

// A length-n float64 result for routines that write their output in place.
class VectorResult {
 public:
  explicit VectorResult(size_t n) : n_(n), buffer_(n) {}

  arma::vec view() {
    if (n_ == 0) return arma::vec();
    return arma::vec(buffer_.data(), n_, /*copy_aux_mem=*/false, /*strict=*/true);
  }

  OutVector release() {
    const size_t shape[1] = {n_};
    return buffer_.release(shape);
  }

 private:
  size_t n_;
  ResultBuffer<double> buffer_;
};

// The shape of every binding whose routine writes its result in place: make
// the result buffer, let `fill` write all of it through a view, hand the
// buffer to numpy without a copy. rows_result's view is cols × rows, its
// column i being output row i.
template <typename T = double, typename Fill>
nb::ndarray<nb::numpy, T, nb::ndim<2>> rows_result(size_t rows, size_t cols, Fill&& fill) {
  if (cols != 0 && rows > SIZE_MAX / cols) throw std::bad_array_new_length();
  ResultBuffer<T> buffer(rows * cols);
  arma::Mat<T> out_t = [&]() -> arma::Mat<T> {  // over the buffer: built in place, never copied
    if (rows == 0 || cols == 0) return arma::Mat<T>(cols, rows);
    return arma::Mat<T>(buffer.data(), cols, rows, /*copy_aux_mem=*/false, /*strict=*/true);
  }();
  fill(out_t);
  const size_t shape[2] = {rows, cols};
  return buffer.release(shape);
}

template <typename Fill>
OutVector vector_result(size_t n, Fill&& fill) {
  VectorResult out(n);
  arma::vec view = out.view();
  fill(view);
  return out.release();
}

// A row-oriented routine(in_t, out_t) on the caller's rows: the input is
// read in place (column i of in_t is input row i) and the result, of the
// input's shape, written straight into the returned array.
template <typename Routine>
OutMatrix by_rows(const InMatrix& in, Routine&& routine) {
  const arma::mat in_t = transposed_view(in);
  return rows_result(in.shape(0), in.shape(1), [&](arma::mat& out_t) { routine(in_t, out_t); });
}

}  // namespace norv::bindings

// With NORV_NUMPY_FAST_PATH (a CMake option, on by default) arguments and
// results cross through numpy's C API instead of nanobind's generic route.
#ifdef NORV_NUMPY_FAST_PATH
#include "bindings/numpy_fast_path.hpp"
#endif
