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

// Pairs (sub, parent) with the sub on at least max(min_rows, 1) lines, at
// least `threshold` of them shared with the parent, and the parent on more
// lines than the two share; codes with identical presence are duplicates
// instead. A code value is present when it is finite and > 0. `codes_t` is
// the table transposed: n_codes x n_lines, column i holding line i (how a
// row-major buffer reads without a copy). threshold must lie in (0, 1] and
// min_rows be >= 0 (std::invalid_argument otherwise, checked in that order
// before any work).
NestingCandidates nesting_candidates(const arma::mat& codes_t, double threshold, int32_t min_rows);

}  // namespace norv::nesting
