#include "bindings/marshal.hpp"
#include "common/huge_pages.hpp"
#include "common/transpose.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace norv::bindings {

namespace {

bool aligned_for_double(const void* p) {
  return reinterpret_cast<uintptr_t>(p) % alignof(double) == 0;
}

template <typename M>
OutIndexMatrix export_index_matrix(const M& m) {
  ResultBuffer<int64_t> buffer(m.n_elem);
  transpose_convert(m.memptr(), m.n_cols, m.n_rows, buffer.data());
  const size_t shape[2] = {m.n_rows, m.n_cols};
  return buffer.release(shape);
}


}  // namespace


void* allocate_result(size_t count, size_t element_size) {
  if (count > (size_t(1) << 60) - 1) throw std::bad_array_new_length();
  // Huge pages from 1 MiB on (benchmark row: eval_derivatives cubic, m=200,000).
  void* data = allocate_huge((count == 0 ? 1 : count) * element_size);
  if (!data) throw std::bad_alloc();
  return data;
}

arma::mat matrix_from_array(const InMatrix& a) {
  const size_t rows = a.shape(0), cols = a.shape(1);
  arma::mat m(rows, cols, arma::fill::none);
  if (m.n_elem == 0) return m;
  if (aligned_for_double(a.data())) {
    transpose_convert(a.data(), rows, cols, m.memptr());
  } else {
    const arma::mat rows_t = transposed_view(a);  // an aligned copy
    transpose_convert(rows_t.memptr(), rows, cols, m.memptr());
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
  transpose_convert(m.memptr(), m.n_cols, m.n_rows, buffer.data());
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
