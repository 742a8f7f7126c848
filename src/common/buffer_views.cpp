/*
 * Wraps a raw double buffer as Armadillo objects, aliasing it when aligned and copying it bytewise
 * when not; the column-major copy takes the same route, then transposes.
 */
#include "common/buffer_views.hpp"

#include <cstdint>
#include <cstring>

#include "common/transpose.hpp"

namespace norv {

namespace {

bool aligned_for_double(const void* p) {
  return reinterpret_cast<uintptr_t>(p) % alignof(double) == 0;
}

// The caller's doubles copied into `out`, which is aligned.
template <typename M>
M aligned_copy(const double* data, M out) {
  std::memcpy(out.memptr(), data, out.n_elem * sizeof(double));
  return out;
}

}  // namespace

const arma::mat rows_as_columns(const double* data, size_t rows, size_t cols) {
  // Returns before the pointer is looked at; the swapped shape survives, so 0 rows of 5 columns
  // give a 5 × 0 matrix.
  if (rows == 0 || cols == 0) return arma::mat(cols, rows);
  if (!aligned_for_double(data)) return aligned_copy(data, arma::mat(cols, rows, arma::fill::none));
  // The view aliases the caller's memory, so the const return type is what keeps the const_cast
  // from leading to writes there.
  return arma::mat(const_cast<double*>(data), cols, rows, /*copy_aux_mem=*/false,
                   /*strict=*/true);
}

arma::mat matrix_copy(const double* data, size_t rows, size_t cols) {
  arma::mat m(rows, cols, arma::fill::none);
  if (m.n_elem == 0) return m;
  const arma::mat rows_t = rows_as_columns(data, rows, cols);  // aligned
  transpose_convert(rows_t.memptr(), rows, cols, m.memptr());
  return m;
}

const arma::vec vector_over(const double* data, size_t n) {
  if (n == 0) return arma::vec();
  if (!aligned_for_double(data)) return aligned_copy(data, arma::vec(n, arma::fill::none));
  return arma::vec(const_cast<double*>(data), n, /*copy_aux_mem=*/false, /*strict=*/true);
}

}  // namespace norv
