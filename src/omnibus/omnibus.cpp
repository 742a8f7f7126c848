#include "omnibus/omnibus.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

// The F tail is built on the core's continued fraction of the incomplete
// beta function, the one behind its t p-values.
#include "modeling/detail.hpp"

namespace norv::omnibus {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kEps = 2.220446049250313e-16;      // 2^-52
constexpr double kFpMin = 1.0020841800044864e-292;  // 2^-970
constexpr int kMaxSteps = 100000;

// log Γ(a + b) - log Γ(a) for a >= b > 0. For large a the two lgamma values
// are large and close; there Stirling's series is differenced term by term
// (its first omitted term is below 1e-20 from a = 100 on).
double log_gamma_ratio(double a, double b) {
  if (a < 100.0) return std::lgamma(a + b) - std::lgamma(a);
  const auto tail = [](double z) {
    const double r = 1.0 / z, r2 = r * r;
    return r * (1.0 / 12.0 - r2 * (1.0 / 360.0 - r2 * (1.0 / 1260.0 - r2 / 1680.0)));
  };
  return (a - 0.5) * std::log1p(b / a) + b * std::log(a + b) - b + (tail(a + b) - tail(a));
}

// exp(-x) x^a / Γ(a), the factor in front of both incomplete gamma forms.
double gamma_front(double a, double x) { return std::exp(a * std::log(x) - x - std::lgamma(a)); }

// Lower regularized incomplete gamma P(a, x) by its series (x < a + 1).
double lower_gamma_series(double a, double x) {
  double term = 1.0 / a, sum = term;
  for (int n = 1; n < kMaxSteps; ++n) {
    term *= x / (a + n);
    sum += term;
    if (term < sum * kEps) break;
  }
  return sum * gamma_front(a, x);
}

// Upper regularized incomplete gamma Q(a, x) by its continued fraction
// (x >= a + 1), modified Lentz.
double upper_gamma_fraction(double a, double x) {
  double b = x + 1.0 - a, c = 1.0 / kFpMin, d = 1.0 / b, h = d;
  for (int i = 1; i < kMaxSteps; ++i) {
    const double an = -i * (i - a);
    b += 2.0;
    d = an * d + b;
    if (std::fabs(d) < kFpMin) d = kFpMin;
    c = b + an / c;
    if (std::fabs(c) < kFpMin) c = kFpMin;
    d = 1.0 / d;
    const double step = d * c;
    h *= step;
    if (std::fabs(step - 1.0) < kEps) break;
  }
  return gamma_front(a, x) * h;
}

// Average ranks (1-based) of `column` into `ranks`, and Σ (t³ - t) over
// the tied runs; `order` is scratch of the column's length.
double average_ranks(const std::vector<double>& column, std::vector<int64_t>& order,
                     std::vector<double>& ranks) {
  const int64_t n = static_cast<int64_t>(column.size());
  std::iota(order.begin(), order.end(), int64_t{0});
  std::sort(order.begin(), order.end(),
            [&](int64_t a, int64_t b) { return column[a] < column[b]; });
  double ties = 0.0;
  for (int64_t start = 0; start < n;) {
    int64_t end = start + 1;
    while (end < n && column[order[end]] == column[order[start]]) ++end;
    const double rank = 0.5 * static_cast<double>(start + 1 + end);  // mean of start+1 .. end
    for (int64_t i = start; i < end; ++i) ranks[order[i]] = rank;
    const double t = static_cast<double>(end - start);
    ties += t * t * t - t;
    start = end;
  }
  return ties;
}

}  // namespace

double f_upper_tail(double f, double d1, double d2) {
  if (std::isnan(f) || !(d1 > 0.0) || !(d2 > 0.0)) return kNaN;
  if (f <= 0.0) return 1.0;
  if (std::isinf(f)) return 0.0;
  // P(F > f) = I_x(d2/2, d1/2) with x = d2 / (d2 + d1 f). The core's
  // I_x(a, b) forms 1 - x from x, which keeps few digits when x is near 1
  // (large d2); here both x and 1 - x come from f, and its continued
  // fraction is evaluated on the side the core's routine would choose.
  const double a = 0.5 * d2, b = 0.5 * d1;
  const double x = d2 / (d2 + d1 * f), y = d1 * f / (d2 + d1 * f);
  // log x^a y^b / B(a, b), with log x = -log1p(d1 f / d2) exact for x near 1.
  const double log_beta = a >= b ? log_gamma_ratio(a, b) - std::lgamma(b)
                                 : log_gamma_ratio(b, a) - std::lgamma(a);
  const double front = std::exp(log_beta - a * std::log1p(d1 * f / d2) + b * std::log(y));
  if (x < (a + 1.0) / (a + b + 2.0))
    return modeling::detail::beta_continued_fraction(a, b, x) * front / a;
  return 1.0 - modeling::detail::beta_continued_fraction(b, a, y) * front / b;
}

