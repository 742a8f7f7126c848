// Principal axes of a matrix's rows by a singular value decomposition, and
// the rows' coordinates on given axes.
#pragma once

#include <cstdint>
#include <vector>

namespace norv::projection {

// The leading axes of rows (n_rows × n_cols, row-major, finite), taken in the
// orthogonal complement of the n_fixed orthonormal axes `fixed` (n_cols ×
// n_fixed, row-major; null when n_fixed is 0).
struct Axes {
  std::vector<double> axes;             // n_cols × count, row-major: one column per axis
  std::vector<double> singular_values;  // count, in decreasing order
};

// The axes are the right singular vectors of the rows with the fixed
// directions removed, found by a singular value decomposition of that
// matrix (no Gram matrix: the scale and the conditioning are not squared).
// The rows are first scaled by a power of two (exact) so that any finite
// magnitude can be decomposed. Every axis is a unit vector, orthogonal to
// the fixed axes and to the others to rounding, including the axes of zero
// singular value (the complement is spanned by reflections of the fixed
// axes, not by projecting them out). Each axis points so that its
// largest-magnitude entry (the first of equal ones) is positive.
// Throws std::invalid_argument when count is negative, when count + n_fixed
// exceeds n_cols, when count exceeds n_rows, for a non-finite entry or for
// fixed axes that are not of unit length and mutually orthogonal to 1e-8;
// std::runtime_error when the decomposition does not converge.
Axes principal_axes(const double* rows, int64_t n_rows, int64_t n_cols, const double* fixed,
                    int64_t n_fixed, int64_t count);

// rows (n_rows × n_cols) times axes (n_cols × n_axes), both row-major, into
// out (n_rows × n_axes, row-major), by one serial BLAS product.
void project_rows(const double* rows, int64_t n_rows, int64_t n_cols, const double* axes,
                  int64_t n_axes, double* out);

// Each row's weight of every code in its network's centroid: for rows of
// connection weights (n_rows × n_codes (n_codes − 1) / 2, row-major, the
// connections in the order (0, 1), (0, 2), (1, 2), (0, 3), …), out[u, i] is
// the sum of row u's weights of the connections of code i over twice the
// row's total (n_rows × n_codes, row-major; a row of total ≤ 0 gets zeros
// and present[u] = 0, else 1). One pass over the rows.
void code_weights(const double* rows, int64_t n_rows, int64_t n_codes, double* out,
                  uint8_t* present);

// The minimum-norm least-squares solution x (n_cols × n_rhs, row-major) of
// a x ≈ b, a n_rows × n_cols and b n_rows × n_rhs row-major, through the
// QR (or LQ) factors of a, or, where a is rank-deficient, a singular value
// decomposition (LAPACK's gels, then gelsd). Throws
// std::invalid_argument for a non-finite entry, std::runtime_error when the
// decomposition does not converge.
void least_squares(const double* a, int64_t n_rows, int64_t n_cols, const double* b,
                   int64_t n_rhs, double* out);

}  // namespace norv::projection
