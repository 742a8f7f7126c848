// Omnibus tests of k groups, column by column: Welch's one-way analysis of
// variance and the Kruskal-Wallis rank test, with the F and chi-square
// upper tails they are referred to.
#pragma once

#include <cstdint>
#include <vector>

namespace norv::omnibus {

// P(F > f) for F with d1 and d2 degrees of freedom (NaN for NaN or
// non-positive degrees of freedom; 1 for f <= 0; 0 for f = +inf).
double f_upper_tail(double f, double d1, double d2);

// P(X > x) for X chi-square with df degrees of freedom (NaN for NaN or
// non-positive df; 1 for x <= 0; 0 for x = +inf).
double chi_square_upper_tail(double x, double df);

// The units of a study: `values` holds n_units rows of n_dims numbers
// (row-major), `groups` one code in [0, n_groups) per unit.
struct Groups {
  const double* values;
  int64_t n_units;
  int64_t n_dims;
  const int64_t* groups;
  int64_t n_groups;
};

// Per column. A column holding a NaN gives NaN everywhere; a group with
// fewer than two units or with zero variance gives NaN Welch entries; a
// column of equal values gives NaN H.
struct OmnibusResult {
  std::vector<double> F_welch, df1, df2, pvalue_F_welch;
  std::vector<double> H, pvalue_H;
};

// Throws std::invalid_argument for sizes or codes out of range.
OmnibusResult omnibus(const Groups& study);

}  // namespace norv::omnibus
