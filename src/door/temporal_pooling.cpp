#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "door/door.hpp"
#include "common/interrupt.hpp"
#include "common/simd.hpp"

// The inner loops run across the columns of one row, which are contiguous in
// the transposed layout; the kernels are also built for AVX2 (benchmark rows:
// lookback_block and ema_block, 10000x1000).

namespace norv::door {

namespace {

// Wide blocks are pooled in slices of columns this wide so that a window's
// rows of the slice stay in cache while every row of the block is visited.
constexpr arma::uword column_slice = 512;

// Windows shorter than this are summed afresh: a running sum saves too
// little to pay for the scan that qualifies its columns.
constexpr arma::uword min_running_window = 8;

bool uses_segment_ids(const std::vector<int32_t>& ids, arma::uword n_rows) {
  return !ids.empty() && ids.size() >= n_rows;
}

// Pools the first 4·V columns of one window into out. A missing value adds
// 0·w = +0.0 (w is a positive whole number), which is the same as skipping
// it: a sum that starts at +0.0 never becomes -0.0, and x + (+0.0) == x for
// every other x. The V sums stay in registers over the whole window.
template <int V, bool Mean, bool Linear>
NORV_INLINE void pool_columns(double* __restrict out, const double* __restrict in,
                                   arma::uword stride, arma::uword rows) {
  vec4 acc[V], total[V];
  for (int b = 0; b < V; ++b) acc[b] = total[b] = vec4{0.0, 0.0, 0.0, 0.0};
  for (arma::uword r = 0; r < rows; ++r) {
    const double weight = Linear ? static_cast<double>(r + 1) : 1.0;
    const vec4 w = {weight, weight, weight, weight};
    const double* v = in + r * stride;
    for (int b = 0; b < V; ++b) {
      const vec4 x = load4(v + 4 * b);
      const mask4 present = x == x;  // all ones unless x is NaN
      const vec4 value = (vec4)((mask4)x & present);
      acc[b] += Linear ? value * w : value;  // x·1 is x, bit for bit
      if (Mean) total[b] += (vec4)((mask4)w & present);
    }
  }
  for (int b = 0; b < V; ++b) {
    if (Mean) {
      // Totals are >= 0 and never NaN; NaN / 0 is the NaN of an empty window.
      const vec4 nan = {NAN, NAN, NAN, NAN};
      const mask4 empty = total[b] == 0.0;
      acc[b] = (vec4)(((mask4)nan & empty) | ((mask4)acc[b] & ~empty)) / total[b];
    }
    std::memcpy(out + 4 * b, &acc[b], sizeof acc[b]);
  }
}

// The last (fewer than four) columns, one at a time, by the same rules.
template <bool Mean>
NORV_INLINE void pool_column(double* out, const double* in, arma::uword stride,
                                  arma::uword rows, bool linear) {
  double acc = 0.0, total = 0.0;
  for (arma::uword r = 0; r < rows; ++r) {
    const double w = linear ? static_cast<double>(r + 1) : 1.0;
    const double x = in[r * stride];
    acc += ((x != x) ? 0.0 : x) * w;
    total += (x != x) ? 0.0 : w;
  }
  if (Mean) acc = (total != 0.0 ? acc : NAN) / total;
  *out = acc;
}

// One output row: the window's `rows` rows (oldest first, `stride` apart
// from `in`) pooled into out[0..n).
template <bool Mean, bool Linear>
NORV_INLINE void pool_window(double* out, const double* in, arma::uword stride,
                                  arma::uword rows, arma::uword n) {
  arma::uword k = 0;
  for (; k + 16 <= n; k += 16) pool_columns<4, Mean, Linear>(out + k, in + k, stride, rows);
  for (; k + 4 <= n; k += 4) pool_columns<1, Mean, Linear>(out + k, in + k, stride, rows);
  for (; k < n; ++k) pool_column<Mean>(out + k, in + k, stride, rows, Linear);
}

// pool_window for the rule chosen at run time.
NORV_CLONES("avx2")
void pool_window_by(double* out, const double* in, arma::uword stride, arma::uword rows,
                    arma::uword n, bool mean, bool linear) {
  if (mean && linear)
    pool_window<true, true>(out, in, stride, rows, n);
  else if (mean)
    pool_window<true, false>(out, in, stride, rows, n);
  else if (linear)
    pool_window<false, true>(out, in, stride, rows, n);
  else
    pool_window<false, false>(out, in, stride, rows, n);
}

// Running window sums (benchmark row: lookback_block sum 250000x1 L=250000).
// Where every value of a column is a whole number or NaN and the column's
// absolute total, times the largest weight, stays below 2^53, every partial
// sum of a window is a whole number below 2^53 and so exact, whichever order
// it is formed in. A sum carried from row to row (add the new row, subtract
// the one that left) then equals the window summed afresh bit for bit, and
// so does the weight total a mean divides by. No such sum is ever -0.0: it
// starts at +0.0, and an exact zero from adding or subtracting is +0.0
// unless both sides are -0.0.
constexpr double exact_limit = 9007199254740992.0;  // 2^53

// whole[k] stays all ones while column k holds only whole numbers or NaN;
// magnitude[k] gathers its absolute total (NaN adds nothing). Below 2^52
// adding and removing 2^52 rounds away any fraction; from 2^52 on every
// double is whole (infinity passes here and fails the total). The scan stops
// early once no column of the slice can qualify.
NORV_CLONES("avx2")
void scan_whole_columns(const double* in, arma::uword stride, arma::uword rows,
                        arma::uword n, double* __restrict magnitude,
                        int64_t* __restrict whole) {
  const double big = 4503599627370496.0;  // 2^52
  const vec4 big4 = {big, big, big, big};
  const mask4 magnitude_bits = {INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX};
  const arma::uword blocked = n - n % 4;
  for (arma::uword k = 0; k < n; ++k) {
    magnitude[k] = 0.0;
    whole[k] = -1;
  }
  for (arma::uword r = 0; r < rows; ++r) {
    const double* row = in + r * stride;
    for (arma::uword k = 0; k < blocked; k += 4) {
      const vec4 x = load4(row + k);
      const vec4 a = (vec4)((mask4)x & (x == x) & magnitude_bits);
      mask4 all = (a >= big4) | (((a + big4) - big4) == a);
      vec4 total = load4(magnitude + k) + a;
      mask4 so_far;
      std::memcpy(&so_far, whole + k, sizeof so_far);
      all &= so_far;
      std::memcpy(magnitude + k, &total, sizeof total);
      std::memcpy(whole + k, &all, sizeof all);
    }
    for (arma::uword k = blocked; k < n; ++k) {
      const double x = row[k];
      const double a = (x != x) ? 0.0 : std::fabs(x);
      if (!(a >= big || (a + big) - big == a)) whole[k] = 0;
      magnitude[k] += a;
    }
    if (r % 1024 == 1023) {
      int64_t any = 0;
      for (arma::uword k = 0; k < n; ++k) any |= whole[k];
      if (!any) return;
    }
  }
}

// The same rules for one column (double) or four (vec4): the value, or 0.0
// where it is missing; 1.0 where it is present, else 0.0; and the mean as the
// fresh windows form it.
template <typename V>
NORV_INLINE V load_lanes(const double* p) {
  if constexpr (sizeof(V) == sizeof(double)) return *p;
  else return load4(p);
}
NORV_INLINE double present_value(double x) { return (x != x) ? 0.0 : x; }
NORV_INLINE vec4 present_value(const vec4& x) { return (vec4)((mask4)x & (x == x)); }
NORV_INLINE double present_one(double x) { return (x != x) ? 0.0 : 1.0; }
NORV_INLINE vec4 present_one(const vec4& x) {
  return (vec4)((mask4)vec4{1.0, 1.0, 1.0, 1.0} & (x == x));
}
NORV_INLINE double mean_of(double acc, double total) {
  return (total != 0.0 ? acc : NAN) / total;
}
NORV_INLINE vec4 mean_of(const vec4& acc, const vec4& total) {
  const vec4 nan = {NAN, NAN, NAN, NAN};
  const mask4 empty = total == 0.0;
  return (vec4)(((mask4)nan & empty) | ((mask4)acc & ~empty)) / total;
}

// The running sums of one group of columns: plain sum, count of present
// values, and with linear weights the weighted sum and weight total.
template <typename V>
struct RunningSums {
  V sum, count, weighted, weights;
};

// Output rows 0 ... rows-1 of the columns [k, k + lanes) for each group,
// lanes = 4 for vec4 and 1 for double; the window of row i starts at row
// start[i]. Sliding by one row: the weighted sum loses one plain sum (every
// remaining weight drops by one) and gains the new row at full weight.
template <typename V, bool Mean, bool Linear>
NORV_INLINE void running_windows(double* out, const double* in, arma::uword stride,
                                      arma::uword rows, arma::uword n,
                                      const arma::uword* start, RunningSums<V>* sums) {
  constexpr arma::uword lanes = sizeof(V) / sizeof(double);
  const V zero = V{};
  for (arma::uword i = 0; i < rows; ++i) {
    const double* row = in + i * stride;
    const arma::uword s = start[i];
    const bool restart = s == i;  // a window of one row starts anew
    const bool slides = !restart && s != start[i - 1];
    const double* gone = in + (s > 0 ? s - 1 : 0) * stride;  // read only when it slides
    const V w = zero + static_cast<double>(i - s + 1);
    double* target = out + i * stride;
    for (arma::uword k = 0, g = 0; k < n; k += lanes, ++g) {
      RunningSums<V>& st = sums[g];
      if (restart) st.sum = st.count = st.weighted = st.weights = zero;
      const V x = load_lanes<V>(row + k);
      const V value = present_value(x);
      const V here = present_one(x);
      if (slides) {
        const V y = load_lanes<V>(gone + k);
        if (Linear) {
          st.weighted = (st.weighted - st.sum) + value * w;
          if (Mean) st.weights = (st.weights - st.count) + here * w;
        }
        st.sum = (st.sum - present_value(y)) + value;
        if (Mean) st.count = (st.count - present_one(y)) + here;
      } else {
        if (Linear) {
          st.weighted = st.weighted + value * w;
          if (Mean) st.weights = st.weights + here * w;
        }
        st.sum = st.sum + value;
        if (Mean) st.count = st.count + here;
      }
      V acc = Linear ? st.weighted : st.sum;
      if (Mean) acc = mean_of(acc, Linear ? st.weights : st.count);
      std::memcpy(target + k, &acc, sizeof acc);
    }
  }
}

template <bool Mean, bool Linear>
NORV_INLINE void running_columns(double* out, const double* in, arma::uword stride,
                                      arma::uword rows, arma::uword n,
                                      const arma::uword* start, RunningSums<vec4>* wide,
                                      RunningSums<double>* narrow) {
  const arma::uword blocked = n - n % 4;
  running_windows<vec4, Mean, Linear>(out, in, stride, rows, blocked, start, wide);
  running_windows<double, Mean, Linear>(out + blocked, in + blocked, stride, rows, n - blocked,
                                        start, narrow);
}

NORV_CLONES("avx2")
void pool_running(double* out, const double* in, arma::uword stride, arma::uword rows,
                  arma::uword n, const arma::uword* start, bool mean, bool linear,
                  RunningSums<vec4>* wide, RunningSums<double>* narrow) {
  if (mean && linear)
    running_columns<true, true>(out, in, stride, rows, n, start, wide, narrow);
  else if (mean)
    running_columns<true, false>(out, in, stride, rows, n, start, wide, narrow);
  else if (linear)
    running_columns<false, true>(out, in, stride, rows, n, start, wide, narrow);
  else
    running_columns<false, false>(out, in, stride, rows, n, start, wide, narrow);
}

// out[k] = keep·p + a·x with p = prev[k] and x = v[k], or x = p when v[k] is
// missing.
NORV_CLONES("avx2")
void ema_step(double* __restrict out, const double* __restrict prev, const double* __restrict v,
              arma::uword n, double a, double keep) {
  for (arma::uword k = 0; k < n; ++k) {
    const double p = prev[k];
    const double x = v[k];
    const double xs = (x != x) ? p : x;
    const double old_part = keep * p;
    const double new_part = a * xs;
    out[k] = old_part + new_part;
  }
}

}  // namespace

void lookback_pool_transposed(const arma::mat& block_t, int32_t lookback_size,
                              bool aggregate_mean, bool weighting_linear,
                              const std::vector<int32_t>& segment_ids, arma::mat& out_t) {
  const arma::uword n_cols = block_t.n_rows, n_rows = block_t.n_cols;
  if (n_rows == 0 || n_cols == 0) return;
  const arma::uword window = lookback_size > 0 ? static_cast<arma::uword>(lookback_size) : 1;
  const bool by_segment = uses_segment_ids(segment_ids, n_rows);
  const double* in = block_t.memptr();
  double* out = out_t.memptr();
  WorkMeter meter;

  // First row of each row's window, and the longest window (the largest
  // linear weight).
  std::vector<arma::uword> start(n_rows);
  arma::uword segment_start = 0, longest = 0;
  for (arma::uword i = 0; i < n_rows; ++i) {
    if (by_segment && i > 0 && segment_ids[i] != segment_ids[i - 1]) segment_start = i;
    start[i] = std::max(i + 1 > window ? i + 1 - window : 0, segment_start);
    longest = std::max(longest, i - start[i] + 1);
  }
  const bool try_running = longest >= min_running_window;
  const double weight_limit = weighting_linear ? static_cast<double>(longest) : 1.0;
  const double weight_total =
      weighting_linear ? static_cast<double>(longest) * static_cast<double>(longest + 1) / 2 : 0;
  const bool weights_exact = weight_total < exact_limit;

  double magnitude[column_slice];
  int64_t whole[column_slice];
  RunningSums<vec4> wide[column_slice / 4];
  RunningSums<double> narrow[4];
  for (arma::uword k0 = 0; k0 < n_cols; k0 += column_slice) {
    const arma::uword width = std::min(column_slice, n_cols - k0);
    if (try_running) scan_whole_columns(in + k0, n_cols, n_rows, width, magnitude, whole);
    const auto exact = [&](arma::uword k) {
      return try_running && weights_exact && whole[k] != 0 &&
             magnitude[k] * weight_limit < exact_limit;
    };
    // Runs of neighbouring columns that take the same route.
    for (arma::uword k1 = 0; k1 < width;) {
      const bool running = exact(k1);
      arma::uword k2 = k1 + 1;
      while (k2 < width && exact(k2) == running) ++k2;
      const double* first_column = in + k0 + k1;
      double* out_column = out + k0 + k1;
      if (running) {
        pool_running(out_column, first_column, n_cols, n_rows, k2 - k1, start.data(),
                     aggregate_mean, weighting_linear, wide, narrow);
        meter.add(n_rows * (k2 - k1));
      } else {
        for (arma::uword i = 0; i < n_rows; ++i) {
          const double* first = first_column + start[i] * n_cols;
          double* row = out_column + i * n_cols;
          meter.add((i - start[i] + 1) * (k2 - k1));
          pool_window_by(row, first, n_cols, i - start[i] + 1, k2 - k1, aggregate_mean,
                         weighting_linear);
        }
      }
      k1 = k2;
    }
  }
}

void ema_smooth_transposed(const arma::mat& block_t, const std::vector<int32_t>& segment_ids,
                           double alpha, arma::mat& out_t) {
  const arma::uword n_cols = block_t.n_rows, n_rows = block_t.n_cols;
  if (n_rows == 0 || n_cols == 0) return;
  // NaN fails the first test and so acts as 1.
  const double a = alpha < 1.0 ? std::max(alpha, 1e-6) : 1.0;
  const double keep = 1.0 - a;
  const bool by_segment = uses_segment_ids(segment_ids, n_rows);
  const double* in = block_t.memptr();
  double* out = out_t.memptr();

  std::memcpy(out, in, n_cols * sizeof(double));
  WorkMeter meter;
  for (arma::uword i = 1; i < n_rows; ++i) {
    meter.add(n_cols);
    const double* row = in + i * n_cols;
    double* smoothed = out + i * n_cols;
    if (by_segment && segment_ids[i] != segment_ids[i - 1])
      std::memcpy(smoothed, row, n_cols * sizeof(double));
    else
      ema_step(smoothed, smoothed - n_cols, row, n_cols, a, keep);
  }
}

}  // namespace norv::door
