#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "modeling/modeling.hpp"
#include "modeling/detail.hpp"

namespace norv::modeling {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Linear interpolation between neighbouring order statistics.
double interpolate(double lower, double upper, double g) { return (1.0 - g) * lower + g * upper; }
}  // namespace

namespace {

// The mean of n finite values whose plain and running means overflowed on
// the way (values near the largest double): the sum of the values scaled
// down by a power of two of at least 2n, which cannot overflow and loses
// nothing but subnormal bits, divided by n and scaled back. A mean beyond
// the largest double comes out infinite, and a NaN or infinite value among
// them makes it NaN or infinite as before.
double scaled_mean(const double* values, arma::uword n, arma::uword stride) {
  int exponent = 1;
  while (std::ldexp(1.0, exponent) < 2.0 * static_cast<double>(n)) ++exponent;
  double sum = 0.0;
  for (arma::uword i = 0; i < n; ++i) sum += std::ldexp(values[i * stride], -exponent);
  return std::ldexp(sum / static_cast<double>(n), exponent);
}

}  // namespace

// A mean that came out non-finite from finite values is recomputed scaled.
double detail::finite_mean_or(double mean, const double* values, arma::uword n,
                              arma::uword stride) {
  if (std::isfinite(mean) || n == 0) return mean;
  for (arma::uword i = 0; i < n; ++i)
    if (!std::isfinite(values[i * stride])) return mean;
  return scaled_mean(values, n, stride);
}

// The sample SD of finite values whose variance left the normal range
// (values beyond about 1e154, or spreads below about 1e-154): the SD of the
// values scaled by a power of two near the largest magnitude, scaled back,
// so it keeps its digits. Where even that overflows the SD is +inf, as
// numpy's std gives, never NaN. Other SDs, and columns holding NaN or
// infinities, are returned as they came.
double detail::rescued_sd(double sd, double variance, double mean, const double* values,
                          arma::uword n, arma::uword stride) {
  const bool normal = std::isfinite(variance) && variance >= std::numeric_limits<double>::min();
  if (normal || !std::isfinite(mean) || n < 2) return sd;
  double largest = 0.0, low = kInf, high = -kInf;
  for (arma::uword i = 0; i < n; ++i) {
    const double v = values[i * stride];
    if (!std::isfinite(v)) return sd;
    largest = std::max(largest, std::fabs(v));
    low = std::min(low, v);
    high = std::max(high, v);
  }
  if (low == high) return sd;  // constant: a true zero
  const int exponent = std::ilogb(largest);
  arma::vec scaled(n);
  for (arma::uword i = 0; i < n; ++i) scaled[i] = std::ldexp(values[i * stride], -exponent);
  const double rescued = std::ldexp(arma::stddev(scaled, 0), exponent);
  return std::isnan(rescued) ? kInf : rescued;
}

namespace {

// Armadillo's mean of every dimension, for units held as columns: even and
// odd units summed into two accumulators (Armadillo's order along a
// column), vectorised across dimensions; a non-finite result falls back to
// Armadillo's running mean, as its own mean does.
std::vector<double> dimension_means(const arma::mat& units_t) {
  const arma::uword n_dims = units_t.n_rows, n_units = units_t.n_cols;
  std::vector<double> even(n_dims, 0.0), odd(n_dims, 0.0);
  double* e = even.data();
  double* o = odd.data();
  arma::uword k = 1;
  for (; k < n_units; k += 2) {
    const double* a = units_t.colptr(k - 1);
    const double* b = units_t.colptr(k);
    for (arma::uword j = 0; j < n_dims; ++j) {
      e[j] += a[j];
      o[j] += b[j];
    }
  }
  if (k - 1 < n_units) {
    const double* a = units_t.colptr(n_units - 1);
    for (arma::uword j = 0; j < n_dims; ++j) e[j] += a[j];
  }
  const double count = static_cast<double>(n_units);
  for (arma::uword j = 0; j < n_dims; ++j) {
    e[j] = (e[j] + o[j]) / count;
    if (!std::isfinite(e[j])) {
      double r = 0.0;
      for (arma::uword i = 0; i < n_units; ++i)
        r = r + (units_t.at(j, i) - r) / static_cast<double>(i + 1);
      e[j] = detail::finite_mean_or(r, units_t.memptr() + j, n_units, n_dims);
    }
  }
  return even;
}

}  // namespace

