// The statistics a relabelling recomputes: Welch t and rank-sum U on fixed
// axes, on the refitted group axis, and the whole-network pseudo-F with the
// per-connection t.
#include "inference/inference.hpp"
#include "inference/rank_sum.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/simd.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__) && !defined(NORV_NO_CLONES)
#include <immintrin.h>
#endif

namespace norv::inference {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

int64_t padded(int64_t n) { return (n + 3) / 4 * 4; }

// Rows copied into rows of `stride` doubles, the padding zero.
aligned_vector<double> padded_rows(const double* rows, int64_t n, int64_t cols, int64_t stride) {
  aligned_vector<double> out(static_cast<size_t>(n * stride), 0.0);
  for (int64_t i = 0; i < n; ++i)
    std::copy(rows + i * cols, rows + (i + 1) * cols, out.begin() + i * stride);
  return out;
}

// Welch t of two groups from their sizes, means and sums of squared
// deviations; NaN unless both have two units and some spread.
double welch(double n0, double n1, double mean0, double mean1, double ss0, double ss1) {
  if (n0 < 2 || n1 < 2) return kNaN;
  const double se2 = std::max(ss0, 0.0) / ((n0 - 1) * n0) + std::max(ss1, 0.0) / ((n1 - 1) * n1);
  if (!(se2 > 0)) return kNaN;
  return (mean0 - mean1) / std::sqrt(se2);
}

// A group's sum of squared deviations, squares − sum · mean, taken as zero
// within the rounding of that difference (a group whose units all hold one
// value has no spread, however its sums rounded).
double spread(double squares, double sum_times_mean) {
  const double ss = squares - sum_times_mean;
  return ss > 16 * std::numeric_limits<double>::epsilon() * squares ? ss : 0.0;
}

// Mid-ranks (1-based) of values, ties sharing the mean of their positions.
void mid_ranks(const double* values, int64_t n, double* ranks) {
  std::vector<int64_t> order(static_cast<size_t>(n));
  std::iota(order.begin(), order.end(), int64_t(0));
  std::sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return values[a] < values[b]; });
  for (int64_t k = 0; k < n;) {
    int64_t e = k;
    while (e + 1 < n && values[order[e + 1]] == values[order[k]]) ++e;
    const double rank = static_cast<double>(k + e) * 0.5 + 1.0;
    for (int64_t q = k; q <= e; ++q) ranks[order[q]] = rank;
    k = e + 1;
  }
}

// sums[0 … stride) += row, four lanes at a time (stride a multiple of 4).
NORV_INLINE void add_row(double* sums, const double* row, int64_t stride) {
  for (int64_t c = 0; c < stride; c += 4) {
    vec4 s = load4(sums + c);
    s += load4(row + c);
    std::memcpy(sums + c, &s, sizeof s);
  }
}

NORV_INLINE void add_row_and_squares(double* sums, double* squares, const double* row,
                                     int64_t stride) {
  for (int64_t c = 0; c < stride; c += 4) {
    const vec4 x = load4(row + c);
    vec4 s = load4(sums + c), q = load4(squares + c);
    s += x;
    q += x * x;
    std::memcpy(sums + c, &s, sizeof s);
    std::memcpy(squares + c, &q, sizeof q);
  }
}

NORV_INLINE double dot(const double* a, const double* b, int64_t stride) {
  vec4 s = {0.0, 0.0, 0.0, 0.0};
  for (int64_t c = 0; c < stride; c += 4) s += load4(a + c) * load4(b + c);
  return (s[0] + s[1]) + (s[2] + s[3]);
}

// For each mask of eight labels (bit j set: label j is 0) the places of its
// set bits in order, and how many there are.
struct ByteMaskPlaces {
  uint32_t at[256][8];
  uint8_t count[256];
};

constexpr ByteMaskPlaces byte_mask_places() {
  ByteMaskPlaces t{};
  for (int m = 0; m < 256; ++m) {
    int k = 0;
    for (int j = 0; j < 8; ++j)
      if (m >> j & 1) t.at[m][k++] = static_cast<uint32_t>(j);
    t.count[m] = static_cast<uint8_t>(k);
  }
  return t;
}

constexpr ByteMaskPlaces kPlaces = byte_mask_places();

// Bit j set where labels[j] is 0, of sixteen labels (any byte values).
NORV_INLINE unsigned zero_labels(const uint8_t* labels) {
#if defined(__SSE2__)
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(labels));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_setzero_si128())));
#else
  unsigned mask = 0;
  for (int j = 0; j < 16; ++j) mask |= static_cast<unsigned>(labels[j] == 0) << j;
  return mask;
#endif
}

typedef uint32_t units8 __attribute__((vector_size(32)));

// out[0 … 8) = first + places[0 … 8).
NORV_INLINE void put_units(uint32_t* out, const uint32_t* places, uint32_t first) {
  units8 u;
  std::memcpy(&u, places, sizeof u);
  u += first;
  std::memcpy(out, &u, sizeof u);
}

// The units of group 0, listed without a branch on the labels (random
// labels would mispredict every other one), sixteen labels at a time: the
// places of each eight's zero labels come from a table, and all eight are
// written (the list's room beyond its count holds no unit, and the writes
// end before the n-th entry).
NORV_CLONES("avx2")
int64_t group0_units(const uint8_t* labels, int64_t n, uint32_t* units) {
  int64_t count = 0, i = 0;
  for (; i + 16 <= n; i += 16) {
    const unsigned m = zero_labels(labels + i), low = m & 255u, high = m >> 8;
    put_units(units + count, kPlaces.at[low], static_cast<uint32_t>(i));
    count += kPlaces.count[low];
    put_units(units + count, kPlaces.at[high], static_cast<uint32_t>(i + 8));
    count += kPlaces.count[high];
  }
  for (; i < n; ++i) {
    units[count] = static_cast<uint32_t>(i);
    count += labels[i] == 0;
  }
  return count;
}

// Both lists from unit i on, one label at a time (the units past the last
// sixteen); count: group 0's units before i.
NORV_INLINE int64_t list_rest(const uint8_t* labels, int64_t i, int64_t n, int64_t count,
                              uint32_t* units0, uint32_t* units1) {
  for (; i < n; ++i) {
    const bool in0 = labels[i] == 0;
    units0[count] = static_cast<uint32_t>(i);
    units1[i - count] = static_cast<uint32_t>(i);
    count += in0;
  }
  return count;
}

