// 2-D parametric polynomial curves: bases, fitting, evaluation, distances,
// and the following analysis of timed point tracks.
#pragma once

#include <armadillo>

#include <cmath>
#include <cstdint>
#include <string>

namespace norv::trajectory {

// ---- Curves: polynomial bases, fitting, evaluation and distances ----
//
// Every curve leaves the fit and enters evaluation as a pair of power
// coefficient vectors c0, c1, ..., lowest power first, in t itself.

// The design of a fit of degree k. X is n × (k + 1) with the intercept in
// column 0; T is the upper-triangular (k + 1) × (k + 1) matrix for which T·b
// is the power coefficient vector of the curve with basis coefficients b.
// alpha (k values) and norm2 (k + 2 values) describe the orthogonal basis
// and are empty for the raw one.
struct DesignMatrix {
  arma::mat X;
  arma::vec alpha;
  arma::vec norm2;
  arma::mat T;
};

// basis is "orthogonal" or "raw"; anything else is std::invalid_argument.
DesignMatrix design_matrix(const arma::vec& t, int32_t k, const std::string& basis);

// The n × k orthogonal basis at the fitting t (the constant column is not
// part of it); fills alpha and norm2. Throws std::invalid_argument when k is
// not below the number of distinct t or the centred powers are numerically
// rank deficient, std::logic_error for NaN in t. k <= 0 gives n × 0 and
// leaves alpha and norm2 alone.
arma::mat orthogonal_basis(const arma::vec& t, int32_t k, arma::vec& alpha, arma::vec& norm2);

// The same basis for given alpha and norm2, by the three-term recurrence (k >= 1).
arma::mat orthogonal_basis_eval(const arma::vec& t, int32_t k, const arma::vec& alpha,
                                const arma::vec& norm2);

// n × (k + 1) powers t^0 ... t^k as running products; no checks.
arma::mat raw_basis(const arma::vec& t, int32_t k);

// Modified Gram-Schmidt A = Q·R. Returns false as soon as a residual norm is
// at most 1e-12 (an absolute threshold).
bool gram_schmidt_qr(const arma::mat& A, arma::mat& Q, arma::mat& R);

// Column j expands the j-th normalised orthogonal polynomial in powers of t.
arma::mat orthogonal_to_power(int32_t k, const arma::vec& alpha, const arma::vec& norm2);

// Polynomial evaluation: terms summed from the lowest power up with a running
// power (not Horner), so a constant polynomial never meets t. Inline because
// the evaluation and distance loops call them per value.
inline double poly_value(const double* c, arma::uword len, double t) {
  double sum = 0.0, p = 1.0;
  for (arma::uword i = 0; i < len; ++i) {
    sum = sum + c[i] * p;
    p = p * t;
  }
  return sum;
}

inline double poly_first_derivative(const double* c, arma::uword len, double t) {
  double sum = 0.0, p = 1.0;
  for (arma::uword i = 1; i < len; ++i) {
    sum = sum + (static_cast<double>(i) * c[i]) * p;
    p = p * t;
  }
  return sum;
}

inline double poly_second_derivative(const double* c, arma::uword len, double t) {
  double sum = 0.0, p = 1.0;
  for (arma::uword i = 2; i < len; ++i) {
    sum = sum + (static_cast<double>(i * (i - 1)) * c[i]) * p;
    p = p * t;
  }
  return sum;
}

inline double poly_value(const arma::vec& c, double t) {
  return poly_value(c.memptr(), c.n_elem, t);
}
inline double poly_first_derivative(const arma::vec& c, double t) {
  return poly_first_derivative(c.memptr(), c.n_elem, t);
}
inline double poly_second_derivative(const arma::vec& c, double t) {
  return poly_second_derivative(c.memptr(), c.n_elem, t);
}

// A fitted curve. The initial values stand when no degree was examined.
struct PolyFitResult {
  int32_t degree = 1;
  arma::vec coeffs_x;
  arma::vec coeffs_y;
  std::string basis = "orthogonal";
  arma::vec basis_alpha;
  arma::vec basis_norm2;
  double cv_error = 0.0;
  double aic = 0.0;
  arma::vec t;
  arma::mat fitted_points;  // n × 2: fitted x, fitted y
};

// Least-squares fit of x(t) = column 0 and y(t) = column 1 of points. A t
// whose length is not n is replaced by n evenly spaced values on [0, 1].
// fixed_degree > 0 fits that degree (above n - 1 is std::invalid_argument);
// otherwise degrees 1 ... min(max_degree, max(n - 2, 1)) are tried and the
// best by criterion ("aic", anything else is leave-one-out CV) is kept,
// ties going to the lower degree.
PolyFitResult fit_poly_loocv2d(const arma::mat& points, const arma::vec& t, int32_t max_degree,
                               int32_t fixed_degree, const std::string& criterion,
                               const std::string& basis);

// Curve points at each t: column i of the 2 × m points_t is (x, y) at
// t_eval[i]. points_t must already be 2 × m (it may be a view of an output
// buffer).
void fill_curve_points(const arma::vec& coeffs_x, const arma::vec& coeffs_y,
                       const arma::vec& t_eval, arma::mat& points_t);

// m × 2 curve points (x in column 0).
arma::mat eval_curve(const arma::vec& coeffs_x, const arma::vec& coeffs_y,
                     const arma::vec& t_eval);

// Derivatives at each t_eval[i]; heading_rate is the plain cross product
// vx·ay − vy·ax, curvature divides it by speed³ (0 where speed³ <= 1e-12).
struct CurveDerivatives {
  arma::vec t;
  arma::vec vx;
  arma::vec vy;
  arma::vec speed;
  arma::vec ax;
  arma::vec ay;
  arma::vec heading_rate;
  arma::vec curvature;
};

// Fills the eight vectors of out, each already of t_eval's length (they may
// be views of output buffers).
void fill_curve_derivatives(const arma::vec& coeffs_x, const arma::vec& coeffs_y,
                            const arma::vec& t_eval, CurveDerivatives& out);

CurveDerivatives curve_derivatives(const arma::vec& coeffs_x, const arma::vec& coeffs_y,
                                   const arma::vec& t_eval);

// The 32-point Gauss-Legendre rule on (-1, 1), nodes ascending. Built on
// first use (thread-safe) and read-only for the life of the process.
struct GaussLegendreRule {
  arma::vec nodes;
  arma::vec weights;
};

const GaussLegendreRule& gauss_legendre_rule();

// Integral of |A(t) - B(t)| over [t_start, t_end]; 0 when t_start >= t_end.
// sqrt(dx² + dy²), and where the sum of squares of finite offsets over- or
// underflows (beyond about 1e154, below about 1e-154) the same length
// without either. NaN and infinite offsets keep the plain arithmetic.
inline double planar_distance(double dx, double dy) {
  const double squares = dx * dx + dy * dy;
  if (squares >= 2.2250738585072014e-308 && squares <= 1.7976931348623157e308)
    return std::sqrt(squares);
  if ((squares == 0.0 && dx == 0.0 && dy == 0.0) || !std::isfinite(dx) || !std::isfinite(dy))
    return std::sqrt(squares);
  return std::hypot(dx, dy);
}

double integrated_distance(const arma::vec& coeffs_ax, const arma::vec& coeffs_ay,
                           const arma::vec& coeffs_bx, const arma::vec& coeffs_by,
                           double t_start, double t_end);

// Mean over t in [lag, 1] of |F(t) - L(t - lag)|; 0 unless 0 <= lag < 0.999.
double lagged_distance(const arma::vec& coeffs_fol_x, const arma::vec& coeffs_fol_y,
                       const arma::vec& coeffs_ldr_x, const arma::vec& coeffs_ldr_y,
                       double lag);

// ---- Following: signed turn lags and distance-distance correlation ----
//
// A track is one point per row (x in column 0, y in column 1, further
// columns ignored) with one time stamp per row.

// The pairs formed at one lag: how many points of A found a partner in B and
// their mean distance (0 when none did).
struct LagPairing {
  int32_t valid_count = 0;
  double mean_distance = 0.0;
};

// Every point j of A is paired with B's row c - 1, where c is the number of
// leading entries of times_b that are <= times_a[j] - lag (a NaN ends that
// run; no partner when c = 0). Distances are summed in A's row order. Time
// vectors shorter than their track are std::invalid_argument; a pair formed
// with a track of fewer than 2 columns is Armadillo's std::out_of_range.
LagPairing lagged_pair_distance(const arma::mat& pts_a, const arma::mat& pts_b,
                                const arma::vec& times_a, const arma::vec& times_b,
                                int32_t lag);

struct LagSweepResult {
  int32_t best_lag = 0;
  double min_mean_distance = 0.0;
  arma::Col<arma::sword> lags;
  arma::vec mean_distances;
  arma::Col<arma::sword> valid_counts;
};

// lagged_pair_distance at every lag from -M to M, M = max_lag (1 when
// max_lag <= 0). best_lag is the first lag with pairs and the strictly
// smallest mean (0 and 0.0 when no lag pairs). max_lag above 1073741823
// (2M + 1 beyond 32 bits) is std::invalid_argument.
LagSweepResult sweep_signed_turn_lags(const arma::mat& pts_a, const arma::mat& pts_b,
                                      const arma::vec& times_a, const arma::vec& times_b,
                                      int32_t max_lag);

// Pearson correlation of the pairwise row distances of X (n × p) and Y
// (n × q), pairs (i, j), i < j, row by row. 0 when the row counts differ,
// n < 3, or either sum of squared deviations is at most 1e-12.
double dist_dist_correlation(const arma::mat& X, const arma::mat& Y);

}  // namespace norv::trajectory