void center_points_transposed(const arma::mat& units_t, arma::mat& out_t) {
  const arma::uword n_dims = units_t.n_rows, n_units = units_t.n_cols;
  if (n_units == 0) {
    // No units: subtracting their (empty) column means row by row raises
    // Armadillo's size error.
    const arma::mat none(0, n_dims);
    const arma::mat centred = none.each_row() - arma::mean(none, 0);
    return;
  }
  if (n_dims == 0) return;
  const std::vector<double> means = dimension_means(units_t);
  const double* m = means.data();
#if defined(__SSE2__)
  // An output far larger than the caches is written with streaming stores:
  // it skips reading every output line before writing it (benchmark row:
  // center_points 10,000 x 1,000).
  if (out_t.n_elem * sizeof(double) >= (size_t(32) << 20)) {
    for (arma::uword i = 0; i < n_units; ++i) {
      const double* in = units_t.colptr(i);
      double* out = out_t.colptr(i);
      arma::uword j = 0;
      if (reinterpret_cast<uintptr_t>(out) % 16 != 0) out[0] = in[0] - m[0], j = 1;
      for (; j + 2 <= n_dims; j += 2)
        _mm_stream_pd(out + j, _mm_sub_pd(_mm_loadu_pd(in + j), _mm_loadu_pd(m + j)));
      for (; j < n_dims; ++j) out[j] = in[j] - m[j];
    }
    _mm_sfence();
    return;
  }
#endif
  for (arma::uword i = 0; i < n_units; ++i) {
    const double* in = units_t.colptr(i);
    double* out = out_t.colptr(i);
    for (arma::uword j = 0; j < n_dims; ++j) out[j] = in[j] - m[j];
  }
}

arma::mat mean_ci_transposed(const arma::mat& points_t, double conf_level) {
  const int32_t n_units = static_cast<int32_t>(points_t.n_cols);
  const int32_t n_dims = static_cast<int32_t>(points_t.n_rows);
  arma::mat result(n_dims, 3);
  result.fill(kNaN);
  if (n_units == 0 || n_dims == 0) return result;

  const double t =
      detail::t_quantile(1.0 - (1.0 - conf_level) * 0.5, static_cast<double>(n_units - 1));
  const double root_n = std::sqrt(static_cast<double>(n_units));
  const std::vector<double> means = dimension_means(points_t);
  if (n_units == 1) {
    for (int32_t d = 0; d < n_dims; ++d) {
      result(d, 0) = means[d];
      result(d, 1) = -kInf;
      result(d, 2) = kInf;
    }
    return result;
  }

  // Armadillo's variance sums: deviations from the mean taken in pairs of
  // consecutive units, squares and plain deviations in two accumulators.
  std::vector<double> squares(n_dims, 0.0), deviations(n_dims, 0.0);
  const double* m = means.data();
  double* sq = squares.data();
  double* dev = deviations.data();
  arma::uword j = 1;
  for (; j < points_t.n_cols; j += 2) {
    const double* a = points_t.colptr(j - 1);
    const double* b = points_t.colptr(j);
    for (int32_t d = 0; d < n_dims; ++d) {
      const double ti = m[d] - a[d], tj = m[d] - b[d];
      sq[d] += ti * ti + tj * tj;
      dev[d] += ti + tj;
    }
  }
  if (j - 1 < points_t.n_cols) {
    const double* a = points_t.colptr(n_units - 1);
    for (int32_t d = 0; d < n_dims; ++d) {
      const double ti = m[d] - a[d];
      sq[d] += ti * ti;
      dev[d] += ti;
    }
  }
  const double n = static_cast<double>(n_units), norm = static_cast<double>(n_units - 1);
  for (int32_t d = 0; d < n_dims; ++d) {
    const double variance = (sq[d] - dev[d] * dev[d] / n) / norm;
    // A non-finite variance takes Armadillo's robust route on the column,
    // one outside the normal range the scaled one.
    double s = std::isfinite(variance) ? std::sqrt(variance)
                                       : arma::stddev(arma::vec(points_t.row(d).t()), 0);
    s = detail::rescued_sd(s, variance, m[d], points_t.memptr() + d, n_units, n_dims);
    const double half = t * (s / root_n);
    result(d, 0) = m[d];
    result(d, 1) = m[d] - half;
    result(d, 2) = half + m[d];
  }
  return result;
}

double detail::quantile_type7(const arma::vec& sorted, double p) {
  const int32_t n = static_cast<int32_t>(sorted.n_elem);
  if (n == 0) return kNaN;
  if (n == 1) return sorted(0);
  const double h = (n - 1) * p;
  const int32_t i = static_cast<int32_t>(std::floor(h));
  if (i + 1 >= n) return sorted(n - 1);
  return interpolate(sorted(i), sorted(i + 1), h - i);
}

