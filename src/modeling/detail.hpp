// The modeling subsystem's own pieces, shared between its source files (and
// open to its unit tests): distribution functions, quantiles, the direct
// rank-sum test and the rescue of overflowing means and SDs.
#pragma once

#include <armadillo>

#include <cstddef>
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

// The mid-rank of the values at ascending positions first … last (a run of
// ties): the mean of their 1-based positions.
inline double mid_rank(size_t first, size_t last) {
  return static_cast<double>(first + last) * 0.5 + 1.0;
}

// The runs of ties among n values in ascending order: same(a, b) tells
// whether the values at positions a and b are equal; visit(first, last,
// rank) is called for each run, in order, with its positions and mid-rank.
template <typename Same, typename Visit>
void for_each_tie_run(size_t n, Same&& same, Visit&& visit) {
  for (size_t k = 0; k < n;) {
    size_t e = k;
    while (e + 1 < n && same(e + 1, k)) ++e;
    visit(k, e, mid_rank(k, e));
    k = e + 1;
  }
}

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
