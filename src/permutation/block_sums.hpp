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

// Sum of the rows order[begin …] over a block of V vectors of columns, in two
// interleaved accumulators (even and odd positions) as Armadillo sums.
template <typename Vec, int V>
__attribute__((always_inline)) inline void pair_sums(const double* base, int64_t stride, const int64_t* order, int64_t n,
               Vec* total) {
  Vec even[V], odd[V];
  for (int q = 0; q < V; ++q) even[q] = Vec{}, odd[q] = Vec{};
  int64_t j = 1;
  for (; j < n; j += 2) {
    const double* a = base + order[j - 1] * stride;
    const double* b = base + order[j] * stride;
    for (int q = 0; q < V; ++q) {
      even[q] += load<Vec>(a + kLanes<Vec> * q);
      odd[q] += load<Vec>(b + kLanes<Vec> * q);
    }
  }
  if (j - 1 < n) {
    const double* a = base + order[j - 1] * stride;
    for (int q = 0; q < V; ++q) even[q] += load<Vec>(a + kLanes<Vec> * q);
  }
  for (int q = 0; q < V; ++q) total[q] = even[q] + odd[q];
}

// Armadillo's two-pass variance of the same rows around their mean.
template <typename Vec, int V>
__attribute__((always_inline)) inline void pair_variances(const double* base, int64_t stride, const int64_t* order, int64_t n,
                    const Vec* mean, double* target) {
  Vec sq[V], lin[V];
  for (int q = 0; q < V; ++q) sq[q] = Vec{}, lin[q] = Vec{};
  int64_t i = 0, k = 1;
  for (; k < n; i += 2, k += 2) {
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
// identical. Writes 5 rows of `stride` doubles at `out`: mean 1, mean 2,
// variance 1, variance 2, rank sum 1.
template <typename Vec, int V>
void block_sums(const double* values, const double* ranks, int64_t stride, const int64_t* order,
                int64_t n1, int64_t n2, bool parametric, double* out) {
  Vec mean1[V], mean2[V], rank1[V];
  pair_sums<Vec, V>(values, stride, order, n1, mean1);
  pair_sums<Vec, V>(values, stride, order + n1, n2, mean2);
  // Group 1's rank sum: multiples of 0.5 far below 2^52, exact in any order.
  pair_sums<Vec, V>(ranks, stride, order, n1, rank1);
  const double c1 = static_cast<double>(n1), c2 = static_cast<double>(n2);
  for (int q = 0; q < V; ++q) {
    mean1[q] /= c1;
    mean2[q] /= c2;
    store(out + kLanes<Vec> * q, mean1[q]);
    store(out + stride + kLanes<Vec> * q, mean2[q]);
    store(out + 4 * stride + kLanes<Vec> * q, rank1[q]);
  }
  if (!parametric) return;
  pair_variances<Vec, V>(values, stride, order, n1, mean1, out + 2 * stride);
  pair_variances<Vec, V>(values, stride, order + n1, n2, mean2, out + 3 * stride);
}

}  // namespace

using BlockSums = void (*)(const double*, const double*, int64_t, const int64_t*, int64_t,
                           int64_t, bool, double*);

// The four-lane build, where the processor has AVX2 (nullptr elsewhere):
// block_sums over `vectors` (1 … 4) vectors of four dimensions.
BlockSums wide_block_sums(int vectors);

}  // namespace norv::permutation