namespace {

constexpr arma::uword kSelectDirectly = 1024;  // at most this many: std::nth_element alone
constexpr arma::uword kNarrowChunk = 4096;

// Entries a narrowing round of m values may write to each copy buffer.
arma::uword narrow_capacity(arma::uword m) { return m / 4 + kNarrowChunk; }

// Where a rank's order statistics are to be found: among values[0, count),
// at rank `rank`.
struct Candidates {
  double* values;
  arma::uword count, rank;
};

// One narrowing round for R ranks at once. A sorted sample of values[0, m)
// brackets each rank k between two sample values lo and hi; one branch-free
// pass counts, per rank, the values below lo and copies those in [lo, hi]
// to that rank's buffer. The round counts for a rank only when both k and
// k + 1 provably lie among its copies and they are far fewer than m;
// otherwise the rank stays with the values it had. So narrowing can cost
// time but never changes an answer.
template <int R>
void narrow(double* values, arma::uword m, const arma::uword (&rank)[R],
            double* const (&copy_to)[R], std::vector<double>& sample_buffer,
            Candidates (&out)[R]) {
  const arma::uword samples = std::min<arma::uword>(256, m / 8);
  const arma::uword step = m / samples, margin = samples / 16;
  sample_buffer.resize(samples);
  double* sample = sample_buffer.data();
  for (arma::uword s = 0; s < samples; ++s) sample[s] = values[s * step + step / 2];
  std::sort(sample, sample + samples);
  double lo[R], hi[R];
  arma::uword below[R], kept[R];
  bool too_many = false;
  for (int r = 0; r < R; ++r) {
    const arma::uword at = std::min(rank[r] / step, samples - 1);
    lo[r] = sample[at > margin ? at - margin : 0];
    hi[r] = sample[std::min(at + margin, samples - 1)];
  }
  {
    // Plain locals rather than the arrays keep the pass in registers (about
    // twice as fast); a second rank rides along in the same read.
    static_assert(R == 1 || R == 2);
    const double lo0 = lo[0], hi0 = hi[0], lo1 = lo[R - 1], hi1 = hi[R - 1];
    double* out0 = copy_to[0];
    double* out1 = copy_to[R - 1];
    arma::uword below0 = 0, below1 = 0, kept0 = 0, kept1 = 0;
    // In chunks, so that a sample which keeps too much is given up early
    // and the copies never need more than narrow_capacity(m) entries: kept
    // is at most m / 4 when a chunk starts and grows by less than a chunk.
    for (arma::uword c0 = 0; c0 < m && !too_many; c0 += kNarrowChunk) {
      const arma::uword c1 = std::min(c0 + kNarrowChunk, m);
      for (arma::uword i = c0; i < c1; ++i) {
        const double x = values[i];
        below0 += x < lo0;
        out0[kept0] = x;
        kept0 += (x >= lo0) & (x <= hi0);
        if constexpr (R == 2) {
          below1 += x < lo1;
          out1[kept1] = x;
          kept1 += (x >= lo1) & (x <= hi1);
        }
      }
      too_many = kept0 > m / 4 || kept1 > m / 4;
    }
    below[0] = below0;
    kept[0] = kept0;
    below[R - 1] = R == 2 ? below1 : below0;
    kept[R - 1] = R == 2 ? kept1 : kept0;
  }
  for (int r = 0; r < R; ++r) {
    const bool inside = below[r] <= rank[r] && rank[r] + 1 < below[r] + kept[r];
    out[r] = inside && !too_many ? Candidates{copy_to[r], kept[r], rank[r] - below[r]}
                                 : Candidates{values, m, rank[r]};
  }
}

// The k-th and (k+1)-th smallest candidates (k + 1 < count, NaN-free),
// narrowing further through the two spare buffers (narrow_capacity(count)
// entries each) while many remain. The candidates may be reordered.
void select_pair(Candidates c, double* spare, double* other_spare, std::vector<double>& sample,
                 double& kth, double& next) {
  while (c.count > kSelectDirectly) {
    Candidates narrowed[1];
    narrow<1>(c.values, c.count, {c.rank}, {spare}, sample, narrowed);
    if (narrowed[0].values == c.values) break;
    c = narrowed[0];
    std::swap(spare, other_spare);  // never write over the candidates
  }
  std::nth_element(c.values, c.values + c.rank, c.values + c.count);
  kth = c.values[c.rank];
  next = *std::min_element(c.values + c.rank + 1, c.values + c.count);
}

// Scratch space of one column's quartile search, kept across columns.
struct SelectionBuffers {
  std::vector<double> column, sample, q1, q3, spare, other_spare;
};

// Both quartiles of a column by selection instead of a full sort. The order
// statistics are the same numbers whichever way they are found, except for
// the arbitrary order of -0 and +0; a zero among them, a NaN, or fewer than
// two values leave the column to the sorting path (false).
bool select_quartiles(const double* column, arma::uword n, SelectionBuffers& buffers,
                      double& q1, double& q3) {
  if (n < 2) return false;
  buffers.column.resize(n);
  double* w = buffers.column.data();
  bool has_nan = false;
  for (arma::uword k = 0; k < n; ++k) {
    w[k] = column[k];
    has_nan |= std::isnan(column[k]);
  }
  if (has_nan) return false;
  const int32_t count = static_cast<int32_t>(n);
  const double h1 = (count - 1) * 0.25, h3 = (count - 1) * 0.75;
  const int32_t i1 = static_cast<int32_t>(std::floor(h1));
  const int32_t i3 = static_cast<int32_t>(std::floor(h3));  // i1 <= i3, i3 + 1 < n

  // Both quartiles share the first, largest narrowing pass.
  const arma::uword ranks[2] = {static_cast<arma::uword>(i1), static_cast<arma::uword>(i3)};
  Candidates found[2] = {{w, n, ranks[0]}, {w, n, ranks[1]}};
  if (n > kSelectDirectly) {
    for (std::vector<double>* b : {&buffers.q1, &buffers.q3, &buffers.spare, &buffers.other_spare})
      b->resize(narrow_capacity(n));
    narrow<2>(w, n, ranks, {buffers.q1.data(), buffers.q3.data()}, buffers.sample, found);
  }
  double a1, b1, a3, b3;
  select_pair(found[0], buffers.spare.data(), buffers.other_spare.data(), buffers.sample, a1, b1);
  select_pair(found[1], buffers.spare.data(), buffers.other_spare.data(), buffers.sample, a3, b3);
  if (a1 == 0.0 || b1 == 0.0 || a3 == 0.0 || b3 == 0.0) return false;
  q1 = interpolate(a1, b1, h1 - i1);
  q3 = interpolate(a3, b3, h3 - i3);
  return true;
}

// The fence of one column into lower and upper.
void outlier_fence(const double* column, arma::uword n, double iqr_factor,
                   SelectionBuffers& buffers, double& lower, double& upper) {
  double q1, q3;
  if (!select_quartiles(column, n, buffers, q1, q3)) {
    const arma::vec sorted = arma::sort(arma::vec(column, n));  // a NaN raises here
    q3 = detail::quantile_type7(sorted, 0.75);
    q1 = detail::quantile_type7(sorted, 0.25);
  }
  const double h = (q3 - q1) * iqr_factor;
  lower = -h;
  upper = h;
}

}  // namespace

