#include <algorithm>
#include <cstring>
#include <limits>

#include "door/door.hpp"

// The inner loops run across the columns of one row, which are contiguous in
// the transposed layout. Where the CPU has AVX2 they are built a second time
// for it and picked at load time. Neither variant may fuse a product into
// the following sum: the results must be the plain multiply-then-add.
#if defined(__x86_64__) && defined(__GNUC__) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define NORV_DOOR_KERNEL __attribute__((target_clones("avx2", "default")))
#endif
#endif
#ifndef NORV_DOOR_KERNEL
#define NORV_DOOR_KERNEL
#endif

namespace norv::door {

namespace {

// Columns are pooled in slices this wide so that a window's rows of the
// slice stay in cache while every row of the block is visited.
constexpr arma::uword column_slice = 512;

bool uses_segment_ids(const std::vector<int32_t>& ids, arma::uword n_rows) {
  return !ids.empty() && ids.size() >= n_rows;
}

// acc[k] += v[k]·w for the non-missing v[k]. A missing value adds 0·w =
// +0.0 (w is a positive whole number), which is the same as skipping it: an
// accumulator that starts at +0.0 never becomes -0.0, and x + (+0.0) == x for
// every other x. The value is selected before the multiply so that the loop
// has no branch and vectorises.
NORV_DOOR_KERNEL
void add_weighted(double* __restrict acc, const double* __restrict v, arma::uword n, double w) {
  for (arma::uword k = 0; k < n; ++k) {
    const double x = v[k];
    const double present = (x != x) ? 0.0 : x;
    acc[k] += present * w;
  }
}

// As add_weighted, also adding w to total[k] for every non-missing value.
NORV_DOOR_KERNEL
void add_weighted_counted(double* __restrict acc, double* __restrict total,
                          const double* __restrict v, arma::uword n, double w) {
  for (arma::uword k = 0; k < n; ++k) {
    const double x = v[k];
    const double present = (x != x) ? 0.0 : x;
    const double weight = (x != x) ? 0.0 : w;
    acc[k] += present * w;
    total[k] += weight;
  }
}

NORV_DOOR_KERNEL
void divide_by_total(double* __restrict acc, const double* __restrict total, arma::uword n) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Totals are >= 0 and never NaN. Selecting the numerator rather than the
  // quotient keeps the loop free of branches (NaN / 0 is NaN).
  for (arma::uword k = 0; k < n; ++k) {
    const double t = total[k];
    const double numerator = (t != 0.0) ? acc[k] : nan;
    acc[k] = numerator / t;
  }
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
  arma::vec totals(aggregate_mean ? std::min(n_cols, column_slice) : 0, arma::fill::none);

  for (arma::uword k0 = 0; k0 < n_cols; k0 += column_slice) {
    const arma::uword width = std::min(column_slice, n_cols - k0);
    arma::uword segment_start = 0;
    for (arma::uword i = 0; i < n_rows; ++i) {
      if (by_segment && i > 0 && segment_ids[i] != segment_ids[i - 1]) segment_start = i;
      const arma::uword start = std::max(i + 1 > window ? i + 1 - window : 0, segment_start);
      double* acc = out + i * n_cols + k0;
      std::fill(acc, acc + width, 0.0);
      if (aggregate_mean) std::fill(totals.begin(), totals.begin() + width, 0.0);
      for (arma::uword j = start; j <= i; ++j) {
        const double w = weighting_linear ? static_cast<double>(j - start + 1) : 1.0;
        const double* row = in + j * n_cols + k0;
        if (aggregate_mean)
          add_weighted_counted(acc, totals.memptr(), row, width, w);
        else
          add_weighted(acc, row, width, w);
      }
      if (aggregate_mean) divide_by_total(acc, totals.memptr(), width);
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
  for (arma::uword i = 1; i < n_rows; ++i) {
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