// The same, with group 1's units listed too.
NORV_CLONES("avx2")
int64_t both_groups_units_listed(const uint8_t* labels, int64_t n, uint32_t* units0,
                                 uint32_t* units1) {
  int64_t count = 0, i = 0;
  for (; i + 16 <= n; i += 16) {
    const unsigned m = zero_labels(labels + i), low = m & 255u, high = m >> 8;
    put_units(units0 + count, kPlaces.at[low], static_cast<uint32_t>(i));
    put_units(units1 + (i - count), kPlaces.at[low ^ 255u], static_cast<uint32_t>(i));
    count += kPlaces.count[low];
    put_units(units0 + count, kPlaces.at[high], static_cast<uint32_t>(i + 8));
    put_units(units1 + (i + 8 - count), kPlaces.at[high ^ 255u], static_cast<uint32_t>(i + 8));
    count += kPlaces.count[high];
  }
  return list_rest(labels, i, n, count, units0, units1);
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(NORV_NO_CLONES)
#define NORV_COMPRESSED_LISTS 1
// both_groups_units_listed by AVX-512's compress: sixteen units written to
// each list at once (the lists' room beyond their counts holds no unit, and
// the writes end before the n-th entry).
__attribute__((target("avx512f,avx512bw,avx512vl,popcnt")))
int64_t both_groups_units_compressed(const uint8_t* labels, int64_t n, uint32_t* units0,
                                     uint32_t* units1) {
  int64_t count = 0, i = 0;
  const __m512i sixteen = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  for (; i + 16 <= n; i += 16) {
    const __mmask16 m = _mm_cmpeq_epi8_mask(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(labels + i)), _mm_setzero_si128());
    const __m512i units = _mm512_add_epi32(sixteen, _mm512_set1_epi32(static_cast<int>(i)));
    _mm512_storeu_si512(units0 + count, _mm512_maskz_compress_epi32(m, units));
    _mm512_storeu_si512(units1 + (i - count), _mm512_maskz_compress_epi32(_knot_mask16(m), units));
    count += __builtin_popcount(m);
  }
  return list_rest(labels, i, n, count, units0, units1);
}
#endif

int64_t both_groups_units(const uint8_t* labels, int64_t n, uint32_t* units0, uint32_t* units1) {
#if defined(NORV_COMPRESSED_LISTS)
  static const bool compressed =
      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
  if (compressed) return both_groups_units_compressed(labels, n, units0, units1);
#endif
  return both_groups_units_listed(labels, n, units0, units1);
}

// The sums of the listed rows; the clones keep the bits.
NORV_CLONES("avx2")
void listed_sums(const double* rows, const uint32_t* units, int64_t count, int64_t stride,
                 double* sums) {
  std::fill(sums, sums + stride, 0.0);
  int64_t k = 0;
  // Four rows added together before they reach the sums: a quarter of the
  // round trips through memory that one row at a time would take.
  for (; k + 4 <= count; k += 4) {
    const double* a = rows + units[k] * stride;
    const double* b = rows + units[k + 1] * stride;
    const double* c4 = rows + units[k + 2] * stride;
    const double* d = rows + units[k + 3] * stride;
    for (int64_t c = 0; c < stride; c += 4) {
      vec4 s = load4(sums + c);
      s += (load4(a + c) + load4(b + c)) + (load4(c4 + c) + load4(d + c));
      std::memcpy(sums + c, &s, sizeof s);
    }
  }
  for (; k < count; ++k) add_row(sums, rows + units[k] * stride, stride);
}

// Eight doubles as one value: one AVX-512 register in the clone built for
// it, two AVX or four SSE2 registers elsewhere; lane by lane the same
// operations, so the same bits in every build.
typedef double vec8 __attribute__((vector_size(64)));
typedef int64_t mask8 __attribute__((vector_size(64)));

