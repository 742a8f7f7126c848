// The nesting subsystem's own pieces (open to its unit tests): presence of a
// code value and the co-occurrence count.
#pragma once

#include <armadillo>

namespace norv::nesting::detail {

// A code value is present when it is finite and > 0. Both comparisons are
// evaluated (no short circuit): presence is data-dependent, and a branch on it
// mispredicts on every other cell of a dense table.
inline bool present(double value) {
  return (value > 0.0) & (value <= 1.7976931348623157e308);
}

// Lines on which each code, and each pair of codes, is present. `codes_t` is
// the table transposed: n_codes x n_lines, column i holding line i.
arma::Mat<arma::uword> cooccurrence_counts(const arma::mat& codes_t);

}  // namespace norv::nesting::detail
