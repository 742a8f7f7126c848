// Curve points and derivatives at many values of t.
#include <algorithm>
#include <cmath>

#include "trajectory/trajectory.hpp"

namespace norv::trajectory {

namespace {

// Values of t are taken in blocks with the coefficient loop outside, so the
// inner loop runs across values and vectorises. Each value still sees
// exactly the additions and multiplications of poly_value and its
// derivatives, in the same order, so the results are identical.
constexpr arma::uword kBlock = 256;

// sum[b] = Σ_i scale_i·c_i·t_b^(i - first), the terms from i = first upward.
// scale_i is 1, i, or i·(i − 1) for the value and the two derivatives.
template <int Order>
void block_terms(const double* c, arma::uword len, const double* t, arma::uword count,
                 double* sum) {
  double p[kBlock];
  for (arma::uword b = 0; b < count; ++b) {
    sum[b] = 0.0;
    p[b] = 1.0;
  }
  for (arma::uword i = Order; i < len; ++i) {
    double ci;
    if (Order == 0) ci = c[i];
    else if (Order == 1) ci = static_cast<double>(i) * c[i];
    else ci = static_cast<double>(i * (i - 1)) * c[i];
    for (arma::uword b = 0; b < count; ++b) {
      sum[b] = sum[b] + ci * p[b];
      p[b] = p[b] * t[b];
    }
  }
}

}  // namespace

void fill_curve_points(const arma::vec& coeffs_x, const arma::vec& coeffs_y,
                       const arma::vec& t_eval, arma::mat& points_t) {
  const arma::uword m = t_eval.n_elem;
  const double* t = t_eval.memptr();
  double* out = points_t.memptr();
  double xs[kBlock], ys[kBlock];
  for (arma::uword begin = 0; begin < m; begin += kBlock) {
    const arma::uword count = std::min(kBlock, m - begin);
    block_terms<0>(coeffs_x.memptr(), coeffs_x.n_elem, t + begin, count, xs);
    block_terms<0>(coeffs_y.memptr(), coeffs_y.n_elem, t + begin, count, ys);
    double* row = out + 2 * begin;
    for (arma::uword b = 0; b < count; ++b) {
      row[2 * b] = xs[b];
      row[2 * b + 1] = ys[b];
    }
  }
}

arma::mat eval_curve(const arma::vec& coeffs_x, const arma::vec& coeffs_y,
                     const arma::vec& t_eval) {
  arma::mat points_t(2, t_eval.n_elem, arma::fill::none);
  fill_curve_points(coeffs_x, coeffs_y, t_eval, points_t);
  return points_t.t();
}

void fill_curve_derivatives(const arma::vec& coeffs_x, const arma::vec& coeffs_y,
                            const arma::vec& t_eval, CurveDerivatives& out) {
  const arma::uword m = t_eval.n_elem;
  const double* t = t_eval.memptr();
  double* vx = out.vx.memptr();
  double* vy = out.vy.memptr();
  double* ax = out.ax.memptr();
  double* ay = out.ay.memptr();
  double* speed = out.speed.memptr();
  double* cross = out.heading_rate.memptr();
  double* curvature = out.curvature.memptr();
  std::copy(t, t + m, out.t.memptr());
  for (arma::uword begin = 0; begin < m; begin += kBlock) {
    const arma::uword count = std::min(kBlock, m - begin);
    const double* tb = t + begin;
    block_terms<1>(coeffs_x.memptr(), coeffs_x.n_elem, tb, count, vx + begin);
    block_terms<1>(coeffs_y.memptr(), coeffs_y.n_elem, tb, count, vy + begin);
    block_terms<2>(coeffs_x.memptr(), coeffs_x.n_elem, tb, count, ax + begin);
    block_terms<2>(coeffs_y.memptr(), coeffs_y.n_elem, tb, count, ay + begin);
    for (arma::uword i = begin; i < begin + count; ++i) {
      const double s = std::sqrt(vx[i] * vx[i] + vy[i] * vy[i]);
      const double c = vx[i] * ay[i] - vy[i] * ax[i];
      const double s3 = (s * s) * s;
      speed[i] = s;
      cross[i] = c;
      curvature[i] = s3 > 1e-12 ? c / s3 : 0.0;  // NaN s3 gives 0 too
    }
  }
}

CurveDerivatives curve_derivatives(const arma::vec& coeffs_x, const arma::vec& coeffs_y,
                                   const arma::vec& t_eval) {
  const arma::uword m = t_eval.n_elem;
  CurveDerivatives out;
  for (arma::vec* v : {&out.t, &out.vx, &out.vy, &out.speed, &out.ax, &out.ay,
                       &out.heading_rate, &out.curvature})
    v->set_size(m);
  fill_curve_derivatives(coeffs_x, coeffs_y, t_eval, out);
  return out;
}

}  // namespace norv::trajectory