NORV_INLINE vec8 load8(const double* p) {
  vec8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// sums += (a + b) + (c + d), as listed_sums adds four rows (each column on
// its own, so eight columns to a vector give the bits of four).
NORV_INLINE void add_four(double* sums, const double* a, const double* b, const double* c,
                          const double* d, int64_t stride) {
  int64_t col = 0;
  for (; col + 8 <= stride; col += 8) {
    vec8 s = load8(sums + col);
    s += (load8(a + col) + load8(b + col)) + (load8(c + col) + load8(d + col));
    std::memcpy(sums + col, &s, sizeof s);
  }
  if (col < stride) {
    vec4 s = load4(sums + col);
    s += (load4(a + col) + load4(b + col)) + (load4(c + col) + load4(d + col));
    std::memcpy(sums + col, &s, sizeof s);
  }
}

constexpr int64_t kMaxBatch = RefitAxis::kBatch;

// The quads of one list whose last unit comes before `end`, from *next on,
// added into sums as listed_sums adds them. With C four-column chunks to a
// row (C > 0, the stride 4C) the sums stay in registers meanwhile; C = 0:
// any stride, through memory.
template <int C>
NORV_INLINE void add_quads(const double* rows, int64_t stride, const uint32_t* u, int64_t count,
                           int64_t end, int64_t* next, double* sums) {
  int64_t j = *next;
  if constexpr (C == 0) {
    for (; j + 4 <= count && u[j + 3] < end; j += 4)
      add_four(sums, rows + u[j] * stride, rows + u[j + 1] * stride, rows + u[j + 2] * stride,
               rows + u[j + 3] * stride, stride);
  } else {
    if (!(j + 4 <= count && u[j + 3] < end)) return;
    constexpr int64_t S = 4 * C;
    constexpr int H = C / 2;  // eight columns to a vector, four in the last if C is odd
    vec8 held[H > 0 ? H : 1];
#pragma GCC unroll 8
    for (int c = 0; c < H; ++c) held[c] = load8(sums + 8 * c);
    vec4 last = C % 2 ? load4(sums + 8 * H) : vec4{0.0, 0.0, 0.0, 0.0};
    for (; j + 4 <= count && u[j + 3] < end; j += 4) {
      const double* a = rows + u[j] * S;
      const double* b = rows + u[j + 1] * S;
      const double* c4 = rows + u[j + 2] * S;
      const double* d = rows + u[j + 3] * S;
#pragma GCC unroll 8
      for (int c = 0; c < H; ++c)
        held[c] += (load8(a + 8 * c) + load8(b + 8 * c)) + (load8(c4 + 8 * c) + load8(d + 8 * c));
      if (C % 2)
        last += (load4(a + 8 * H) + load4(b + 8 * H)) + (load4(c4 + 8 * H) + load4(d + 8 * H));
    }
#pragma GCC unroll 8
    for (int c = 0; c < H; ++c) std::memcpy(sums + 8 * c, &held[c], sizeof(vec8));
    if (C % 2) std::memcpy(sums + 8 * H, &last, sizeof last);
  }
  *next = j;
}

template <int C>
NORV_INLINE void listed_sums_body(const double* rows, int64_t n, int64_t stride,
                                  const uint32_t* const* units, const int64_t* counts, int64_t m,
                                  double* const* sums) {
  // The rows of a block take 24 KiB (64 rows at 45 connections): within the
  // first-level cache, and as few blocks as that allows, since each list's
  // quads in a block end on a branch it mispredicts.
  const int64_t block = std::max<int64_t>(16, 24576 / (8 * stride));
  int64_t next[kMaxBatch];
  for (int64_t k = 0; k < m; ++k) {
    std::fill(sums[k], sums[k] + stride, 0.0);
    next[k] = 0;
  }
  for (int64_t end = std::min(block, n);; end = std::min(end + block, n)) {
    for (int64_t k = 0; k < m; ++k)
      add_quads<C>(rows, stride, units[k], counts[k], end, next + k, sums[k]);
    if (end == n) break;
  }
  for (int64_t k = 0; k < m; ++k)
    for (int64_t j = next[k]; j < counts[k]; ++j)
      add_row(sums[k], rows + units[k][j] * stride, stride);
}

// listed_sums of m ≤ kMaxBatch lists of units (each ascending) at once:
// every sum formed as listed_sums forms it, the same quads of rows in the
// same order. The rows go by in blocks that stay in the first-level cache
// while each list takes its quads that end in the block, so a row comes
// from farther out once for all m lists rather than once for each; up to
// 64 columns, a list's sums stay in registers meanwhile. Measured no faster
// at 1,000 × 45 (kernel best 15.8–15.9 µs either way): sixteen lists to a
// pass and two lists' quads taken in turns; prefetching the next block or
// the quads ahead was slower. A quad takes ~22 cycles of the 2.0 GHz clock
// with its rows in the first-level cache and ~33 from the second, against
// ~16 for its 24 additions.
NORV_CLONES("avx512f", "avx2")
void listed_sums_many(const double* rows, int64_t n, int64_t stride,
                      const uint32_t* const* units, const int64_t* counts, int64_t m,
                      double* const* sums) {
  switch (stride / 4) {
#define NORV_HELD(C) \
  case C: return listed_sums_body<C>(rows, n, stride, units, counts, m, sums);
    NORV_HELD(1) NORV_HELD(2) NORV_HELD(3) NORV_HELD(4) NORV_HELD(5) NORV_HELD(6) NORV_HELD(7)
    NORV_HELD(8) NORV_HELD(9) NORV_HELD(10) NORV_HELD(11) NORV_HELD(12) NORV_HELD(13)
    NORV_HELD(14) NORV_HELD(15) NORV_HELD(16)
#undef NORV_HELD
    default: return listed_sums_body<0>(rows, n, stride, units, counts, m, sums);
  }
}

// Each group's sums of the rows and of their squares, and its count.
NORV_CLONES("avx2")
void group_sums(const double* rows, const uint8_t* labels, int64_t n, int64_t stride,
                int64_t n_groups, double* sums, double* squares, int64_t* counts) {
  std::fill(sums, sums + n_groups * stride, 0.0);
  std::fill(squares, squares + n_groups * stride, 0.0);
  std::fill(counts, counts + n_groups, int64_t(0));
  for (int64_t i = 0; i < n; ++i) {
    const int64_t g = labels[i];
    ++counts[g];
    add_row_and_squares(sums + g * stride, squares + g * stride, rows + i * stride, stride);
  }
}

// Rows r … r + 3 · axis: four independent sums, each added pairwise at the end.
// Inlined, so it takes the instruction set of each clone that calls it.
__attribute__((always_inline)) inline vec4 project_four(const double* r, int64_t stride, const double* axis) {
  vec4 s0 = {0.0, 0.0, 0.0, 0.0}, s1 = s0, s2 = s0, s3 = s0;
  for (int64_t c = 0; c < stride; c += 4) {
    const vec4 a = load4(axis + c);
    s0 += load4(r + c) * a;
    s1 += load4(r + stride + c) * a;
    s2 += load4(r + 2 * stride + c) * a;
    s3 += load4(r + 3 * stride + c) * a;
  }
  return vec4{(s0[0] + s0[1]) + (s0[2] + s0[3]), (s1[0] + s1[1]) + (s1[2] + s1[3]),
              (s2[0] + s2[1]) + (s2[2] + s2[3]), (s3[0] + s3[1]) + (s3[2] + s3[3])};
}

// rows · axis for every row, four rows at a time (four independent sums).
NORV_CLONES("avx2")
void project_rows(const double* rows, int64_t n, int64_t stride, const double* axis,
                  double* out) {
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const vec4 raw = project_four(rows + i * stride, stride, axis);
    std::memcpy(out + i, &raw, sizeof raw);
  }
  for (; i < n; ++i) out[i] = dot(rows + i * stride, axis, stride);
}

// Buckets per score: few scores share one.
constexpr int64_t kBucketsPerScore = 2;


// One pass over the scores: their sum and sum of squares, overall and in
// group 0, and their range, in four interleaved lanes (four short chains of
// additions instead of one long one). Turns -0 into +0, as they compare equal.
struct Moments {
  double total, sum0, squares, squares0, low, high;
};

// The four lanes of moments(): lane l takes scores 4k + l, the scores past
// the last full four go to lane 0, and the lanes are added pairwise at the end.
struct MomentLanes {
  double total[4] = {0, 0, 0, 0}, sum0[4] = {0, 0, 0, 0};
  double squares[4] = {0, 0, 0, 0}, squares0[4] = {0, 0, 0, 0};
  double low[4], high[4];

  explicit MomentLanes(double first) {
    std::fill(low, low + 4, first);
    std::fill(high, high + 4, first);
  }
  void add(int l, double x, bool in0) {
    const double x2 = x * x;
    total[l] += x;
    squares[l] += x2;
    sum0[l] += in0 ? x : 0.0;
    squares0[l] += in0 ? x2 : 0.0;
    low[l] = std::min(low[l], x);
    high[l] = std::max(high[l], x);
  }
  Moments finish() const {
    auto add4 = [](const double* v) { return (v[0] + v[1]) + (v[2] + v[3]); };
    return {add4(total), add4(sum0), add4(squares), add4(squares0),
            std::min(std::min(low[0], low[1]), std::min(low[2], low[3])),
            std::max(std::max(high[0], high[1]), std::max(high[2], high[3]))};
  }
};

Moments moments(double* scores, const uint8_t* labels, int64_t n) {
  MomentLanes lanes(scores[0]);
  int64_t i = 0;
  for (; i + 4 <= n; i += 4)
    for (int l = 0; l < 4; ++l) {
      const double x = scores[i + l] + 0.0;
      scores[i + l] = x;
      lanes.add(l, x, labels[i + l] == 0);
    }
  for (; i < n; ++i) {
    const double x = scores[i] + 0.0;
    scores[i] = x;
    lanes.add(0, x, labels[i] == 0);
  }
  return lanes.finish();
}

