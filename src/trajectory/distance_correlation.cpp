#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "trajectory/trajectory.hpp"

namespace norv::trajectory {

namespace {

// Armadillo's dot of two contiguous vectors sums short ones (up to 32
// elements) itself, even positions and odd positions apart, and hands
// longer ones to BLAS.
constexpr arma::uword own_dot_limit = 32;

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
  for (arma::uword k = 0; k < len; ++k) out[k] = 0.0;
  for (arma::uword k = 0; k < len; ++k) odd_sum[k] = 0.0;
  for (arma::uword c = 0; c < p; ++c) {
    const double xi = X.at(i, c);
    const double* column = X.colptr(c) + i + 1;
    double* sum = (c % 2 == 0) ? out : odd_sum;
    for (arma::uword k = 0; k < len; ++k) {
      const double e = column[k] - xi;
      sum[k] += e * e;
    }
  }
  for (arma::uword k = 0; k < len; ++k) out[k] = std::sqrt(out[k] + odd_sum[k]);
}

// Pairwise distances in row-by-row pair order.
arma::vec pairwise_distances(const arma::mat& X) {
  const arma::uword n = X.n_rows;
  arma::vec d(n * (n - 1) / 2, arma::fill::none);
  arma::vec odd_sum(n, arma::fill::none);
  double* out = d.memptr();
  for (arma::uword i = 0; i + 1 < n; ++i) {
    distances_from_row(X, i, out, odd_sum.memptr());
    out += n - i - 1;
  }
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
  arma::vec cx = pairwise_distances(X);
  arma::vec cy = pairwise_distances(Y);
  const double mx = arma::mean(cx);
  const double my = arma::mean(cy);
  cx -= mx;
  cy -= my;
  const double sxx = arma::dot(cx, cx);
  const double syy = arma::dot(cy, cy);
  const double sxy = arma::dot(cx, cy);
  if (sxx <= 1e-12 || syy <= 1e-12) return 0.0;
  return sxy / std::sqrt(sxx * syy);
}

}  // namespace norv::trajectory
