// Least-squares fit of a 2-D parametric polynomial curve, with the degree
// chosen by leave-one-out cross-validation or AIC.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "trajectory/trajectory.hpp"
#include "trajectory/detail.hpp"
#include "common/interrupt.hpp"

namespace norv::trajectory {

namespace {

// Normal equations of the raw basis are kept wherever they are accurate:
// below this reciprocal condition of the column-scaled XᵀX (about 1e7 for
// the condition number) their fitted values can drift from the least-squares
// solution by more than about 1e-9 of the data's scale, and the fit is
// solved stably instead.
constexpr double kNormalEquationsRcond = 1e-7;

// The raw-basis fit of x and y, solved stably: the power basis of
// s = (t - centre) / half_width, which spans the same polynomials and is
// well conditioned on [-1, 1], factored by Householder QR. Fitted values and
// leverages come from Q; the coefficients in s are mapped to powers of t.
struct StableRawFit {
  arma::vec coeffs_x, coeffs_y, f_x, f_y, leverage;
};

bool stable_raw_fit(const arma::vec& t, int32_t k, const arma::vec& x, const arma::vec& y,
                    StableRawFit& out) {
  if (!t.is_finite()) return false;
  const double lo = t.min(), hi = t.max();
  const double centre = lo + (hi - lo) / 2.0, half_width = (hi - lo) / 2.0;
  if (!(half_width > 0.0) || !std::isfinite(half_width)) return false;
  const arma::vec s = (t - centre) / half_width;
  arma::mat Q, R;
  if (!arma::qr_econ(Q, R, detail::raw_basis(s, k))) return false;
  // A numerically rank-deficient design has no unique solution here; the
  // pseudo-inverse of the normal equations keeps answering for it.
  const arma::vec diagonal = arma::abs(R.diag());
  if (!(diagonal.min() > 1e-13 * diagonal.max() * std::sqrt(static_cast<double>(t.n_elem))))
    return false;
  const arma::vec qx = Q.t() * x, qy = Q.t() * y;
  out.f_x = Q * qx;
  out.f_y = Q * qy;
  out.leverage = arma::sum(arma::square(Q), 1);
  const arma::vec c_x = arma::solve(arma::trimatu(R), qx, arma::solve_opts::no_approx);
  const arma::vec c_y = arma::solve(arma::trimatu(R), qy, arma::solve_opts::no_approx);
  // Column j of M: the power coefficients in t of s^j = ((t - centre) / half_width)^j.
  const arma::uword p = static_cast<arma::uword>(k) + 1;
  arma::mat M(p, p, arma::fill::zeros);
  M(0, 0) = 1.0;
  const double a = -centre / half_width, b = 1.0 / half_width;
  for (arma::uword j = 1; j < p; ++j)
    for (arma::uword m = 0; m < j; ++m) {
      M(m, j) += a * M(m, j - 1);
      M(m + 1, j) += b * M(m, j - 1);
    }
  out.coeffs_x = M * c_x;
  out.coeffs_y = M * c_y;
  return true;
}

// Reciprocal condition number of XᵀX with its columns scaled to unit
// diagonal (which the accuracy of solving it depends on).
double scaled_rcond(const arma::mat& G) {
  const arma::vec d = 1.0 / arma::sqrt(G.diag());
  if (!d.is_finite()) return 0.0;
  return arma::rcond(G % (d * d.t()));
}

}  // namespace

PolyFitResult fit_poly_loocv2d(const arma::mat& points, const arma::vec& t_given,
                               int32_t max_degree, int32_t fixed_degree,
                               const std::string& criterion, const std::string& basis) {
  if (points.n_rows < 2 || points.n_cols < 2)
    throw std::invalid_argument("fit_poly_loocv2d requires at least 2 points and 2 columns.");
  if (points.n_rows > static_cast<arma::uword>(std::numeric_limits<int32_t>::max()))
    throw std::length_error("fit_poly_loocv2d: more points than a 32-bit count can hold.");
  const int32_t n = static_cast<int32_t>(points.n_rows);

  // A t of the wrong length (or none) is replaced, not reported.
  const arma::vec t =
      t_given.n_elem == points.n_rows ? t_given : arma::linspace<arma::vec>(0.0, 1.0, points.n_rows);
  const arma::vec x = points.col(0);
  const arma::vec y = points.col(1);

  int32_t start, upper;
  if (fixed_degree > 0) {
    // An empty range here would return the unfitted record as if it were a fit.
    if (fixed_degree > n - 1)
      throw std::invalid_argument("fixed_degree " + std::to_string(fixed_degree) +
                                  " is above n - 1 = " + std::to_string(n - 1) +
                                  ", the largest degree " + std::to_string(n) + " points allow");
    start = fixed_degree;
    upper = std::min(fixed_degree, n - 1);
  } else {
    const int32_t cap = n - 2 > 0 ? n - 2 : 1;
    start = 1;
    upper = std::min(max_degree, cap);
  }

  const bool by_aic = criterion == "aic";
  PolyFitResult result;
  double best = std::numeric_limits<double>::infinity();
  arma::mat G, G_inv;
  arma::vec row, Xt_x, Xt_y, b_x, b_y, f_x, f_y, r_x, r_y;
  StableRawFit stable_fit;

  WorkMeter meter;
  for (int32_t k = start; k <= upper && k + 1 <= n; ++k) {
    detail::DesignMatrix design = detail::design_matrix(t, k, basis);
    const arma::mat& X = design.X;

    G = X.t() * X;
    // inv() reports a singular G by returning false; the pseudo-inverse
    // then stands in.
    if (!arma::inv(G_inv, G) && !arma::pinv(G_inv, G))
      throw std::runtime_error("pinv(): svd failed");

    const bool raw = basis == "raw";
    bool stable = raw && !(scaled_rcond(G) >= kNormalEquationsRcond) &&
                  stable_raw_fit(t, k, x, y, stable_fit);
    if (!stable) {
      Xt_x = X.t() * x;
      Xt_y = X.t() * y;
      b_x = G_inv * Xt_x;
      b_y = G_inv * Xt_y;
      f_x = X * b_x;
      f_y = X * b_y;
      // Data near the overflow limit can overflow the coefficients of the
      // normal equations even where they are well conditioned.
      if (raw && !(f_x.is_finite() && f_y.is_finite()) && x.is_finite() && y.is_finite())
        stable = stable_raw_fit(t, k, x, y, stable_fit);
    }
    if (stable) {
      b_x = std::move(stable_fit.coeffs_x);
      b_y = std::move(stable_fit.coeffs_y);
      f_x = std::move(stable_fit.f_x);
      f_y = std::move(stable_fit.f_y);
    }
    r_x = x - f_x;
    r_y = y - f_y;

    // Leverage h_i = X_i·G⁻¹·X_iᵀ: the diagonal of the hat matrix only, one
    // small quadratic form per row (from Q when the fit was solved stably).
    const arma::uword p = X.n_cols;
    row.set_size(p);
    double cv = 0.0;
    for (int32_t i = 0; i < n; ++i) {
      meter.add(p * p);
      double h = 0.0;
      if (stable) {
        h = stable_fit.leverage[i];
      } else {
        for (arma::uword j = 0; j < p; ++j) row[j] = X.at(i, j);
        for (arma::uword j = 0; j < p; ++j) {
          const double* g = G_inv.colptr(j);
          double gx = 0.0;
          for (arma::uword l = 0; l < p; ++l) gx += g[l] * row[l];
          h += gx * row[j];
        }
      }
      h = h > 0.0 ? std::min(h, 0.9999) : 0.0;  // NaN becomes 0 as well
      const double ex = r_x[i] / (1.0 - h);
      const double ey = r_y[i] / (1.0 - h);
      cv += ex * ex + ey * ey;
    }

    const double rss = arma::dot(r_x, r_x) + arma::dot(r_y, r_y);
    double sigma2 = rss / (2.0 * n);
    if (!(sigma2 > 1e-12)) sigma2 = 1e-12;
    const double aic = n * std::log(sigma2) + 4.0 * (k + 1);

    const double score = by_aic ? aic : cv;
    if (k == start || best > score) {
      result.degree = k;
      result.coeffs_x = design.T * b_x;
      result.coeffs_y = design.T * b_y;
      result.basis = basis;
      result.basis_alpha = std::move(design.alpha);
      result.basis_norm2 = std::move(design.norm2);
      result.cv_error = cv;
      result.aic = aic;
      result.t = t;
      result.fitted_points = arma::join_rows(f_x, f_y);
      best = score;
    }
  }
  return result;
}

}  // namespace norv::trajectory