// The projection of every row onto the axis and the moments of the scores,
// in one pass: the scores as project_rows writes them, the moments as
// moments() takes them from those scores (its lane l holds rows 4k + l, as
// the four rows projected together here), so the same bits of both.
NORV_CLONES("avx2")
Moments project_with_moments(const double* rows, int64_t n, int64_t stride, const double* axis,
                             const uint8_t* labels, double* out) {
  if (n < 4) {
    project_rows(rows, n, stride, axis, out);
    return moments(out, labels, n);
  }
  vec4 total = {0.0, 0.0, 0.0, 0.0}, sum0 = total, squares = total, squares0 = total;
  vec4 low, high;
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const vec4 raw = project_four(rows + i * stride, stride, axis);
    if (i == 0) low = high = vec4{raw[0], raw[0], raw[0], raw[0]};
    const vec4 x = raw + 0.0, x2 = x * x;
    std::memcpy(out + i, &x, sizeof x);
    const mask4 in0 = {labels[i] == 0 ? -1 : 0, labels[i + 1] == 0 ? -1 : 0,
                       labels[i + 2] == 0 ? -1 : 0, labels[i + 3] == 0 ? -1 : 0};
    total += x;
    squares += x2;
    sum0 += in0 ? x : vec4{0.0, 0.0, 0.0, 0.0};
    squares0 += in0 ? x2 : vec4{0.0, 0.0, 0.0, 0.0};
    // std::min(low, x) and std::max(high, x) lane by lane.
    low = x < low ? x : low;
    high = high < x ? x : high;
  }
  MomentLanes lanes(0.0);
  for (int l = 0; l < 4; ++l) {
    lanes.total[l] = total[l];
    lanes.sum0[l] = sum0[l];
    lanes.squares[l] = squares[l];
    lanes.squares0[l] = squares0[l];
    lanes.low[l] = low[l];
    lanes.high[l] = high[l];
  }
  for (; i < n; ++i) {
    const double x = dot(rows + i * stride, axis, stride) + 0.0;
    out[i] = x;
    lanes.add(0, x, labels[i] == 0);
  }
  return lanes.finish();
}

// The rows in blocks of eight units for project_axes_wide: per block, per
// lane l of four, per four columns j, the eight units' values of column
// 4j + l (the last block filled up with zero rows). A column then fills one
// vector, and each unit's sum in a lane of project_four takes that lane's
// columns in their order.
aligned_vector<double> unit_blocks(const double* rows, int64_t n, int64_t stride) {
  const int64_t chunks = stride / 4;
  aligned_vector<double> out(static_cast<size_t>((n + 7) / 8 * 8 * stride), 0.0);
  for (int64_t i = 0; i < n; ++i)
    for (int64_t c = 0; c < stride; ++c)
      out[(i / 8) * 8 * stride + ((c % 4) * chunks + c / 4) * 8 + i % 8] = rows[i * stride + c];
  return out;
}

// The n_axes ≤ 8 axes across for project_axes_wide, in the order of a block
// of unit_blocks: per lane l, per four columns j, the axes' values of column
// 4j + l, eight places to a column (those past n_axes zero).
void axes_across(const double* axes, int64_t n_axes, int64_t stride, double* across) {
  std::fill(across, across + 8 * stride, 0.0);
  for (int64_t k = 0; k < n_axes; ++k) {
    double* to = across + k;
    for (int64_t l = 0; l < 4; ++l)
      for (int64_t c = l; c < stride; c += 4, to += 8) *to = axes[k * stride + c];
  }
}

// The moments of two axes in the lanes of project_with_moments: the first
// axis's in the low half, the second's in the high half.
struct PairLanes {
  vec8 total, sum0, squares, squares0, low, high;
};

// Four scores (raw + 0.0) of each of two axes side by side, x, into the
// lanes as project_with_moments takes them; y: those of group 0, +0 for
// the others (so y · y is x · x in group 0, +0 elsewhere).
NORV_INLINE void take_fours(PairLanes& p, vec8 x, vec8 y) {
  p.total += x;
  p.squares += x * x;
  p.sum0 += y;
  p.squares0 += y * y;
  p.low = x < p.low ? x : p.low;
  p.high = p.high < x ? x : p.high;
}

// Eight units (one block of unit_blocks) projected onto A axes (across as
// axes_across lays them out): per unit and axis the four sums of
// project_four, each over its lane's columns in order from +0, added
// (s0 + s1) + (s2 + s3). A column of the eight units against an axis's
// value of that column: no shuffle, and lane by lane the bits of
// project_four. The columns past the first `cols` (the padding up to the
// stride) are left out: there row and axis are +0 (the axis as group_axis
// forms it from sums of zeros), and a sum that starts at +0 never becomes
// -0, so adding their +0 products would change no bit.
template <int A>
NORV_INLINE void project_eight(const double* block, const double* across, int64_t stride,
                               int64_t cols, vec8* raw) {
  const vec8 zero = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  const int64_t chunks = stride / 4;
  vec8 s[A], t[A];
  int l = 0;
  // One lane's columns after another, so at most three sums per axis are
  // held: lanes 0 and 1, their sum, then lanes 2 and 3 beside it.
  auto lane = [&](vec8* sums) {
#pragma GCC unroll 8
    for (int a = 0; a < A; ++a) sums[a] = zero;
    const double* x = block + l * chunks * 8;
    const double* ax = across + l * chunks * 8;
    const int64_t count = (cols - l + 3) / 4;  // columns 4j + l < cols
    ++l;
    for (int64_t j = 0; j < count; ++j, x += 8, ax += 8) {
      __builtin_prefetch(x + 16 * stride);  // two blocks ahead (never read past the end)
      const vec8 v = load8(x);
#pragma GCC unroll 8
      for (int a = 0; a < A; ++a) sums[a] += v * ax[a];
    }
  };
  lane(s);
  lane(t);
#pragma GCC unroll 8
  for (int a = 0; a < A; ++a) s[a] += t[a];
  vec8 u[A];
  lane(t);
  lane(u);
#pragma GCC unroll 8
  for (int a = 0; a < A; ++a) raw[a] = s[a] + (t[a] + u[a]);
}

