// Group statistics: distribution functions, centring and group intervals,
// and the two-group comparison.
#pragma once

#include <armadillo>

#include <cstdint>
#include <utility>

namespace norv::modeling {

// ---- Distribution functions (pure, never throw)

// Inverse standard normal distribution function (rational approximation,
// relative error about 1e-9).
double normal_quantile(double p);

// Continued-fraction factor of the incomplete beta function (modified Lentz).
double beta_continued_fraction(double a, double b, double x);

// I_x(a, b); 0 for x <= 0, 1 for x >= 1.
double regularized_incomplete_beta(double a, double b, double x);

// p-quantile of Student's t distribution with df degrees of freedom.
double t_quantile(double p, double df);

// ---- Centring and group intervals

// Every element minus the mean of its column. Zero rows raise the row-wise
// subtraction's size error.
arma::mat center_points(const arma::mat& values);

// The same result for a caller holding the units as columns (units_t is
// n_dims × n_units, column i = unit i); writes out_t (same shape) in place.
// Reads the input twice and writes each output element once.
void center_points_transposed(const arma::mat& units_t, arma::mat& out_t);

// n_dims × 3: [mean, ci_lower, ci_upper] per dimension.
arma::mat mean_ci(const arma::mat& points, double conf_level);

// The same result from units held as columns (points_t is n_dims × n_units),
// in two passes over the units without a copy.
arma::mat mean_ci_transposed(const arma::mat& points_t, double conf_level);

// n_dims × 2: [-f·IQR, +f·IQR] per dimension; a NaN raises sort()'s error.
arma::mat outlier_ci(const arma::mat& points, double iqr_factor);

// The same result from units held as columns (points_t is n_dims × n_units),
// reading the units once without a full copy.
arma::mat outlier_ci_transposed(const arma::mat& points_t, double iqr_factor);

// Type-7 quantile of an ascending vector (NaN when empty).
double quantile_type7(const arma::vec& sorted, double p);

// ---- Two-group comparison

struct GroupStats {
  int32_t n1 = 0, n2 = 0;
  arma::vec t, df, pvalue_t, cohens_d;
  arma::mat means, sds;  // 2 × n_dims: row 0 group 1, row 1 group 2
  arma::vec U, pvalue_u, effect_r;
  arma::mat medians;     // 2 × n_dims
};

// Wilcoxon rank-sum test, normal approximation with tie and continuity
// correction: (U of x, two-tailed p).
std::pair<double, double> rank_sum_test(const arma::vec& x, const arma::vec& y);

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
