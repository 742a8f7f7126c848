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

}  // namespace norv::projection