// The scores (raw + 0.0) of eight units on two axes written to out_a and
// out_b and, those of the first `fours` (0, 1 or 2) fours among them, taken
// into the lanes; labels_a and labels_b the eight units' labels.
NORV_INLINE void take_eights(PairLanes& p, vec8 raw_a, vec8 raw_b, const uint8_t* labels_a,
                             const uint8_t* labels_b, int fours, double* out_a, double* out_b) {
  typedef uint8_t bytes8 __attribute__((vector_size(8)));
  const vec8 zero = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  const vec8 a = raw_a + 0.0, b = raw_b + 0.0;
  std::memcpy(out_a, &a, sizeof a);
  std::memcpy(out_b, &b, sizeof b);
  bytes8 la, lb;
  std::memcpy(&la, labels_a, sizeof la);
  std::memcpy(&lb, labels_b, sizeof lb);
  const vec8 ya = __builtin_convertvector(la == 0, mask8) ? a : zero;
  const vec8 yb = __builtin_convertvector(lb == 0, mask8) ? b : zero;
  if (fours >= 1)
    take_fours(p, __builtin_shufflevector(a, b, 0, 1, 2, 3, 8, 9, 10, 11),
               __builtin_shufflevector(ya, yb, 0, 1, 2, 3, 8, 9, 10, 11));
  if (fours == 2)
    take_fours(p, __builtin_shufflevector(a, b, 4, 5, 6, 7, 12, 13, 14, 15),
               __builtin_shufflevector(ya, yb, 4, 5, 6, 7, 12, 13, 14, 15));
}

// project_with_moments for A axes at once (n ≥ 4): the same scores and
// moments, axis by axis. blocks: the rows as unit_blocks lays them out;
// across: the axes as axes_across lays them out. labels[k], out[k] and
// moments[k] belong to axis k.
template <int A>
NORV_INLINE void project_axes_body(const double* blocks, int64_t n, int64_t stride,
                                   int64_t cols, const double* across, const uint8_t* const* labels,
                                   double* const* out, Moments* moments) {
  constexpr int kPairs = (A + 1) / 2;  // an odd one out paired with itself
  const vec8 zero = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  PairLanes lanes[kPairs];
  vec8 raw[A];
  auto start = [&] {
#pragma GCC unroll 4
    for (int q = 0; q < kPairs; ++q) {
      const double a = raw[2 * q][0], b = raw[std::min(2 * q + 1, A - 1)][0];
      PairLanes& p = lanes[q];
      p.total = p.sum0 = p.squares = p.squares0 = zero;
      p.low = p.high = vec8{a, a, a, a, b, b, b, b};
    }
  };
  const int64_t whole = n / 8, rest = n % 8;
  for (int64_t k = 0; k < whole; ++k) {
    project_eight<A>(blocks + k * 8 * stride, across, stride, cols, raw);
    if (k == 0) start();
#pragma GCC unroll 4
    for (int q = 0; q < kPairs; ++q) {
      const int a = 2 * q, b = std::min(2 * q + 1, A - 1);
      take_eights(lanes[q], raw[a], raw[b], labels[a] + 8 * k, labels[b] + 8 * k, 2,
                  out[a] + 8 * k, out[b] + 8 * k);
    }
  }
  if (rest > 0) {
    // The last units, fewer than eight: their labels and scores through spare room.
    project_eight<A>(blocks + whole * 8 * stride, across, stride, cols, raw);
    if (whole == 0) start();
    uint8_t groups[A][8];
    double spare[A][8];
    for (int a = 0; a < A; ++a) {
      std::fill(groups[a], groups[a] + 8, uint8_t(1));
      std::copy(labels[a] + 8 * whole, labels[a] + n, groups[a]);
    }
    for (int q = 0; q < kPairs; ++q) {
      const int a = 2 * q, b = std::min(2 * q + 1, A - 1);
      take_eights(lanes[q], raw[a], raw[b], groups[a], groups[b], rest >= 4 ? 1 : 0, spare[a],
                  spare[b]);
    }
    for (int a = 0; a < A; ++a) std::copy(spare[a], spare[a] + rest, out[a] + 8 * whole);
  }
  // The scores past the last four into lane 0, as project_with_moments adds them.
  for (int a = 0; a < A; ++a) {
    const PairLanes& p = lanes[a / 2];
    const int h = 4 * (a % 2);
    MomentLanes m(0.0);
    for (int l = 0; l < 4; ++l) {
      m.total[l] = p.total[h + l];
      m.sum0[l] = p.sum0[h + l];
      m.squares[l] = p.squares[h + l];
      m.squares0[l] = p.squares0[h + l];
      m.low[l] = p.low[h + l];
      m.high[l] = p.high[h + l];
    }
    for (int64_t j = n / 4 * 4; j < n; ++j) m.add(0, out[a][j], labels[a][j] == 0);
    moments[a] = m.finish();
  }
}

// Eight units at a time against every axis, where 32 vector registers hold
// three sums of eight axes. Bound by its multiplications and additions, not
// by memory: ~65 cycles of the 2.0 GHz clock a unit for eight axes whether
// the blocks sit in the second-level cache or beyond it, within ~12 % of
// the two vector units' rate (the rest is the moments), so reading the
// blocks fewer times (more axes to a pass, or one sweep shared with the
// sums) gains nothing here.
static_assert(kMaxBatch <= 8, "project_axes_wide takes up to eight axes");
NORV_CLONES("avx512f")
void project_axes_wide(const double* blocks, int64_t n, int64_t stride, int64_t cols,
                       const double* across, int64_t n_axes, const uint8_t* const* labels, double* const* out,
                       Moments* moments) {
  switch (n_axes) {
#define NORV_AXES(A) \
  case A: return project_axes_body<A>(blocks, n, stride, cols, across, labels, out, moments);
    NORV_AXES(1) NORV_AXES(2) NORV_AXES(3) NORV_AXES(4) NORV_AXES(5) NORV_AXES(6) NORV_AXES(7)
    NORV_AXES(8)
#undef NORV_AXES
    default: return;
  }
}