double chi_square_upper_tail(double x, double df) {
  if (std::isnan(x) || !(df > 0.0)) return kNaN;
  if (x <= 0.0) return 1.0;
  if (std::isinf(x)) return 0.0;
  const double a = 0.5 * df, h = 0.5 * x;
  if (h < a + 1.0) return 1.0 - lower_gamma_series(a, h);
  return upper_gamma_fraction(a, h);
}

OmnibusResult omnibus(const Groups& study) {
  const int64_t n = study.n_units, d = study.n_dims, k = study.n_groups;
  if (n < 0 || d < 0 || k < 1) throw std::invalid_argument("sizes must not be negative");
  std::vector<int64_t> counts(k, 0);
  for (int64_t i = 0; i < n; ++i) {
    const int64_t g = study.groups[i];
    if (g < 0 || g >= k) throw std::invalid_argument("group codes must lie in [0, n_groups)");
    ++counts[g];
  }
  OmnibusResult out;
  for (auto* v : {&out.F_welch, &out.df1, &out.df2, &out.pvalue_F_welch, &out.H, &out.pvalue_H})
    v->assign(d, kNaN);

  // Group means and sums of squared deviations (two passes), k × d.
  std::vector<double> means(k * d, 0.0), squares(k * d, 0.0);
  for (int64_t i = 0; i < n; ++i) {
    const double* row = study.values + i * d;
    double* sum = means.data() + study.groups[i] * d;
    for (int64_t j = 0; j < d; ++j) sum[j] += row[j];
  }
  for (int64_t g = 0; g < k; ++g)
    for (int64_t j = 0; j < d; ++j) means[g * d + j] /= static_cast<double>(counts[g]);
  for (int64_t i = 0; i < n; ++i) {
    const double* row = study.values + i * d;
    const int64_t g = study.groups[i];
    for (int64_t j = 0; j < d; ++j) {
      const double e = row[j] - means[g * d + j];
      squares[g * d + j] += e * e;
    }
  }

  const double kd = static_cast<double>(k), total = static_cast<double>(n);
  std::vector<double> column(n), ranks(n), rank_sums(k);
  std::vector<int64_t> order(n);
  for (int64_t j = 0; j < d; ++j) {
    bool finite = true;
    for (int64_t i = 0; i < n && finite; ++i) finite = !std::isnan(study.values[i * d + j]);
    if (!finite || k < 2) continue;

    // Welch: weights n_i / s_i², the weighted grand mean, and Welch's
    // correction of the denominator.
    bool usable = true;
    double weight_sum = 0.0, weighted_mean = 0.0;
    for (int64_t g = 0; g < k && usable; ++g) {
      const double ng = static_cast<double>(counts[g]);
      const double variance = squares[g * d + j] / (ng - 1.0);
      usable = counts[g] >= 2 && variance > 0.0 && std::isfinite(variance);
      if (usable) {
        weight_sum += ng / variance;
        weighted_mean += ng / variance * means[g * d + j];
      }
    }
    if (usable) {
      weighted_mean /= weight_sum;
      double between = 0.0, lambda = 0.0;
      for (int64_t g = 0; g < k; ++g) {
        const double ng = static_cast<double>(counts[g]);
        const double w = ng / (squares[g * d + j] / (ng - 1.0));
        const double e = means[g * d + j] - weighted_mean;
        between += w * e * e;
        const double share = 1.0 - w / weight_sum;
        lambda += share * share / (ng - 1.0);
      }
      const double f =
          (between / (kd - 1.0)) / (1.0 + 2.0 * (kd - 2.0) / (kd * kd - 1.0) * lambda);
      out.F_welch[j] = f;
      out.df1[j] = kd - 1.0;
      out.df2[j] = (kd * kd - 1.0) / (3.0 * lambda);
      out.pvalue_F_welch[j] = f_upper_tail(f, out.df1[j], out.df2[j]);
    }

    // Kruskal-Wallis from the groups' mean ranks (no cancellation), tie-corrected.
    for (int64_t i = 0; i < n; ++i) column[i] = study.values[i * d + j];
    const double ties = average_ranks(column, order, ranks);
    std::fill(rank_sums.begin(), rank_sums.end(), 0.0);
    for (int64_t i = 0; i < n; ++i) rank_sums[study.groups[i]] += ranks[i];
    const double middle = 0.5 * (total + 1.0);
    double spread = 0.0;
    for (int64_t g = 0; g < k; ++g) {
      if (counts[g] == 0) continue;
      const double ng = static_cast<double>(counts[g]);
      const double e = rank_sums[g] / ng - middle;
      spread += ng * e * e;
    }
    const double correction = 1.0 - ties / (total * total * total - total);
    if (correction > 0.0) {
      const double h = 12.0 / (total * (total + 1.0)) * spread / correction;
      out.H[j] = h;
      out.pvalue_H[j] = chi_square_upper_tail(h, kd - 1.0);
    }
  }
  return out;
}

}  // namespace norv::omnibus
