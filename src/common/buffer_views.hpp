// Armadillo matrices over a caller's C-ordered float64 buffer (row i at
// data + i * cols), as arrays arrive from numpy. numpy allows float64 data at
// any byte offset (np.frombuffer at an odd offset, a frame received over a
// network); such a buffer is copied first, since reading doubles there is
// undefined behaviour. Views are valid while the buffer lives.
#pragma once

#include <armadillo>

#include <cstddef>

namespace norv {

// cols × rows, column i being row i: the buffer itself, for row-oriented
// routines.
const arma::mat rows_as_columns(const double* data, size_t rows, size_t cols);

// rows × cols, column-major: always a copy.
arma::mat matrix_copy(const double* data, size_t rows, size_t cols);

// The n values themselves.
const arma::vec vector_over(const double* data, size_t n);

}  // namespace norv