// Elsewhere four rows at a time against one axis after another (the rows
// stay at hand meanwhile), as project_with_moments takes them.
NORV_CLONES("avx2")
void project_axes_narrow(const double* rows, int64_t n, int64_t stride, const double* axes,
                         int64_t n_axes, const uint8_t* const* labels, double* const* out,
                         Moments* moments) {
  const vec4 zero = {0.0, 0.0, 0.0, 0.0};
  vec4 total[kMaxBatch], sum0[kMaxBatch], squares[kMaxBatch], squares0[kMaxBatch];
  vec4 low[kMaxBatch], high[kMaxBatch];
  int64_t i = 0;
  for (; i + 4 <= n; i += 4)
    for (int64_t k = 0; k < n_axes; ++k) {
      const vec4 raw = project_four(rows + i * stride, stride, axes + k * stride);
      if (i == 0) {
        total[k] = sum0[k] = squares[k] = squares0[k] = zero;
        low[k] = high[k] = vec4{raw[0], raw[0], raw[0], raw[0]};
      }
      const vec4 x = raw + 0.0, x2 = x * x;
      std::memcpy(out[k] + i, &x, sizeof x);
      const uint8_t* l = labels[k] + i;
      const mask4 in0 = {l[0] == 0 ? -1 : 0, l[1] == 0 ? -1 : 0, l[2] == 0 ? -1 : 0,
                         l[3] == 0 ? -1 : 0};
      total[k] += x;
      squares[k] += x2;
      sum0[k] += in0 ? x : zero;
      squares0[k] += in0 ? x2 : zero;
      low[k] = x < low[k] ? x : low[k];
      high[k] = high[k] < x ? x : high[k];
    }
  for (int64_t k = 0; k < n_axes; ++k) {
    MomentLanes m(0.0);
    for (int l = 0; l < 4; ++l) {
      m.total[l] = total[k][l];
      m.sum0[l] = sum0[k][l];
      m.squares[l] = squares[k][l];
      m.squares0[l] = squares0[k][l];
      m.low[l] = low[k][l];
      m.high[l] = high[k][l];
    }
    for (int64_t j = i; j < n; ++j) {
      const double x = dot(rows + j * stride, axes + k * stride, stride) + 0.0;
      out[k][j] = x;
      m.add(0, x, labels[k][j] == 0);
    }
    moments[k] = m.finish();
  }
}

bool wide_projection() {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(NORV_NO_CLONES)
  static const bool wide = __builtin_cpu_supports("avx512f");
#else
  constexpr bool wide = false;  // no AVX-512 clone: four rows against one axis at a time
#endif
  return wide;
}

// project_with_moments of the rows (n ≥ 4) onto n_axes ≤ kMaxBatch axes:
// rows plainly and in blocks (unit_blocks), the axes plainly and across
// (axes_across, needed only where wide_projection()); past the first cols
// columns rows and axes hold +0.
void project_axes(const double* rows, const double* blocks, int64_t n, int64_t stride,
                  int64_t cols, const double* axes, const double* across, int64_t n_axes,
                  const uint8_t* const* labels, double* const* out, Moments* moments) {
  if (wide_projection())
    project_axes_wide(blocks, n, stride, cols, across, n_axes, labels, out, moments);
  else
    project_axes_narrow(rows, n, stride, axes, n_axes, labels, out, moments);
}

// The rank-sum of group 0 among the scores, ties at their mid-rank,
// without sorting: the scores' range is cut into buckets (bucket numbers
// never decrease as the value grows, since rounding is monotone), so a
// score's rank is the count of scores in the buckets below its own plus its
// rank among the few in its own bucket, found by comparing with each of
// them. Exact whatever the scores are. The comparisons run without branches
// on the data (random scores and labels would mispredict them): four
// places of a bucket at a time, masked past its end, a loop only for the
// rare fuller bucket. The refit axis takes it only for NaN scores (its
// rule for them, twice_rank_sum0 in rank_sum.hpp, counts all others).
double rank_sum0(const double* scores, const uint8_t* labels, int64_t n, double low,
                 double high, std::vector<double>& placed, std::vector<uint32_t>& starts,
                 std::vector<uint32_t>& buckets) {
  const int64_t n_buckets = kBucketsPerScore * n;
  placed.assign(static_cast<size_t>(n + 4), 0.0);
  buckets.resize(static_cast<size_t>(n));
  starts.assign(static_cast<size_t>(2 * (n_buckets + 1)), 0u);
  uint32_t* begin = starts.data();  // bucket b holds places begin[b] … begin[b + 1] − 1
  uint32_t* next = starts.data() + n_buckets + 1;
  const double width = high - low;
  const double scale = width > 0 && std::isfinite(width) ? (n_buckets - 1) / width : 0.0;
  for (int64_t i = 0; i < n; ++i) {
    const double position = (scores[i] - low) * scale;
    // NaN (an infinite score times a zero scale) goes to bucket 0 with the rest.
    const uint32_t b =
        static_cast<uint32_t>(position > 0.0 ? std::min(position, n_buckets - 1.0) : 0.0);
    buckets[i] = b;
    ++begin[b + 1];
  }
  for (int64_t b = 0; b < n_buckets; ++b) begin[b + 1] += begin[b];
  std::copy(begin, begin + n_buckets, next);
  for (int64_t i = 0; i < n; ++i) placed[next[buckets[i]]++] = scores[i];
  // Twice a score's mid-rank: 2 · (scores below) + (equal ones, itself among them) + 1.
  int64_t twice = 0;
  for (int64_t i = 0; i < n; ++i) {
    const uint32_t b = buckets[i], lo = begin[b], m = begin[b + 1] - lo;
    const double v = scores[i];
    const double* p = placed.data() + lo;
    int64_t less = 0, equal = 0;
    for (uint32_t k = 0; k < 4; ++k) {
      const bool inside = k < m;
      less += inside & (p[k] < v);
      equal += inside & (p[k] == v);
    }
    for (uint32_t k = 4; k < m; ++k) {
      less += p[k] < v;
      equal += p[k] == v;
    }
    const int64_t in0 = labels[i] == 0;
    twice += in0 * (2 * (static_cast<int64_t>(lo) + less) + equal + 1);
  }
  return 0.5 * static_cast<double>(twice);
}

// Scratch room of one statistic; a statistic object serves one thread at a time.
struct Scratch {
  std::vector<double> a, b, c;
  std::vector<uint32_t> units, units1;
  // RefitAxis::compute_many: per labelling its lists, scores, sums and axis,
  // and the axes across (axes_across).
  std::vector<uint32_t> lists;
  aligned_vector<double> scores, sums, axes, across;
  std::vector<int64_t> counts;
  std::vector<uint32_t> starts, buckets;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// The group axis, from group 0's mean network to group 1's, of group 0's
// sums (count0 of the n units; the sums may be the axis itself).
void group_axis(const double* total, const double* sums0, int64_t count0, int64_t n,
                int64_t stride, double* axis) {
  const double n0 = static_cast<double>(count0), n1 = static_cast<double>(n - count0);
  for (int64_t c = 0; c < stride; ++c) axis[c] = (total[c] - sums0[c]) / n1 - sums0[c] / n0;
}

// Welch t and U of group 0 on a refitted axis, from the scores and their
// moments: out[0], out[1].
void axis_statistics(const double* scores, const uint8_t* labels, int64_t n,
                     const uint32_t* units0, int64_t count0, const uint32_t* units1,
                     const Moments& m, Scratch& s, double* out) {
  const int64_t count1 = n - count0;
  const double n0 = static_cast<double>(count0), n1 = static_cast<double>(count1);
  const double sum1 = m.total - m.sum0;
  const double mean0 = m.sum0 / n0, mean1 = sum1 / n1;
  const double ss0 = spread(m.squares0, m.sum0 * mean0);
  const double ss1 = spread(m.squares - m.squares0, sum1 * mean1);
  out[0] = welch(n0, n1, mean0, mean1, ss0, ss1);
  // A NaN score takes rank_sum0's rule.
  const std::optional<int64_t> twice =
      twice_rank_sum0(scores, units0, count0, units1, count1, m.low, m.high);
  const double rank_sum = twice ? 0.5 * static_cast<double>(*twice)
                                : rank_sum0(scores, labels, n, m.low, m.high, s.c, s.starts,
                                            s.buckets);
  out[1] = rank_sum - 0.5 * n0 * (n0 + 1.0);
}

}  // namespace

