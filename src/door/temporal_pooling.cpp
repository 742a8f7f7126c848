#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "door/door.hpp"
#include "common/interrupt.hpp"

// The inner loops run across the columns of one row, which are contiguous in
// the transposed layout. Where the CPU has AVX2 they are built a second time
// for it and picked at load time. That build is deliberately not given FMA:
// a product fused into the following sum would change the results, which
// must be the plain multiply-then-add.
// Building with -DNORV_DOOR_KERNEL= keeps only the baseline build (to test it
// on a machine that has AVX2).
#ifndef NORV_DOOR_KERNEL
#if defined(__x86_64__) && defined(__GNUC__) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define NORV_DOOR_KERNEL __attribute__((target_clones("avx2", "default")))
#endif
#endif
#endif
#ifndef NORV_DOOR_KERNEL
#define NORV_DOOR_KERNEL
#endif

namespace norv::door {

namespace {

// Wide blocks are pooled in slices of columns this wide so that a window's
// rows of the slice stay in cache while every row of the block is visited.
constexpr arma::uword column_slice = 512;

bool uses_segment_ids(const std::vector<int32_t>& ids, arma::uword n_rows) {
  return !ids.empty() && ids.size() >= n_rows;
}

// Four doubles as one value (GNU vector extension): the compiler maps it to
// one AVX2 register or two SSE2 registers, so the column blocks below
// vectorise in either build of the kernels. These values never cross a real
// call (every helper is inlined), so the calling-convention note is moot.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef double vec4 __attribute__((vector_size(32)));
typedef int64_t mask4 __attribute__((vector_size(32)));

// The helpers must be inlined into each build of the kernels: a call would
// run the helper's baseline build instead.
#define NORV_DOOR_INLINE inline __attribute__((always_inline))

NORV_DOOR_INLINE vec4 load4(const double* p) {
  vec4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Pools the first 4·V columns of one window into out. A missing value adds
// 0·w = +0.0 (w is a positive whole number), which is the same as skipping
// it: a sum that starts at +0.0 never becomes -0.0, and x + (+0.0) == x for
// every other x. The V sums stay in registers over the whole window.
template <int V, bool Mean, bool Linear>
NORV_DOOR_INLINE void pool_columns(double* __restrict out, const double* __restrict in,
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
NORV_DOOR_INLINE void pool_column(double* out, const double* in, arma::uword stride,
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
NORV_DOOR_INLINE void pool_window(double* out, const double* in, arma::uword stride,
                                  arma::uword rows, arma::uword n) {
  arma::uword k = 0;
  for (; k + 16 <= n; k += 16) pool_columns<4, Mean, Linear>(out + k, in + k, stride, rows);
  for (; k + 4 <= n; k += 4) pool_columns<1, Mean, Linear>(out + k, in + k, stride, rows);
  for (; k < n; ++k) pool_column<Mean>(out + k, in + k, stride, rows, Linear);
}

NORV_DOOR_KERNEL
void pool_window_sum(double* out, const double* in, arma::uword stride, arma::uword rows,
                     arma::uword n, bool linear) {
  if (linear)
    pool_window<false, true>(out, in, stride, rows, n);
  else
    pool_window<false, false>(out, in, stride, rows, n);
}

NORV_DOOR_KERNEL
void pool_window_mean(double* out, const double* in, arma::uword stride, arma::uword rows,
                      arma::uword n, bool linear) {
  if (linear)
    pool_window<true, true>(out, in, stride, rows, n);
  else
    pool_window<true, false>(out, in, stride, rows, n);
}

// out[k] = keep·p + a·x with p = prev[k] and x = v[k], or x = p when v[k] is
// missing.
NORV_DOOR_KERNEL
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

  for (arma::uword k0 = 0; k0 < n_cols; k0 += column_slice) {
    const arma::uword width = std::min(column_slice, n_cols - k0);
    arma::uword segment_start = 0;
    for (arma::uword i = 0; i < n_rows; ++i) {
      if (by_segment && i > 0 && segment_ids[i] != segment_ids[i - 1]) segment_start = i;
      const arma::uword start = std::max(i + 1 > window ? i + 1 - window : 0, segment_start);
      meter.add((i - start + 1) * width);
      const double* first = in + start * n_cols + k0;
      double* row = out + i * n_cols + k0;
      if (aggregate_mean)
        pool_window_mean(row, first, n_cols, i - start + 1, width, weighting_linear);
      else
        pool_window_sum(row, first, n_cols, i - start + 1, width, weighting_linear);
    }
  }
}

arma::mat lookback_pool(const arma::mat& block, int32_t lookback_size, bool aggregate_mean,
                        bool weighting_linear, const std::vector<int32_t>& segment_ids) {
  const arma::mat block_t = block.t();
  arma::mat out_t(block_t.n_rows, block_t.n_cols, arma::fill::zeros);
  lookback_pool_transposed(block_t, lookback_size, aggregate_mean, weighting_linear, segment_ids,
                           out_t);
  return out_t.t();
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

arma::mat ema_smooth(const arma::mat& block, const std::vector<int32_t>& segment_ids,
                     double alpha) {
  const arma::mat block_t = block.t();
  arma::mat out_t(block_t.n_rows, block_t.n_cols, arma::fill::zeros);
  ema_smooth_transposed(block_t, segment_ids, alpha, out_t);
  return out_t.t();
}

}  // namespace norv::door
