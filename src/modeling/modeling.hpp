// Group statistics: centring and group intervals, and the two-group
// comparison. Units are held as columns (n_dims × n_units, column i = unit
// i), as a row-major buffer of units reads without a copy.
#pragma once

#include <armadillo>

#include <cstdint>
#include <utility>

namespace norv::modeling {

// ---- Centring and group intervals

// Every element minus the mean of its dimension; writes out_t (same shape
// as units_t) in place. Reads the input twice and writes each output
// element once. No units raise Armadillo's row-wise subtraction size error.
void center_points_transposed(const arma::mat& units_t, arma::mat& out_t);

// n_dims × 3: [mean, ci_lower, ci_upper] per dimension, in two passes over
// the units without a copy.
arma::mat mean_ci_transposed(const arma::mat& points_t, double conf_level);

// n_dims × 2: [-f·IQR, +f·IQR] per dimension, reading the units once
// without a full copy; a NaN raises sort()'s error.
arma::mat outlier_ci_transposed(const arma::mat& points_t, double iqr_factor);

// ---- Two-group comparison

struct GroupStats {
  int32_t n1 = 0, n2 = 0;
  arma::vec t, df, pvalue_t, cohens_d;
  arma::mat means, sds;  // 2 × n_dims: row 0 group 1, row 1 group 2
  arma::vec U, pvalue_u, effect_r;
  arma::mat medians;     // 2 × n_dims
};

// Per-column Welch t-test, Cohen's d and rank-sum test of g1 against g2.
GroupStats group_stats(const arma::mat& g1, const arma::mat& g2);

// The pieces of group_stats that other routines repeat for relabelled
// groups, so that they give the same bits.
// Sample SD (n − 1) of v: Armadillo's, or where its variance leaves the
// normal range, the SD of v scaled by a power of two, scaled back.
double sample_sd(const arma::vec& v);
// Welch t and its degrees of freedom from group sizes (both ≥ 2), means and
// finite sample SDs; both NaN where the standard error is 0.
std::pair<double, double> welch_t_df(int32_t n1, int32_t n2, double m1, double m2, double s1,
                                     double s2);

}  // namespace norv::modeling