FixedAxes::FixedAxes(const double* points, int64_t n_units, int64_t n_cols)
    : n_units_(n_units), n_cols_(n_cols), stride_(padded(n_cols)) {
  if (n_units < 1 || n_cols < 1)
    throw std::invalid_argument("FixedAxes needs at least one unit and one column");
  if (n_units >= (int64_t(1) << 32))
    throw std::invalid_argument("FixedAxes holds fewer than 2^32 units");
  const int64_t P = stride_, width = 3 * P;
  rows_.assign(static_cast<size_t>(n_units * width), 0.0);
  std::vector<double> column(static_cast<size_t>(n_units)), ranks(column.size());
  for (int64_t c = 0; c < n_cols; ++c) {
    for (int64_t i = 0; i < n_units; ++i) column[i] = points[i * n_cols + c];
    mid_ranks(column.data(), n_units, ranks.data());
    // Deviations from the column mean keep the sums of squares accurate; a
    // constant column becomes exact zeros (no spread, so NaN t).
    double mean = 0.0;
    for (double x : column) mean += x;
    mean /= static_cast<double>(n_units);
    const bool constant = std::all_of(column.begin(), column.end(),
                                      [&](double x) { return x == column[0]; });
    for (int64_t i = 0; i < n_units; ++i) {
      const double x = constant ? 0.0 : column[i] - mean;
      rows_[i * width + c] = x;
      rows_[i * width + P + c] = x * x;
      rows_[i * width + 2 * P + c] = ranks[i];
    }
  }
  totals_.assign(static_cast<size_t>(width), 0.0);
  for (int64_t i = 0; i < n_units; ++i) add_row(totals_.data(), rows_.data() + i * width, width);
}

void FixedAxes::compute(const uint8_t* labels, double* out) const {
  Scratch& s = scratch();
  const int64_t P = stride_, width = 3 * P;
  s.units.resize(static_cast<size_t>(n_units_));
  s.a.resize(static_cast<size_t>(width));
  const int64_t count0 = group0_units(labels, n_units_, s.units.data());
  listed_sums(rows_.data(), s.units.data(), count0, width, s.a.data());
  const double n0 = static_cast<double>(count0), n1 = static_cast<double>(n_units_ - count0);
  const double* sums0 = s.a.data();
  for (int64_t c = 0; c < n_cols_; ++c) {
    const double sum0 = sums0[c], sum1 = totals_[c] - sum0;
    const double squares0 = sums0[P + c], squares1 = totals_[P + c] - squares0;
    if (count0 > 0 && count0 < n_units_) {
      const double mean0 = sum0 / n0, mean1 = sum1 / n1;
      out[c] = welch(n0, n1, mean0, mean1, spread(squares0, sum0 * mean0),
                     spread(squares1, sum1 * mean1));
      out[n_cols_ + c] = sums0[2 * P + c] - 0.5 * n0 * (n0 + 1.0);
    } else {
      out[c] = out[n_cols_ + c] = kNaN;
    }
  }
}

RefitAxis::RefitAxis(const double* centred, int64_t n_units, int64_t n_connections)
    : n_units_(n_units), n_connections_(n_connections), stride_(padded(n_connections)) {
  if (n_units < 1 || n_connections < 1)
    throw std::invalid_argument("RefitAxis needs at least one unit and one connection");
  if (n_units >= (int64_t(1) << 32))
    throw std::invalid_argument("RefitAxis holds fewer than 2^32 units");
  rows_ = padded_rows(centred, n_units, n_connections, stride_);
  if (wide_projection()) blocks_ = unit_blocks(rows_.data(), n_units, stride_);
  total_.assign(static_cast<size_t>(stride_), 0.0);
  for (int64_t i = 0; i < n_units; ++i) add_row(total_.data(), rows_.data() + i * stride_, stride_);
}

void RefitAxis::compute(const uint8_t* labels, double* out) const {
  Scratch& s = scratch();
  s.a.resize(static_cast<size_t>(stride_));
  s.b.resize(static_cast<size_t>(n_units_));
  s.units.resize(static_cast<size_t>(n_units_));
  s.units1.resize(static_cast<size_t>(n_units_));
  double* axis = s.a.data();
  const int64_t count0 = both_groups_units(labels, n_units_, s.units.data(), s.units1.data());
  const int64_t count1 = n_units_ - count0;
  if (count0 == 0 || count1 == 0) {
    out[0] = out[1] = kNaN;
    return;
  }
  listed_sums(rows_.data(), s.units.data(), count0, stride_, axis);
  group_axis(total_.data(), axis, count0, n_units_, stride_, axis);
  double* scores = s.b.data();
  const Moments m = project_with_moments(rows_.data(), n_units_, stride_, axis, labels, scores);
  axis_statistics(scores, labels, n_units_, s.units.data(), count0, s.units1.data(), m, s, out);
}

