#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "modeling/modeling.hpp"
#include "modeling/detail.hpp"

namespace norv::modeling {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Below this combined size every partial rank sum is a multiple of 0.5
// under 2^52, so sums of ranks are exact in any order and ranking from two
// sorted groups gives the same R1 as ranking the combined vector.
constexpr arma::uword kExactRankSize = arma::uword(1) << 25;

std::pair<double, double> rank_sum_from_sums(int32_t n1, int32_t n2, double rank_sum_x,
                                             double tie_sum) {
  const double N = static_cast<double>(n1) + static_cast<double>(n2);
  const double U = rank_sum_x - (n1 + 1.0) * n1 * 0.5;
  const double mu = static_cast<double>(n2) * n1 * 0.5;
  const double T = N > 1.0 ? tie_sum / ((N - 1.0) * N) : 0.0;
  const double variance = (static_cast<double>(n2) * n1 / 12.0) * ((N + 1.0) - T);
  double p;
  if (variance <= 0.0) {
    p = U == mu ? 1.0 : 0.0;
  } else {
    double z = (std::fabs(U - mu) - 0.5) / std::sqrt(variance);
    if (z < 0.0) z = 0.0;
    p = std::erfc(z / 1.4142135623730951);
    if (p > 1.0) p = 1.0;
  }
  return {U, p};
}

// A square that kept its precision: zero, or a finite normal number.
bool usable_square(double v) {
  return v == 0.0 || (std::isfinite(v) && v >= std::numeric_limits<double>::min());
}

// Whether the plain Welch arithmetic on the variance terms a1 = s1²/n1 and
// a2 = s2²/n2 stays within the normal range: the terms, their squares and
// the square of their sum.
bool welch_terms_representable(double a1, double a2) {
  const auto square_kept = [](double v) { return v == 0.0 || (v * v > 0.0 && usable_square(v * v)); };
  return usable_square(a1) && usable_square(a2) && square_kept(a1) && square_kept(a2) &&
         square_kept(a1 + a2);
}

// Mid-ranks from the two groups sorted separately: a merge whose tie runs
// and their order are those of the combined sort.
std::pair<double, double> rank_sum_of_sorted(const std::vector<double>& xs,
                                             const std::vector<double>& ys) {
  const size_t n1 = xs.size(), n2 = ys.size();
  double rank_sum_x = 0.0, tie_sum = 0.0;
  size_t i = 0, j = 0, position = 0;
  while (i < n1 || j < n2) {
    const double v = (j >= n2 || (i < n1 && xs[i] <= ys[j])) ? xs[i] : ys[j];
    size_t in_x = 0, in_y = 0;
    while (i < n1 && xs[i] == v) ++i, ++in_x;
    while (j < n2 && ys[j] == v) ++j, ++in_y;
    const size_t run = in_x + in_y;
    const double rank = detail::mid_rank(position, position + run - 1);
    rank_sum_x += static_cast<double>(in_x) * rank;
    const double tau = static_cast<double>(run);
    tie_sum += tau * (tau * tau - 1.0);
    position += run;
  }
  return rank_sum_from_sums(static_cast<int32_t>(n1), static_cast<int32_t>(n2), rank_sum_x,
                            tie_sum);
}

// Armadillo's median of `column`, given its ascending NaN-free copy. The
// middle values are the same numbers whichever way they were found, except
// that the order of -0 and +0 is arbitrary: a zero in the middle is left to
// Armadillo.
double median_of_sorted(const std::vector<double>& sorted, const arma::vec& column) {
  const size_t n = sorted.size(), half = n / 2;
  const double upper = sorted[half];
  if (n % 2 == 1) return upper == 0.0 ? arma::median(column) : upper;
  const double lower = sorted[half - 1];
  if (upper == 0.0 || lower == 0.0) return arma::median(column);
  return upper + (lower - upper) / 2.0;
}

// Least-significant-digit radix sort of NaN-free doubles, a byte per pass,
// skipping bytes all keys share. The keys order the doubles numerically,
// with -0 before +0 (an order the callers do not depend on).
void radix_sort(std::vector<double>& values, std::vector<uint64_t>& keys,
                std::vector<uint64_t>& spare) {
  constexpr uint64_t sign = uint64_t(1) << 63;
  const size_t n = values.size();
  keys.resize(n);
  spare.resize(n);
  uint32_t counts[8][256] = {};
  for (size_t i = 0; i < n; ++i) {
    uint64_t u;
    std::memcpy(&u, &values[i], sizeof u);
    u = (u & sign) ? ~u : (u | sign);
    keys[i] = u;
    for (int b = 0; b < 8; ++b) ++counts[b][(u >> (8 * b)) & 0xff];
  }
  uint64_t* from = keys.data();
  uint64_t* to = spare.data();
  for (int b = 0; b < 8; ++b) {
    uint32_t* c = counts[b];
    if (c[(from[0] >> (8 * b)) & 0xff] == n) continue;  // one digit for all keys
    uint32_t offset = 0;
    for (int d = 0; d < 256; ++d) {
      const uint32_t here = c[d];
      c[d] = offset;
      offset += here;
    }
    for (size_t i = 0; i < n; ++i) to[c[(from[i] >> (8 * b)) & 0xff]++] = from[i];
    std::swap(from, to);
  }
  for (size_t i = 0; i < n; ++i) {
    uint64_t u = from[i];
    u = (u & sign) ? (u & ~sign) : ~u;
    std::memcpy(&values[i], &u, sizeof u);
  }
}

struct SortBuffers {
  std::vector<uint64_t> keys, spare;
};

// Ascending copy of `column`; a NaN raises median()'s error.
void sorted_copy(const arma::vec& column, std::vector<double>& out, SortBuffers& buffers) {
  if (column.has_nan()) {
    const double unreachable = arma::median(column);  // raises "median(): detected NaN"
    (void)unreachable;
  }
  out.assign(column.begin(), column.end());
  if (out.size() < 64)
    std::sort(out.begin(), out.end());
  else
    radix_sort(out, buffers.keys, buffers.spare);
}

}  // namespace

