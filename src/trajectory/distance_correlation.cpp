#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "trajectory/trajectory.hpp"
#include "common/huge_pages.hpp"
#include "common/interrupt.hpp"


namespace norv::trajectory {

namespace {

// Armadillo's dot of two contiguous vectors sums short ones (up to 32
// elements) itself, even positions and odd positions apart, and hands
// longer ones to BLAS.
constexpr arma::uword own_dot_limit = 32;

// out[k] = sqrt(out[k] + other[k]); with -fno-math-errno (set for this
// file) the loop vectorises, each root correctly rounded as std::sqrt's.
void square_roots_of_sums(double* out, const double* other, arma::uword len) {
  for (arma::uword k = 0; k < len; ++k) out[k] = std::sqrt(out[k] + other[k]);
}

// Distances from row i to rows i + 1 ... n - 1 of the column-major X, into
// out[0 .. n - i - 2]. The coordinates are walked one column at a time so
// the inner loops run over consecutive rows; the two partial sums of each
// pair follow Armadillo's dot of the difference with itself.
void distances_from_row(const arma::mat& X, arma::uword i, double* out, double* odd_sum) {
  const arma::uword n = X.n_rows, p = X.n_cols, len = n - i - 1;
  if (p > own_dot_limit) {
    arma::rowvec e(p, arma::fill::none);
    for (arma::uword j = i + 1; j < n; ++j) {
      for (arma::uword c = 0; c < p; ++c) e[c] = X.at(j, c) - X.at(i, c);
      out[j - i - 1] = std::sqrt(arma::dot(e, e));
    }
    return;
  }
  // Both partial sums start at 0; 0 + e*e is e*e, so the first term of
  // each is stored rather than added.
  if (p < 2) {
    for (arma::uword k = 0; k < len; ++k) odd_sum[k] = 0.0;
    if (p == 0)
      for (arma::uword k = 0; k < len; ++k) out[k] = 0.0;
  }
  for (arma::uword c = 0; c < p; ++c) {
    const double xi = X.at(i, c);
    const double* column = X.colptr(c) + i + 1;
    double* sum = (c % 2 == 0) ? out : odd_sum;
    if (c < 2) {
      for (arma::uword k = 0; k < len; ++k) {
        const double e = column[k] - xi;
        sum[k] = e * e;
      }
    } else {
      for (arma::uword k = 0; k < len; ++k) {
        const double e = column[k] - xi;
        sum[k] += e * e;
      }
    }
  }
  square_roots_of_sums(out, odd_sum, len);
}

// Armadillo's mean of a vector: even and odd positions summed apart, in
// order, then divided by the count (recomputed by arma::mean itself when
// that is not finite). Fed one distance at a time while they are produced.
class RunningMean {
 public:
  void add(const double* d, arma::uword len) {
    const bool starts_odd = odd_next_;
    double even = even_, odd = odd_;  // locals: d cannot alias them
    arma::uword k = 0;
    if (starts_odd && len > 0) odd += d[k++];
    for (; k + 1 < len; k += 2) {
      even += d[k];
      odd += d[k + 1];
    }
    if (k < len) even += d[k];
    even_ = even;
    odd_ = odd;
    odd_next_ = starts_odd != (len % 2 == 1);
  }
  double mean(const arma::vec& all) const {
    const double result = (even_ + odd_) / static_cast<double>(all.n_elem);
    return std::isfinite(result) ? result : arma::mean(all);
  }

 private:
  double even_ = 0.0, odd_ = 0.0;
  bool odd_next_ = false;
};

// Pairwise distances in row-by-row pair order, and their mean.
arma::vec pairwise_distances(const arma::mat& X, double& mean) {
  const arma::uword n = X.n_rows;
  arma::vec d(n * (n - 1) / 2, arma::fill::none);
  // Large and written once from start to end: a few page faults, not thousands.
  advise_huge_pages(d.memptr(), d.n_elem * sizeof(double), size_t(8) << 20);
  arma::vec odd_sum(n, arma::fill::none);
  RunningMean running;
  double* out = d.memptr();
  WorkMeter meter;
  for (arma::uword i = 0; i + 1 < n; ++i) {
    const arma::uword len = n - i - 1;
    meter.add(len * (X.n_cols + 1));
    distances_from_row(X, i, out, odd_sum.memptr());
    running.add(out, len);
    out += len;
  }
  mean = running.mean(d);
  return d;
}

}  // namespace

double dist_dist_correlation(const arma::mat& X, const arma::mat& Y) {
  const arma::uword n = X.n_rows;
  if (Y.n_rows != n || n < 3) return 0.0;
  if (n > static_cast<arma::uword>(std::numeric_limits<int32_t>::max()))
    throw std::length_error("X has " + std::to_string(n) + " rows; at most " +
                            std::to_string(std::numeric_limits<int32_t>::max()) +
                            " are supported");
  double mx, my;
  arma::vec cx = pairwise_distances(X, mx);
  arma::vec cy = pairwise_distances(Y, my);
  cx -= mx;
  cy -= my;
  const double sxx = arma::dot(cx, cx);
  const double syy = arma::dot(cy, cy);
  const double sxy = arma::dot(cx, cy);
  if (sxx <= 1e-12 || syy <= 1e-12) return 0.0;
  const double product = sxx * syy;
  // Spreads near 1e77 and beyond overflow the product: the same ratio from
  // the two square roots.
  if (!std::isfinite(product)) return sxy / (std::sqrt(sxx) * std::sqrt(syy));
  return sxy / std::sqrt(product);
}

}  // namespace norv::trajectory
