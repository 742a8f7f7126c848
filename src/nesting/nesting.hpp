// Nested-code detection: codes (nearly) always coded on lines that also carry
// another code, and codes with identical presence.
#pragma once

#include <armadillo>

#include <cstdint>

namespace norv::nesting {

struct NestingCandidates {
  arma::Mat<arma::uword> cooccurrence;  // n_codes x n_codes: (i, i) lines with i, (i, j) with both
  arma::Mat<arma::uword> pairs;         // k x 2: sub, parent; by sub, then parent
  arma::vec containment;                // k: cooccurrence(sub, parent) / cooccurrence(sub, sub)
  arma::Mat<arma::uword> duplicates;    // d x 2: i < j with identical presence
};

// A code value is present when it is finite and > 0. Both comparisons are
// evaluated (no short circuit): presence is data-dependent, and a branch on it
// mispredicts on every other cell of a dense table.
inline bool present(double value) {
  return (value > 0.0) & (value <= 1.7976931348623157e308);
}

// Lines on which each code, and each pair of codes, is present. `codes_t` is
// the table transposed: n_codes x n_lines, column i holding line i (how a
// row-major buffer reads without a copy).
arma::Mat<arma::uword> cooccurrence_counts(const arma::mat& codes_t);

// Pairs (sub, parent) with the sub on at least max(min_rows, 1) lines, at
// least `threshold` of them shared with the parent, and the parent on more
// lines than the two share; codes with identical presence are duplicates
// instead. threshold must lie in (0, 1] and min_rows be >= 0
// (std::invalid_argument otherwise, checked in that order before any work).
NestingCandidates nesting_candidates(const arma::mat& codes_t, double threshold, int32_t min_rows);

}  // namespace norv::nesting