// Armadillo's sample SD, except where its variance left the normal range
// (values beyond about 1e154 or spreads below about 1e-154 among finite
// values): there the SD of the values scaled by a power of two near their
// largest magnitude, scaled back, which keeps every digit.
double sample_sd(const arma::vec& v) {
  const double sd = arma::stddev(v, 0);
  if (sd > 0.0 && std::isfinite(sd) && usable_square(sd * sd)) return sd;
  if (sd == 0.0 && v.min() == v.max()) return sd;  // constant, not underflowed
  if (!v.is_finite()) return sd;
  const double largest = arma::abs(v).max();
  if (largest == 0.0) return sd;
  const int exponent = std::ilogb(largest);
  arma::vec scaled = v;
  scaled.transform([exponent](double value) { return std::ldexp(value, -exponent); });
  return std::ldexp(arma::stddev(scaled, 0), exponent);
}

std::pair<double, double> welch_t_df(int32_t n1, int32_t n2, double m1, double m2, double s1,
                                     double s2) {
  const double a1 = s1 * s1 / n1, a2 = s2 * s2 / n2;
  const double se = std::sqrt(a1 + a2);
  // A term that underflowed to zero from a nonzero SD counts as lost.
  const bool terms_lost = (a1 == 0.0 && s1 > 0.0) || (a2 == 0.0 && s2 > 0.0);
  if (!(se > 0.0 || terms_lost)) return {kNaN, kNaN};
  double t = (m1 - m2) / se;
  double df = (a1 + a2) * (a1 + a2) / (a1 * a1 / (n1 - 1) + a2 * a2 / (n2 - 1));
  if (terms_lost || !welch_terms_representable(a1, a2)) {
    // The squares of the variance terms over- or underflow: the same
    // statistics from the SDs divided by the larger one, which neither t nor
    // df depends on.
    const double scale = std::max(s1, s2);
    const double u1 = s1 / scale, u2 = s2 / scale;
    const double b1 = u1 * u1 / n1, b2 = u2 * u2 / n2;
    if (terms_lost || !(usable_square(a1) && usable_square(a2) && std::isfinite(se)))
      t = ((m1 - m2) / scale) / std::sqrt(b1 + b2);
    df = (b1 + b2) * (b1 + b2) / (b1 * b1 / (n1 - 1) + b2 * b2 / (n2 - 1));
  }
  return {t, df};
}

