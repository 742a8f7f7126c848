// The modeling subsystem's own pieces, shared between its source files (and
// open to its unit tests): distribution functions, quantiles, the direct
// rank-sum test and the rescue of overflowing means and SDs.
#pragma once

#include <armadillo>

#include <utility>

namespace norv::modeling::detail {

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

// ---- Order statistics and ranks

// Type-7 quantile of an ascending vector (NaN when empty).
double quantile_type7(const arma::vec& sorted, double p);

// Wilcoxon rank-sum test, normal approximation with tie and continuity
// correction: (U of x, two-tailed p).
std::pair<double, double> rank_sum_test(const arma::vec& x, const arma::vec& y);

// ---- Means and SDs near the ends of the double range
// (values: n of them, `stride` apart)

// A mean that came out non-finite from finite values, recomputed from the
// values scaled down by a power of two; any other mean as it came.
double finite_mean_or(double mean, const double* values, arma::uword n, arma::uword stride);

// The sample SD of finite values whose variance left the normal range,
// recomputed from the values scaled by a power of two near the largest
// magnitude (+inf where even that overflows); any other SD as it came.
double rescued_sd(double sd, double variance, double mean, const double* values, arma::uword n,
                  arma::uword stride);

}  // namespace norv::modeling::detail