arma::mat outlier_ci_transposed(const arma::mat& points_t, double iqr_factor) {
  const arma::uword n_dims = points_t.n_rows, n_units = points_t.n_cols;
  arma::mat result(n_dims, 2);
  if (n_units == 0) {
    result.fill(kNaN);
    return result;
  }
  // Thirty-two dimensions (four cache lines of a unit) are gathered at a
  // time: the units are read once, and in runs long enough for the
  // prefetcher, however many dimensions there are.
  constexpr arma::uword width = 32;
  arma::mat block(n_units, std::min(width, n_dims));
  SelectionBuffers buffers;
  for (arma::uword d0 = 0; d0 < n_dims; d0 += width) {
    const arma::uword w = std::min(width, n_dims - d0);
    // Sixty-four units at a time stay in L1 while each dimension's run of
    // them is written out contiguously.
    // (A gather of its own, not transpose_tiles: that measured 5% slower on
    // the benchmark row outlier_ci 10,000 x 1,000.)
    for (arma::uword i0 = 0; i0 < n_units; i0 += 64) {
      const arma::uword i1 = std::min(i0 + 64, n_units);
      for (arma::uword c = 0; c < w; ++c) {
        double* out = block.colptr(c);
        for (arma::uword i = i0; i < i1; ++i) out[i] = points_t.at(d0 + c, i);
      }
    }
    for (arma::uword c = 0; c < w; ++c)
      outlier_fence(block.colptr(c), n_units, iqr_factor, buffers, result(d0 + c, 0),
                    result(d0 + c, 1));
  }
  return result;
}

}  // namespace norv::modeling