std::pair<double, double> detail::rank_sum_test(const arma::vec& x, const arma::vec& y) {
  const int32_t n1 = static_cast<int32_t>(x.n_elem), n2 = static_cast<int32_t>(y.n_elem);
  if (n1 == 0 || n2 == 0) return {kNaN, kNaN};
  const arma::vec w = arma::join_cols(x, y);
  const arma::uvec order = arma::sort_index(w);
  const arma::uword N = w.n_elem;
  arma::vec ranks(N, arma::fill::none);
  double tie_sum = 0.0;
  detail::for_each_tie_run(
      N, [&](size_t a, size_t b) { return w[order[a]] == w[order[b]]; },
      [&](size_t first, size_t last, double rank) {
        for (size_t q = first; q <= last; ++q) ranks[order[q]] = rank;
        const double tau = static_cast<double>(last - first + 1);
        tie_sum += tau * (tau * tau - 1.0);
      });
  double rank_sum_x = 0.0;  // entries flagged 0: the first n1 of w
  for (int32_t i = 0; i < n1; ++i) rank_sum_x += ranks[i];
  return rank_sum_from_sums(n1, n2, rank_sum_x, tie_sum);
}

GroupStats group_stats(const arma::mat& g1, const arma::mat& g2) {
  GroupStats r;
  r.n1 = static_cast<int32_t>(g1.n_rows);
  r.n2 = static_cast<int32_t>(g2.n_rows);
  const int32_t n1 = r.n1, n2 = r.n2, n_dims = static_cast<int32_t>(g1.n_cols);
  for (arma::vec* v : {&r.t, &r.df, &r.pvalue_t, &r.cohens_d, &r.U, &r.pvalue_u, &r.effect_r})
    v->set_size(n_dims), v->fill(kNaN);
  for (arma::mat* m : {&r.means, &r.sds, &r.medians}) m->set_size(2, n_dims), m->fill(kNaN);
  if (n1 == 0 || n2 == 0) return r;

  const bool rank_from_sorted = g1.n_rows + g2.n_rows < kExactRankSize;
  std::vector<double> xs, ys;
  SortBuffers buffers;
  for (int32_t i = 0; i < n_dims; ++i) {
    const arma::vec x = g1.col(i);
    const arma::vec y = g2.col(i);  // g2 may lack column i: IndexError

    const double m1 = arma::mean(x), m2 = arma::mean(y);
    r.means(0, i) = m1;
    r.means(1, i) = m2;

    // One sort per column serves the median and the ranks.
    sorted_copy(x, xs, buffers);
    r.medians(0, i) = median_of_sorted(xs, x);
    sorted_copy(y, ys, buffers);
    r.medians(1, i) = median_of_sorted(ys, y);

    const double s1 = n1 > 1 ? sample_sd(x) : kNaN;
    const double s2 = n2 > 1 ? sample_sd(y) : kNaN;
    r.sds(0, i) = s1;
    r.sds(1, i) = s2;
    const bool sds_finite = std::isfinite(s1) && std::isfinite(s2);

    if (n1 > 1 && n2 > 1 && sds_finite) {
      const auto [t, df] = welch_t_df(n1, n2, m1, m2, s1, s2);
      r.t[i] = t;
      r.df[i] = df;
      r.pvalue_t[i] = std::isfinite(t) && df > 0.0
                          ? detail::regularized_incomplete_beta(df * 0.5, 0.5, df / (t * t + df))
                          : kNaN;
    }

    if (sds_finite) {
      double sp = std::sqrt(((n1 - 1) * s1 * s1 + (n2 - 1) * s2 * s2) /
                            (static_cast<double>(n1) + static_cast<double>(n2) - 2.0));
      const bool squares_lost = (s1 * s1 == 0.0 && s1 > 0.0) || (s2 * s2 == 0.0 && s2 > 0.0);
      if (squares_lost || !(usable_square(s1 * s1) && usable_square(s2 * s2))) {
        const double scale = std::max(s1, s2);
        const double u1 = s1 / scale, u2 = s2 / scale;
        sp = scale * std::sqrt(((n1 - 1) * u1 * u1 + (n2 - 1) * u2 * u2) /
                               (static_cast<double>(n1) + static_cast<double>(n2) - 2.0));
      }
      r.cohens_d[i] = sp > 0.0 ? (m1 - m2) / sp : 0.0;
    }

    const auto [U, p] = rank_from_sorted ? rank_sum_of_sorted(xs, ys) : detail::rank_sum_test(x, y);
    r.U[i] = U;
    r.pvalue_u[i] = p;
    if (std::isfinite(U))
      r.effect_r[i] = 1.0 - (U + U) / (static_cast<double>(n1) * static_cast<double>(n2));
  }
  return r;
}

}  // namespace norv::modeling
