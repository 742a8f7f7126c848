#include <cmath>
#include <limits>

#include "modeling/modeling.hpp"

namespace norv::modeling {

namespace {

// Smallest normal double over the double epsilon, and the double epsilon.
constexpr double kFpMin = 1.0020841800044864e-292;  // 2^-970
constexpr double kEps = 2.220446049250313e-16;      // 2^-52
constexpr int kMaxFractionSteps = 200;

constexpr double kA1 = -39.69683028665376, kA2 = 220.9460984245205, kA3 = -275.9285104469687,
                 kA4 = 138.357751867269, kA5 = -30.66479806614716, kA6 = 2.506628277459239;
constexpr double kB1 = -54.47609879822406, kB2 = 161.5858368580409, kB3 = -155.6989798598866,
                 kB4 = 66.80131188771972, kB5 = -13.28068155288572;
constexpr double kC1 = -0.007784894002430293, kC2 = -0.3223964580411365,
                 kC3 = -2.400758277161838, kC4 = -2.549732539343734, kC5 = 4.374664141464968,
                 kC6 = 2.938163982698783;
constexpr double kD1 = 0.007784695709041462, kD2 = 0.3224671290700398, kD3 = 2.445134137142996,
                 kD4 = 3.754408661907416;

double tail_ratio(double q) {
  return (((((kC1 * q + kC2) * q + kC3) * q + kC4) * q + kC5) * q + kC6) /
         ((((kD1 * q + kD2) * q + kD3) * q + kD4) * q + 1.0);
}

double at_least_tiny(double v) { return std::fabs(v) < kFpMin ? kFpMin : v; }

}  // namespace

double normal_quantile(double p) {
  if (p < 0.02425) return tail_ratio(std::sqrt(-2.0 * std::log(p)));
  if (p <= 0.97575) {
    const double q = p - 0.5, r = q * q;
    return (((((kA1 * r + kA2) * r + kA3) * r + kA4) * r + kA5) * r + kA6) * q /
           (((((kB1 * r + kB2) * r + kB3) * r + kB4) * r + kB5) * r + 1.0);
  }
  return -tail_ratio(std::sqrt(-2.0 * std::log(1.0 - p)));  // upper tail, and NaN
}

double beta_continued_fraction(double a, double b, double x) {
  const double qab = a + b, qap = a + 1.0, qam = a - 1.0;
  double c = 1.0;
  double d = 1.0 / at_least_tiny(1.0 - qab * x / qap);
  double h = d;
  for (int step = 1; step <= kMaxFractionSteps; ++step) {
    const double m = step, m2 = 2.0 * m;
    double aa = (b - m) * m * x / ((qam + m2) * (a + m2));
    d = at_least_tiny(aa * d + 1.0);
    c = at_least_tiny(aa / c + 1.0);
    d = 1.0 / d;
    h = h * (c * d);
    aa = -(a + m) * (qab + m) * x / ((qap + m2) * (a + m2));
    d = at_least_tiny(aa * d + 1.0);
    c = at_least_tiny(aa / c + 1.0);
    d = 1.0 / d;
    const double delta = c * d;
    h = h * delta;
    if (std::fabs(delta - 1.0) <= kEps) break;
  }
  return h;  // unconverged after the last step: the current value, by design
}

double regularized_incomplete_beta(double a, double b, double x) {
  if (x <= 0.0) return 0.0;
  if (x >= 1.0) return 1.0;
  const double bt = std::exp(((std::lgamma(a + b) - std::lgamma(a)) - std::lgamma(b)) +
                             a * std::log(x) + b * std::log(1.0 - x));
  if (x < (a + 1.0) / (a + b + 2.0)) return beta_continued_fraction(a, b, x) * bt / a;
  return 1.0 - beta_continued_fraction(b, a, 1.0 - x) * bt / b;  // also NaN x
}

double t_quantile(double p, double df) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  if (p <= 0.0) return -inf;
  if (p >= 1.0) return inf;
  if (p == 0.5) return 0.0;
  if (df <= 0.0) return inf;
  // The clamp below would turn a NaN start into a large finite t.
  if (std::isnan(p)) return std::numeric_limits<double>::quiet_NaN();

  const double c = p < 0.5 ? 1.0 - p : p;
  const double target = (1.0 - c) * 2.0;
  const double e = 0.5 * df;

  // Cornish-Fisher start from the normal quantile, mapped to the beta domain.
  const double z = normal_quantile(c);
  const double t0 = (z * z * z + z) / (df * 4.0) + z;
  double x = df / (t0 * t0 + df);
  if (!(x < 0.999999999999))
    x = 0.999999999999;
  else
    x = x > 1e-12 ? x : 1e-12;

  const double logc = std::lgamma(e + 0.5) - std::lgamma(e) - std::lgamma(0.5);
  double lo = 0.0, hi = 1.0;
  for (int pass = 0; pass < 100; ++pass) {
    const double r = regularized_incomplete_beta(e, 0.5, x) - target;
    if (r < 0.0)
      lo = x;
    else
      hi = x;
    const double ld = (e - 1.0) * std::log(x) + logc + (-0.5) * std::log(1.0 - x);
    double u = 0.0;
    bool newton = false;
    if (ld > -700.0) {
      const double dens = std::exp(ld);
      if (dens > 0.0) {
        u = x - r / dens;
        newton = lo < u && u < hi;
      }
    }
    if (!newton) u = (lo + hi) * 0.5;
    if (std::fabs(u - x) < 1e-13 * x) break;
    x = u;
  }
  const double t = std::sqrt((1.0 - x) * df / x);
  return p < 0.5 ? -t : t;
}

}  // namespace norv::modeling
