#include <cmath>
#include <limits>

#include "modeling/detail.hpp"

namespace norv::modeling::detail {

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

// ---- Student t quantiles where t is small against sqrt(df)
//
// The beta-domain iteration finds x = df / (t² + df) and recovers t from
// 1 - x, which keeps few digits once 1 - x is small (small confidence
// levels, large df). There t is found directly instead, from the central
// probability P(|T| <= t) = I_y(1/2, df/2), y = t² / (t² + df), or from
// the two-tailed probability when that is the smaller of the two.

// Below this 1 - x the beta-domain result is replaced.
constexpr double kSmallComplement = 1e-3;

// From this df on, the expansion of t in the normal quantile is exact to
// rounding and lgamma differences of df/2 lose digits.
constexpr double kExpansionDf = 2e4;

// log Γ(e + 1/2) - log Γ(e), without the cancellation of two large lgamma
// values for large e (Stirling's series, differenced term by term).
double log_gamma_half_ratio(double e) {
  if (e < 1e3) return std::lgamma(e + 0.5) - std::lgamma(e);
  const double z = e + 0.5;
  const auto tail = [](double v) {
    const double r = 1.0 / v, r2 = r * r;
    return r * (1.0 / 12.0 - r2 * (1.0 / 360.0 - r2 * (1.0 / 1260.0 - r2 / 1680.0)));
  };
  // (z - 1/2) log z - z - ((e - 1/2) log e - e) = e·log1p(1/(2e)) - 1/2 + (1/2) log e
  return (e * std::log1p(0.5 / e) - 0.5) + 0.5 * std::log(e) + (tail(z) - tail(e));
}

// P(|T| <= t) for df = 2e and y = t² / (t² + df) < 1/2: the series
// I_y(a, b) = y^a (1 - y)^b / (a B(a, b)) · Σ (a + b)_n / (a + 1)_n y^n with
// a = 1/2, b = e, all of whose terms are positive.
double central_probability(double t, double df) {
  const double e = 0.5 * df;
  const double y = t * t / (t * t + df);
  const double log_front = 0.5 * std::log(y) + e * std::log1p(-y) - std::log(0.5) +
                           log_gamma_half_ratio(e) - std::lgamma(0.5);
  double term = 1.0, sum = 1.0;
  for (int n = 0; n < 100000; ++n) {
    term *= (0.5 + e + n) / (1.5 + n) * y;
    sum += term;
    if (term <= sum * 1e-17) break;
  }
  return std::exp(log_front) * sum;
}

// Density of Student's t at t.
double t_density(double t, double df) {
  const double e = 0.5 * df;
  return std::exp(log_gamma_half_ratio(e) - 0.5 * std::log(M_PI * df) -
                  (e + 0.5) * std::log1p(t * t / df));
}

// Upper normal quantile z (Φ(z) = c, c >= 1/2) to rounding: the rational
// approximation refined by Newton steps on erf (central) or erfc (tail).
double refined_normal_quantile(double c) {
  const double central = 2.0 * c - 1.0, upper = 1.0 - c;  // both exact for c >= 1/2
  double z = normal_quantile(c);
  for (int step = 0; step < 3; ++step) {
    const double density = std::exp(-0.5 * z * z) / std::sqrt(2.0 * M_PI);
    if (!(density > 0.0)) break;
    const double miss = central < 0.5 ? (std::erf(z / std::sqrt(2.0)) - central) / (2.0 * density)
                                      : (upper - 0.5 * std::erfc(z / std::sqrt(2.0))) / density;
    z -= miss;
  }
  return z;
}

// t with P(T <= t) = c (c >= 1/2) for df >= kExpansionDf: the expansion of
// t in z and 1/df to the fourth order, whose next term is below rounding
// there for every z a double can express.
double t_from_expansion(double c, double df) {
  const double z = refined_normal_quantile(c), z2 = z * z;
  const double g1 = (z2 + 1.0) * z / 4.0;
  const double g2 = ((5.0 * z2 + 16.0) * z2 + 3.0) * z / 96.0;
  const double g3 = (((3.0 * z2 + 19.0) * z2 + 17.0) * z2 - 15.0) * z / 384.0;
  const double g4 = ((((79.0 * z2 + 776.0) * z2 + 1482.0) * z2 - 1920.0) * z2 - 945.0) * z / 92160.0;
  return z + (g1 + (g2 + (g3 + g4 / df) / df) / df) / df;
}

// t with P(T <= t) = c (c >= 1/2), by Newton steps in t kept inside a
// bracket, from `start`. The equation is the central probability when it is
// at most 1/2, else the two-tailed one, so the target keeps its digits.
double t_by_newton(double c, double df, double start) {
  const double central = 2.0 * c - 1.0, two_tailed = (1.0 - c) * 2.0;  // exact
  const double e = 0.5 * df;
  const auto miss = [&](double t) {  // increasing in t
    if (central <= 0.5) return central_probability(t, df) - central;
    return two_tailed - regularized_incomplete_beta(e, 0.5, df / (t * t + df));
  };
  double t = start > 0.0 && std::isfinite(start) ? start : 1.0;
  double lo = 0.0, hi = std::numeric_limits<double>::infinity();
  for (int pass = 0; pass < 200; ++pass) {
    const double m = miss(t);
    if (m == 0.0) break;
    if (m < 0.0)
      lo = t;
    else
      hi = t;
    double next = t - m / (2.0 * t_density(t, df));
    if (!(next > lo && next < hi)) next = std::isinf(hi) ? 2.0 * t : 0.5 * (lo + hi);
    if (std::fabs(next - t) <= 1e-15 * next) {
      t = next;
      break;
    }
    t = next;
  }
  return t;
}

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
  double t = std::sqrt((1.0 - x) * df / x);
  if (!(1.0 - x >= kSmallComplement) && std::isfinite(df))
    t = df >= kExpansionDf ? t_from_expansion(c, df) : t_by_newton(c, df, t);
  return p < 0.5 ? -t : t;
}

}  // namespace norv::modeling::detail
