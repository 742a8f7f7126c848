// The dense path's sums of one relabelling over a block of dimensions, as a
// template over the vector of lanes. Included by permutation.cpp (two lanes,
// the baseline instruction set) and permutation_wide.cpp (four lanes, built
// for AVX2 without FMA); everything here has internal linkage, so the two
// builds never mix.
#pragma once

#include <cstdint>

namespace norv::permutation {
namespace {

typedef double Pair __attribute__((vector_size(16)));
typedef double Quad __attribute__((vector_size(32)));

template <typename Vec>
constexpr int kLanes = sizeof(Vec) / sizeof(double);

// Each lane is computed as its own double, with the same operations in the
// same order, so vectorising changes no bit.
template <typename Vec>
inline __attribute__((always_inline)) Vec load(const double* p) {
  Vec x;
  __builtin_memcpy(&x, p, sizeof x);
  return x;
}
template <typename Vec>
inline __attribute__((always_inline)) void store(double* p, Vec x) {
  __builtin_memcpy(p, &x, sizeof x);
}

// Rows this far ahead in a gather are asked for before they are needed, so
// that past the caches many misses are under way at once (benchmark rows:
// permutation_test 395,000 and 3,950,000 units, 999 relabellings).
constexpr int64_t kAhead = 32;

// Asks for the V vectors of doubles at p (one or two cache lines).
template <typename Vec, int V>
inline __attribute__((always_inline)) void prefetch_row(const double* p) {
  __builtin_prefetch(p);
  if (V * kLanes<Vec> > 8) __builtin_prefetch(p + V * kLanes<Vec> - 1);
}

// Sum of the rows order[0 … n − 1] over a block of V vectors of columns, in
// two interleaved accumulators (even and odd positions) as Armadillo sums;
// with ranks, the same rows' sum of ranks (ranks[row * stride …]) in the
// same pass.
template <typename Vec, int V, bool WithRanks>
__attribute__((always_inline)) inline void pair_sums(const double* base, const double* ranks,
                                                     int64_t stride, const int64_t* order,
                                                     int64_t n, Vec* total, Vec* rank_total) {
  Vec even[V], odd[V], rank_even[V], rank_odd[V];
  for (int q = 0; q < V; ++q) even[q] = odd[q] = rank_even[q] = rank_odd[q] = Vec{};
  int64_t j = 1;
  for (; j < n; j += 2) {
    if (j + kAhead < n) {
      prefetch_row<Vec, V>(base + order[j - 1 + kAhead] * stride);
      prefetch_row<Vec, V>(base + order[j + kAhead] * stride);
      if (WithRanks) {
        prefetch_row<Vec, V>(ranks + order[j - 1 + kAhead] * stride);
        prefetch_row<Vec, V>(ranks + order[j + kAhead] * stride);
      }
    }
    const int64_t a = order[j - 1] * stride, b = order[j] * stride;
    for (int q = 0; q < V; ++q) {
      even[q] += load<Vec>(base + a + kLanes<Vec> * q);
      odd[q] += load<Vec>(base + b + kLanes<Vec> * q);
      if (WithRanks) {
        rank_even[q] += load<Vec>(ranks + a + kLanes<Vec> * q);
        rank_odd[q] += load<Vec>(ranks + b + kLanes<Vec> * q);
      }
    }
  }
  if (j - 1 < n) {
    const int64_t a = order[j - 1] * stride;
    for (int q = 0; q < V; ++q) {
      even[q] += load<Vec>(base + a + kLanes<Vec> * q);
      if (WithRanks) rank_even[q] += load<Vec>(ranks + a + kLanes<Vec> * q);
    }
  }
  for (int q = 0; q < V; ++q) {
    total[q] = even[q] + odd[q];
    if (WithRanks) rank_total[q] = rank_even[q] + rank_odd[q];
  }
}

// Armadillo's two-pass variance of the same rows around their mean.
template <typename Vec, int V>
__attribute__((always_inline)) inline void pair_variances(const double* base, int64_t stride, const int64_t* order, int64_t n,
                    const Vec* mean, double* target) {
  Vec sq[V], lin[V];
  for (int q = 0; q < V; ++q) sq[q] = Vec{}, lin[q] = Vec{};
  int64_t i = 0, k = 1;
  for (; k < n; i += 2, k += 2) {
    if (k + kAhead < n) {
      prefetch_row<Vec, V>(base + order[i + kAhead] * stride);
      prefetch_row<Vec, V>(base + order[k + kAhead] * stride);
    }
    const double* a = base + order[i] * stride;
    const double* b = base + order[k] * stride;
    for (int q = 0; q < V; ++q) {
      const Vec ti = mean[q] - load<Vec>(a + kLanes<Vec> * q);
      const Vec tk = mean[q] - load<Vec>(b + kLanes<Vec> * q);
      sq[q] += ti * ti + tk * tk;
      lin[q] += ti + tk;
    }
  }
  if (i < n) {
    const double* a = base + order[i] * stride;
    for (int q = 0; q < V; ++q) {
      const Vec ti = mean[q] - load<Vec>(a + kLanes<Vec> * q);
      sq[q] += ti * ti;
      lin[q] += ti;
    }
  }
  const double count = static_cast<double>(n), norm = static_cast<double>(n - 1);
  for (int q = 0; q < V; ++q) store(target + kLanes<Vec> * q, (sq[q] - lin[q] * lin[q] / count) / norm);
}

// One relabelling over a block of V vectors of dimensions (a column offset into rows
// of `stride` doubles): the same sums as Armadillo's mean and variance of
// each gathered column, in the same order per dimension, so the results are
// identical. Writes 5 rows of `out_stride` doubles at `out`: mean 1, mean 2,
// variance 1, variance 2, rank sum 1.
template <typename Vec, int V>
void block_sums(const double* values, const double* ranks, int64_t stride, const int64_t* order,
                int64_t n1, int64_t n2, bool parametric, double* out, int64_t out_stride) {
  Vec mean1[V], mean2[V], rank1[V];
  // Group 1's rank sum with its values, in the same rows (each unit's values
  // and ranks share a row): multiples of 0.5 far below 2^52, exact in any order.
  pair_sums<Vec, V, true>(values, ranks, stride, order, n1, mean1, rank1);
  pair_sums<Vec, V, false>(values, nullptr, stride, order + n1, n2, mean2, nullptr);
  const double c1 = static_cast<double>(n1), c2 = static_cast<double>(n2);
  for (int q = 0; q < V; ++q) {
    mean1[q] /= c1;
    mean2[q] /= c2;
    store(out + kLanes<Vec> * q, mean1[q]);
    store(out + out_stride + kLanes<Vec> * q, mean2[q]);
    store(out + 4 * out_stride + kLanes<Vec> * q, rank1[q]);
  }
  if (!parametric) return;
  pair_variances<Vec, V>(values, stride, order, n1, mean1, out + 2 * out_stride);
  pair_variances<Vec, V>(values, stride, order + n1, n2, mean2, out + 3 * out_stride);
}

}  // namespace

using BlockSums = void (*)(const double*, const double*, int64_t, const int64_t*, int64_t,
                           int64_t, bool, double*, int64_t);

// The four-lane build, where the processor has AVX2 (nullptr elsewhere):
// block_sums over `vectors` (1 … 4) vectors of four dimensions.
BlockSums wide_block_sums(int vectors);

}  // namespace norv::permutation
