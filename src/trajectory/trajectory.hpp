// 2-D parametric polynomial curves: fitting, evaluation, distances, and the
// following analysis of timed point tracks.
#pragma once

#include <armadillo>

#include <cstdint>
#include <string>

namespace norv::trajectory {

// ---- Curves: fitting, evaluation and distances ----
//
// Every curve leaves the fit and enters evaluation as a pair of power
// coefficient vectors c0, c1, ..., lowest power first, in t itself.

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
// t_eval[i], each coordinate's terms summed from the lowest power up with a
// running power (not Horner), so a constant polynomial never meets t.
// points_t must already be 2 × m (it may be a view of an output buffer).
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

// Integral of |A(t) - B(t)| over [t_start, t_end] by the 32-point
// Gauss-Legendre rule; 0 when t_start >= t_end. Each length |A - B| is
// sqrt(dx² + dy²), taken without over- or underflow where finite offsets
// would meet either (as in every distance below).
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
