// Least-squares fit of a 2-D parametric polynomial curve, with the degree
// chosen by leave-one-out cross-validation or AIC.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "trajectory/trajectory.hpp"
#include "common/interrupt.hpp"

namespace norv::trajectory {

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

  WorkMeter meter;
  for (int32_t k = start; k <= upper && k + 1 <= n; ++k) {
    DesignMatrix design = design_matrix(t, k, basis);
    const arma::mat& X = design.X;

    G = X.t() * X;
    // inv() reports a singular G by returning false; the pseudo-inverse
    // then stands in.
    if (!arma::inv(G_inv, G) && !arma::pinv(G_inv, G))
      throw std::runtime_error("pinv(): svd failed");

    Xt_x = X.t() * x;
    Xt_y = X.t() * y;
    b_x = G_inv * Xt_x;
    b_y = G_inv * Xt_y;
    f_x = X * b_x;
    f_y = X * b_y;
    r_x = x - f_x;
    r_y = y - f_y;

    // Leverage h_i = X_i·G⁻¹·X_iᵀ: the diagonal of the hat matrix only, one
    // small quadratic form per row.
    const arma::uword p = X.n_cols;
    row.set_size(p);
    double cv = 0.0;
    for (int32_t i = 0; i < n; ++i) {
      meter.add(p * p);
      for (arma::uword j = 0; j < p; ++j) row[j] = X.at(i, j);
      double h = 0.0;
      for (arma::uword j = 0; j < p; ++j) {
        const double* g = G_inv.colptr(j);
        double gx = 0.0;
        for (arma::uword l = 0; l < p; ++l) gx += g[l] * row[l];
        h += gx * row[j];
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
