#include "bindings/marshal.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace norv::bindings {

namespace {

bool aligned_for_double(const void* p) {
  return reinterpret_cast<uintptr_t>(p) % alignof(double) == 0;
}

// Row-major export of a column-major matrix, in cache-sized tiles.
template <typename Out, typename In>
void transpose_into(Out* out, const In* in, size_t rows, size_t cols) {
  if (rows <= 8) {  // a few long rows: stream each input column out once
    for (size_t j = 0; j < cols; ++j)
      for (size_t i = 0; i < rows; ++i) out[i * cols + j] = static_cast<Out>(in[j * rows + i]);
    return;
  }
  constexpr size_t tile = 32;
  for (size_t i0 = 0; i0 < rows; i0 += tile) {
    const size_t i1 = std::min(rows, i0 + tile);
    for (size_t j0 = 0; j0 < cols; j0 += tile) {
      const size_t j1 = std::min(cols, j0 + tile);
      for (size_t i = i0; i < i1; ++i)
        for (size_t j = j0; j < j1; ++j) out[i * cols + j] = static_cast<Out>(in[j * rows + i]);
    }
  }
}

template <typename M>
OutIndexMatrix export_index_matrix(const M& m) {
  ResultBuffer<int64_t> buffer(m.n_elem);
  transpose_into(buffer.data(), m.memptr(), m.n_rows, m.n_cols);
  const size_t shape[2] = {m.n_rows, m.n_cols};
  return buffer.release(shape);
}


}  // namespace


void* allocate_result(size_t count, size_t element_size) {
  if (count > (size_t(1) << 60) - 1) throw std::bad_array_new_length();
  size_t bytes = (count == 0 ? 1 : count) * element_size;
  constexpr size_t huge = size_t(1) << 21;
  void* data = nullptr;
  // From 1 MiB on (benchmark row: eval_derivatives cubic, m=200,000): the
  // allocator hands such blocks back to the system when they are freed, so
  // every call would fault its results in again 4 KiB at a time.
  if (bytes >= huge / 2) {
    bytes = (bytes + huge - 1) / huge * huge;  // aligned_alloc wants a multiple
    data = std::aligned_alloc(huge, bytes);
#ifdef MADV_HUGEPAGE
    if (data) madvise(data, bytes, MADV_HUGEPAGE);  // advice only: failure is harmless
#endif
  } else {
    data = std::malloc(bytes);
  }
  if (!data) throw std::bad_alloc();
  return data;
}

arma::mat matrix_from_array(const InMatrix& a) {
  const size_t rows = a.shape(0), cols = a.shape(1);
  arma::mat m(rows, cols, arma::fill::none);
  if (m.n_elem == 0) return m;
  if (aligned_for_double(a.data())) {
    transpose_into(m.memptr(), a.data(), cols, rows);
  } else {
    const arma::mat rows_t = transposed_view(a);  // an aligned copy
    transpose_into(m.memptr(), rows_t.memptr(), cols, rows);
  }
  return m;
}

const arma::mat transposed_view(const InMatrix& a) {
  const size_t rows = a.shape(0), cols = a.shape(1);
  if (rows == 0 || cols == 0) return arma::mat(cols, rows);
  if (!aligned_for_double(a.data())) {
    arma::mat copy(cols, rows, arma::fill::none);
    std::memcpy(copy.memptr(), a.data(), copy.n_elem * sizeof(double));
    return copy;
  }
  return arma::mat(const_cast<double*>(a.data()), cols, rows, /*copy_aux_mem=*/false,
                   /*strict=*/true);
}

arma::vec vector_from_array(const InVector& v) {
  arma::vec out(v.shape(0), arma::fill::none);
  if (out.n_elem) std::memcpy(out.memptr(), v.data(), out.n_elem * sizeof(double));
  return out;
}

const arma::vec vector_view(const InVector& v) {
  if (v.shape(0) == 0) return arma::vec();
  if (!aligned_for_double(v.data())) return vector_from_array(v);
  return arma::vec(const_cast<double*>(v.data()), v.shape(0), false, true);
}

OutMatrix array_from_matrix(const arma::mat& m) {
  ResultBuffer<double> buffer(m.n_elem);
  transpose_into(buffer.data(), m.memptr(), m.n_rows, m.n_cols);
  const size_t shape[2] = {m.n_rows, m.n_cols};
  return buffer.release(shape);
}

OutIndexMatrix index_array_from_matrix(const arma::Mat<arma::sword>& m) {
  return export_index_matrix(m);
}

OutIndexMatrix index_array_from_matrix(const arma::Mat<arma::uword>& m) {
  return export_index_matrix(m);
}

OutVector array_from_vector(const arma::vec& v) {
  ResultBuffer<double> buffer(v.n_elem);
  if (v.n_elem) std::memcpy(buffer.data(), v.memptr(), v.n_elem * sizeof(double));
  const size_t shape[1] = {v.n_elem};
  return buffer.release(shape);
}

}  // namespace norv::bindings
