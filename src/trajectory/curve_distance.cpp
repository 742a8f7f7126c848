// Integrated and lagged distances between two curves, by a 32-point
// Gauss-Legendre rule that is built once per process.
#include <cmath>

#include "trajectory/trajectory.hpp"
#include "trajectory/detail.hpp"

namespace norv::trajectory {

namespace {

constexpr arma::uword kNodes = 32;

// Golub-Welsch: the nodes are the eigenvalues of the Jacobi matrix of the
// Legendre recurrence, the weights 2·(first eigenvector component)².
detail::GaussLegendreRule build_rule() {
  arma::mat J(kNodes, kNodes, arma::fill::zeros);
  for (arma::uword i = 1; i < kNodes; ++i) {
    const double d = static_cast<double>(i);
    const double beta = d / std::sqrt(4.0 * d * d - 1.0);
    J(i, i - 1) = beta;
    J(i - 1, i) = beta;
  }
  detail::GaussLegendreRule rule;
  arma::mat vectors;
  arma::eig_sym(rule.nodes, vectors, J);
  rule.weights.set_size(kNodes);
  for (arma::uword k = 0; k < kNodes; ++k) rule.weights(k) = 2.0 * (vectors(0, k) * vectors(0, k));
  return rule;
}

}  // namespace

const detail::GaussLegendreRule& detail::gauss_legendre_rule() {
  // A function-local static is initialised exactly once, and concurrent
  // first callers wait for it.
  static const GaussLegendreRule rule = build_rule();
  return rule;
}

double integrated_distance(const arma::vec& coeffs_ax, const arma::vec& coeffs_ay,
                           const arma::vec& coeffs_bx, const arma::vec& coeffs_by,
                           double t_start, double t_end) {
  if (t_start >= t_end) return 0.0;  // a NaN bound goes on and gives NaN
  const detail::GaussLegendreRule& rule = detail::gauss_legendre_rule();
  const double mid = (t_end + t_start) * 0.5;
  const double half = (t_end - t_start) * 0.5;
  const double* nodes = rule.nodes.memptr();
  const double* weights = rule.weights.memptr();
  double sum = 0.0;
  for (arma::uword k = 0; k < kNodes; ++k) {
    const double t = half * nodes[k] + mid;
    const double dx = detail::poly_value(coeffs_ax, t) - detail::poly_value(coeffs_bx, t);
    const double dy = detail::poly_value(coeffs_ay, t) - detail::poly_value(coeffs_by, t);
    sum = sum + detail::planar_distance(dx, dy) * weights[k];
  }
  return half * sum;
}

double lagged_distance(const arma::vec& coeffs_fol_x, const arma::vec& coeffs_fol_y,
                       const arma::vec& coeffs_ldr_x, const arma::vec& coeffs_ldr_y,
                       double lag) {
  if (lag < 0.0 || lag >= 0.999) return 0.0;
  const detail::GaussLegendreRule& rule = detail::gauss_legendre_rule();
  const double a = 1.0 - lag;
  const double mid = (lag + 1.0) * 0.5;
  const double half = 0.5 * a;
  const double* nodes = rule.nodes.memptr();
  const double* weights = rule.weights.memptr();
  double sum = 0.0;
  for (arma::uword k = 0; k < kNodes; ++k) {
    const double t = half * nodes[k] + mid;
    const double s = t - lag;
    const double dx = detail::poly_value(coeffs_fol_x, t) - detail::poly_value(coeffs_ldr_x, s);
    const double dy = detail::poly_value(coeffs_fol_y, t) - detail::poly_value(coeffs_ldr_y, s);
    sum = sum + detail::planar_distance(dx, dy) * weights[k];
  }
  return a > 1e-6 ? (sum * half) / a : 0.0;  // only a NaN lag reaches 0 here
}

}  // namespace norv::trajectory