void RefitAxis::compute_many(const uint8_t* labellings, int64_t n, double* out) const {
  const int64_t N = n_units_, P = stride_;
  if (N < 4) {  // too few rows to project four at a time
    for (int64_t k = 0; k < n; ++k) compute(labellings + k * N, out + 2 * k);
    return;
  }
  Scratch& s = scratch();
  s.lists.resize(static_cast<size_t>(2 * kBatch * N));
  s.scores.resize(static_cast<size_t>(kBatch * N));
  s.sums.resize(static_cast<size_t>(kBatch * P));
  s.axes.resize(static_cast<size_t>(kBatch * P));
  s.across.resize(static_cast<size_t>(8 * P));
  for (int64_t first = 0; first < n; first += kBatch) {
    const int64_t m = std::min(kBatch, n - first);
    // The labellings with both groups present, in order: `live` of them.
    const uint8_t* labels[kMaxBatch];
    const uint32_t* units0[kMaxBatch];
    const uint32_t* units1[kMaxBatch];
    int64_t counts[kMaxBatch], at[kMaxBatch];
    double* sums[kMaxBatch];
    int64_t live = 0;
    for (int64_t k = 0; k < m; ++k) {
      const uint8_t* l = labellings + (first + k) * N;
      uint32_t* u0 = s.lists.data() + 2 * live * N;
      uint32_t* u1 = u0 + N;
      const int64_t count0 = both_groups_units(l, N, u0, u1);
      if (count0 == 0 || count0 == N) {
        out[2 * (first + k)] = out[2 * (first + k) + 1] = kNaN;
        continue;
      }
      labels[live] = l;
      units0[live] = u0;
      units1[live] = u1;
      counts[live] = count0;
      at[live] = first + k;
      sums[live] = s.sums.data() + live * P;
      ++live;
    }
    if (live == 0) continue;
    listed_sums_many(rows_.data(), N, P, units0, counts, live, sums);
    // Each axis from group 0's mean network to group 1's, as compute forms it.
    double* scores[kMaxBatch];
    for (int64_t k = 0; k < live; ++k) {
      group_axis(total_.data(), sums[k], counts[k], N, P, s.axes.data() + k * P);
      scores[k] = s.scores.data() + k * N;
    }
    if (wide_projection()) axes_across(s.axes.data(), live, P, s.across.data());
    Moments moments[kMaxBatch];
    project_axes(rows_.data(), blocks_.data(), N, P, n_connections_, s.axes.data(),
                 s.across.data(), live, labels, scores, moments);
    for (int64_t k = 0; k < live; ++k)
      axis_statistics(scores[k], labels[k], N, units0[k], counts[k], units1[k], moments[k], s,
                      out + 2 * at[k]);
  }
}

NetworkTest::NetworkTest(const double* networks, int64_t n_units, int64_t n_connections,
                         int64_t n_groups)
    : n_units_(n_units), n_connections_(n_connections), n_groups_(n_groups),
      stride_(padded(n_connections)) {
  if (n_units < 1 || n_connections < 1)
    throw std::invalid_argument("NetworkTest needs at least one unit and one connection");
  if (n_groups < 2 || n_groups > 255)
    throw std::invalid_argument("NetworkTest needs 2 … 255 groups, got " +
                                std::to_string(n_groups));
  rows_ = padded_rows(networks, n_units, n_connections, stride_);
  // Centred on the mean network, so the sums stay small and SS_total is a plain sum.
  std::vector<double> mean(static_cast<size_t>(stride_), 0.0);
  for (int64_t i = 0; i < n_units; ++i) add_row(mean.data(), rows_.data() + i * stride_, stride_);
  for (double& m : mean) m /= static_cast<double>(n_units);
  squares_.assign(static_cast<size_t>(stride_), 0.0);
  for (int64_t c = 0; c < n_connections; ++c) {
    const bool constant = [&] {
      for (int64_t i = 1; i < n_units; ++i)
        if (rows_[i * stride_ + c] != rows_[c]) return false;
      return true;
    }();
    for (int64_t i = 0; i < n_units; ++i) {
      double& x = rows_[i * stride_ + c];
      x = constant ? 0.0 : x - mean[c];
      squares_[c] += x * x;
    }
  }
  total_ss_ = 0.0;
  for (int64_t c = 0; c < n_connections; ++c) total_ss_ += squares_[c];
  if (n_groups == 2) {
    // Two groups: per unit its row and its squares side by side, so group
    // 0's sums of both come from one pass over its units and group 1's are
    // the totals less those.
    wide_.assign(static_cast<size_t>(n_units * 2 * stride_), 0.0);
    wide_totals_.assign(static_cast<size_t>(2 * stride_), 0.0);
    for (int64_t i = 0; i < n_units; ++i)
      for (int64_t c = 0; c < n_connections; ++c) {
        const double x = rows_[i * stride_ + c];
        wide_[i * 2 * stride_ + c] = x;
        wide_[i * 2 * stride_ + stride_ + c] = x * x;
      }
    for (int64_t i = 0; i < n_units; ++i)
      add_row(wide_totals_.data(), wide_.data() + i * 2 * stride_, 2 * stride_);
  }
}

void NetworkTest::compute(const uint8_t* labels, double* out) const {
  Scratch& s = scratch();
  const int64_t k = n_groups_, P = stride_;
  s.a.resize(static_cast<size_t>(k * P));
  s.b.resize(static_cast<size_t>(k * P));
  s.counts.resize(static_cast<size_t>(k));
  if (k == 2) {
    s.units.resize(static_cast<size_t>(n_units_));
    s.c.resize(static_cast<size_t>(2 * P));
    s.counts[0] = group0_units(labels, n_units_, s.units.data());
    s.counts[1] = n_units_ - s.counts[0];
    listed_sums(wide_.data(), s.units.data(), s.counts[0], 2 * P, s.c.data());
    for (int64_t c = 0; c < P; ++c) {
      s.a[c] = s.c[c];
      s.a[P + c] = wide_totals_[c] - s.c[c];
      s.b[c] = s.c[P + c];
      s.b[P + c] = wide_totals_[P + c] - s.c[P + c];
    }
  } else {
    group_sums(rows_.data(), labels, n_units_, P, k, s.a.data(), s.b.data(), s.counts.data());
  }
  double between = 0.0;
  int64_t groups_present = 0;
  for (int64_t g = 0; g < k; ++g) {
    if (s.counts[g] == 0) continue;
    ++groups_present;
    const double* sums = s.a.data() + g * P;
    double length2 = 0.0;
    for (int64_t c = 0; c < n_connections_; ++c) length2 += sums[c] * sums[c];
    between += length2 / static_cast<double>(s.counts[g]);
  }
  // The overall sum is zero up to rounding (the rows are centred).
  const double within = total_ss_ - between;
  out[0] = groups_present == k && n_units_ > k && within > 0
               ? (between / (k - 1)) / (within / (n_units_ - k))
               : kNaN;
  if (k != 2) return;
  const double n0 = static_cast<double>(s.counts[0]), n1 = static_cast<double>(s.counts[1]);
  const double* sums0 = s.a.data();
  const double* sums1 = s.a.data() + P;
  const double* squares0 = s.b.data();
  const double* squares1 = s.b.data() + P;
  double largest = kNaN;
  for (int64_t c = 0; c < n_connections_; ++c) {
    double t = kNaN;
    if (n0 > 0 && n1 > 0) {
      const double mean0 = sums0[c] / n0, mean1 = sums1[c] / n1;
      t = welch(n0, n1, mean0, mean1, spread(squares0[c], sums0[c] * mean0),
                spread(squares1[c], sums1[c] * mean1));
    }
    out[1 + c] = t;
    if (!std::isnan(t) && !(std::fabs(t) <= largest)) largest = std::fabs(t);
  }
  out[1 + n_connections_] = largest;
}

}  // namespace norv::inference
