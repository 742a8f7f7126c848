// Curve points and derivatives at many values of t.
#include <algorithm>
#include <cmath>

#include "common/simd.hpp"
#include "trajectory/trajectory.hpp"

namespace norv::trajectory {

namespace {

// Values of t are taken a few at a time with the coefficient loop outside,
// so the running sums and powers of a group stay in registers and the
// arithmetic across the group vectorises. Each value still sees exactly the
// additions and multiplications of summing its terms one value at a time
// (detail::poly_value and the same sums for the derivatives), in the same
// order, so the results are identical.
constexpr arma::uword kLanes = 8;

// sum[l] = Σ_i scale_i·c_i·t_l^(i − Order), from i = Order upward, where
// scale_i is 1, i or i·(i − 1) for the value and the two derivatives.
template <int Order>
inline void lane_terms(const double* c, arma::uword len, const double* __restrict t,
                       double* __restrict sum) {
  double p[kLanes];
  for (arma::uword l = 0; l < kLanes; ++l) {
    sum[l] = 0.0;
    p[l] = 1.0;
  }
  for (arma::uword i = Order; i < len; ++i) {
    double ci;
    if (Order == 0) ci = c[i];
    else if (Order == 1) ci = static_cast<double>(i) * c[i];
    else ci = static_cast<double>(i * (i - 1)) * c[i];
    for (arma::uword l = 0; l < kLanes; ++l) {
      sum[l] = sum[l] + ci * p[l];
      p[l] = p[l] * t[l];
    }
  }
}

// The group of t starting at `begin`, zero-padded past the end.
inline arma::uword load_lanes(const double* t, arma::uword m, arma::uword begin, double* lanes) {
  const arma::uword count = std::min(kLanes, m - begin);
  for (arma::uword l = 0; l < kLanes; ++l) lanes[l] = l < count ? t[begin + l] : 0.0;
  return count;
}

// speed, cross product and curvature of a group. The quotient is formed for
// every lane and dropped where speed³ is not above 1e-12 (NaN included).
inline void speed_and_curvature(const double* __restrict vx, const double* __restrict vy,
                                const double* __restrict ax, const double* __restrict ay,
                                double* __restrict speed, double* __restrict cross,
                                double* __restrict curvature) {
  // A plain loop: with -fno-math-errno and -fno-trapping-math (set for this
  // file) the square root and the kept quotient vectorise, rounding exactly
  // as the scalar code; kept a loop (not unrolled first) so that they do.
#pragma GCC unroll 1
  for (arma::uword l = 0; l < kLanes; ++l) {
    const double s = std::sqrt(vx[l] * vx[l] + vy[l] * vy[l]);
    const double c = vx[l] * ay[l] - vy[l] * ax[l];
    const double s3 = (s * s) * s;
    speed[l] = s;
    cross[l] = c;
    const double q = c / s3;
    curvature[l] = s3 > 1e-12 ? q : 0.0;
  }
}

}  // namespace

void fill_curve_points(const arma::vec& coeffs_x, const arma::vec& coeffs_y,
                       const arma::vec& t_eval, arma::mat& points_t) {
  const arma::uword m = t_eval.n_elem;
  double* out = points_t.memptr();
  for (arma::uword begin = 0; begin < m; begin += kLanes) {
    double t[kLanes], xs[kLanes], ys[kLanes];
    const arma::uword count = load_lanes(t_eval.memptr(), m, begin, t);
    lane_terms<0>(coeffs_x.memptr(), coeffs_x.n_elem, t, xs);
    lane_terms<0>(coeffs_y.memptr(), coeffs_y.n_elem, t, ys);
    double* row = out + 2 * begin;
    for (arma::uword l = 0; l < count; ++l) {
      row[2 * l] = xs[l];
      row[2 * l + 1] = ys[l];
    }
  }
}

arma::mat eval_curve(const arma::vec& coeffs_x, const arma::vec& coeffs_y,
                     const arma::vec& t_eval) {
  arma::mat points_t(2, t_eval.n_elem, arma::fill::none);
  fill_curve_points(coeffs_x, coeffs_y, t_eval, points_t);
  return points_t.t();
}

// Also built for AVX2 (benchmark row: eval_derivatives cubic, m=200,000).
NORV_CLONES("avx2")
void fill_curve_derivatives(const arma::vec& coeffs_x, const arma::vec& coeffs_y,
                            const arma::vec& t_eval, CurveDerivatives& out) {
  const arma::uword m = t_eval.n_elem;
  std::copy(t_eval.memptr(), t_eval.memptr() + m, out.t.memptr());
  double* const outputs[7] = {out.vx.memptr(), out.vy.memptr(),           out.speed.memptr(),
                              out.ax.memptr(), out.ay.memptr(),           out.heading_rate.memptr(),
                              out.curvature.memptr()};
  for (arma::uword begin = 0; begin < m; begin += kLanes) {
    double t[kLanes];
    double values[7][kLanes];  // vx, vy, speed, ax, ay, cross, curvature
    const arma::uword count = load_lanes(t_eval.memptr(), m, begin, t);
    lane_terms<1>(coeffs_x.memptr(), coeffs_x.n_elem, t, values[0]);
    lane_terms<1>(coeffs_y.memptr(), coeffs_y.n_elem, t, values[1]);
    lane_terms<2>(coeffs_x.memptr(), coeffs_x.n_elem, t, values[3]);
    lane_terms<2>(coeffs_y.memptr(), coeffs_y.n_elem, t, values[4]);
    speed_and_curvature(values[0], values[1], values[3], values[4], values[2], values[5],
                        values[6]);
    if (count == kLanes) {
      for (int k = 0; k < 7; ++k)
        for (arma::uword l = 0; l < kLanes; ++l) outputs[k][begin + l] = values[k][l];
    } else {
      for (int k = 0; k < 7; ++k)
        for (arma::uword l = 0; l < count; ++l) outputs[k][begin + l] = values[k][l];
    }
  }
}

}  // namespace norv::trajectory
