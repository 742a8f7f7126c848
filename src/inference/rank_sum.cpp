// Twice the rank-sum of group 0 from U counted between the groups. The
// scores' range is cut into about one bucket per score; bucket numbers never
// decrease as the score grows (subtraction, multiplication, clamping and
// truncation are all monotone), so a pair in two buckets is ordered by them
// and only a pair in one bucket needs its two scores compared. The smaller
// group's scores (group 1's when the sizes are equal) are counted and placed
// bucket by bucket (a counting sort on the bucket, nothing sorted within
// one; one array holds the counts, then each bucket's end, then its start);
// each score of the other group then takes the count of placed scores in
// the buckets below its own and compares itself with the placed scores in
// its own, four at a time without branches on the data, or by binary search
// in a bucket holding more than kScanned (its scores past the first four
// sorted once). Exact for every score but NaN; as fast as the scores spread
// over their range. The loops per unit keep few instructions (two units a
// step), which is what their time followed when measured; gathers, slower
// here than the loads they replace, are not used.
#include "inference/rank_sum.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "common/simd.hpp"

namespace norv::inference {

namespace {

// Buckets per score, and at most this many buckets.
constexpr int64_t kBucketsPerScore = 1;
constexpr int64_t kMostBuckets = int64_t(1) << 22;
// A score is compared with its bucket's placed scores four at a
// time in a bucket of at most kScanned; in a fuller one with the first four
// so, the rest by binary search (among them, sorted).
constexpr uint32_t kScanned = 64;

// Scratch room, one per thread.
struct Room {
  std::vector<uint32_t> bucket;  // per unit
  std::vector<uint32_t> starts;  // per bucket and one past: placed units in lower buckets
  std::vector<double> placed;    // the placed scores, bucket by bucket, then NaN × 4
};

Room& room() {
  thread_local Room r;
  return r;
}

// L unsigned 32-bit lanes as one value (GCC takes no vector size from a
// template argument).
template <int L>
struct LanesOf;
template <>
struct LanesOf<8> {
  typedef uint32_t type __attribute__((vector_size(32)));
};
template <>
struct LanesOf<16> {
  typedef uint32_t type __attribute__((vector_size(64)));
};

// Each score's bucket, min(max((score − low) · scale, 0), top) cut to its
// whole part (NaN positions, as from an infinite score times a zero scale,
// to 0); whether any score is NaN.
NORV_CLONES("avx512f", "avx2")
bool bucket_scores(const double* scores, int64_t n, double low, double scale, double top,
                   uint32_t* bucket) {
  // One plain loop (each select a max or a min), so each clone takes its
  // widest vectors.
  int nan = 0;
  for (int64_t i = 0; i < n; ++i) {
    const double x = scores[i];
    const double position = (x - low) * scale;
    const double above = position > 0.0 ? position : 0.0;
    const double clamped = above < top ? above : top;
    bucket[i] = static_cast<uint32_t>(static_cast<int32_t>(clamped));
    nan |= x != x;
  }
  return nan != 0;
}

// counts[b] becomes counts[0] + … + counts[b] for b < n_buckets (a
// multiple of 16), L at a time; returns the largest count. The sums are of
// integers, so any lane count gives the same.
template <int L>
NORV_INLINE uint32_t ends_of_lanes(uint32_t* counts, int64_t n_buckets) {
  typedef typename LanesOf<L>::type lanes;
  // Lane l of shifted[s] picks lane l − s, or a zero (lane L of the second
  // operand) for l < s; last picks the highest lane everywhere.
  constexpr int kSteps = L == 16 ? 4 : 3;
  lanes shifted[kSteps], last;
  for (int step = 0; step < kSteps; ++step)
    for (int l = 0; l < L; ++l) shifted[step][l] = l >= (1 << step) ? l - (1 << step) : L;
  for (int l = 0; l < L; ++l) last[l] = L - 1;
  const lanes zero = {};
  lanes carry = zero, most = zero;
  for (int64_t b = 0; b < n_buckets; b += L) {
    lanes x;
    std::memcpy(&x, counts + b, sizeof x);
    // Sums within the L lanes: shifted by one, two, four (and eight) lanes.
    lanes s = x;
    for (int step = 0; step < kSteps; ++step) s += __builtin_shuffle(s, zero, shifted[step]);
    const lanes out = carry + s;
    std::memcpy(counts + b, &out, sizeof out);
    carry += __builtin_shuffle(s, last);
    most = x > most ? x : most;
  }
  uint32_t largest = 0;
  for (int l = 0; l < L; ++l) largest = std::max(largest, most[l]);
  return largest;
}

// Eight at a time, and sixteen for processors with AVX-512.
NORV_CLONES("avx2")
uint32_t ends_of(uint32_t* counts, int64_t n_buckets) {
  return ends_of_lanes<8>(counts, n_buckets);
}

NORV_CLONES("avx512f")
uint32_t ends_of_wide(uint32_t* counts, int64_t n_buckets) {
  return ends_of_lanes<16>(counts, n_buckets);
}

bool has_wide() {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(NORV_NO_CLONES)
  static const bool wide = __builtin_cpu_supports("avx512f");
#else
  constexpr bool wide = false;  // no AVX-512 clone
#endif
  return wide;
}

// Adds to the counts the placed scores below and equal to v among p[4 …
// m) of its bucket p[0 … m) (m > 4): four at a time, unmasked as in
// twice_u, up to kScanned, else by binary search (those places sorted).
NORV_INLINE void tail(const double* p, uint32_t m, double v, mask4& less4, mask4& equal4,
                      int64_t& less, int64_t& equal) {
  if (m <= kScanned) {
    const vec4 value = {v, v, v, v};
    for (uint32_t q = 4; q < m; q += 4) {
      const vec4 here = load4(p + q);
      less4 += here < value;
      equal4 += here == value;
    }
  } else {
    const double* at = std::lower_bound(p + 4, p + m, v);
    less += at - (p + 4);
    equal += std::upper_bound(at, p + m, v) - at;
  }
}

// One looker's score v in bucket b: to lower the placed scores in lower
// buckets, to the masks (whose lanes count −1 each) those below and equal
// to it among its bucket's first four places, the rest, in a bucket of more
// than four, apart. Places past the bucket's end need no mask: they hold
// scores of higher buckets, so higher than v, or the NaN padding.
NORV_INLINE void count_one(const uint32_t* starts, const double* placed, uint32_t b, double v,
                           int64_t& lower, mask4& less4, mask4& equal4, int64_t& less,
                           int64_t& equal) {
  const uint32_t* at = starts + b;
  const uint32_t lo = at[0], m = at[1] - lo;
  const vec4 here = load4(placed + lo), value = {v, v, v, v};
  less4 += here < value;
  equal4 += here == value;
  lower += lo;
  if (m > 4) tail(placed + lo, m, v, less4, equal4, less, equal);
}

// Twice U of the lookers over the units placed (the placing list); wide:
// the prefix sums sixteen at a time (AVX-512 only).
NORV_CLONES("avx2")
int64_t twice_u(const double* scores, const uint32_t* lookers, int64_t n_lookers,
                const uint32_t* placing, int64_t n_placed, bool wide, Room& r) {
  const uint32_t* bucket = r.bucket.data();
  uint32_t* starts = r.starts.data();
  double* placed = r.placed.data();
  const int64_t n_buckets = static_cast<int64_t>(r.starts.size()) - 1;
  std::fill(placed + n_placed, placed + n_placed + 4,
            std::numeric_limits<double>::quiet_NaN());
  std::fill(starts, starts + n_buckets, 0u);
  starts[n_buckets] = static_cast<uint32_t>(n_placed);
  // The placed group's counts per bucket (two a step: fewer loop
  // instructions), then the end of each bucket's places.
  int64_t k = 0;
  for (; k + 2 <= n_placed; k += 2) {
    ++starts[bucket[placing[k]]];
    ++starts[bucket[placing[k + 1]]];
  }
  if (k < n_placed) ++starts[bucket[placing[k]]];
  const uint32_t largest =
      wide ? ends_of_wide(starts, n_buckets) : ends_of(starts, n_buckets);
  // The placed group's scores by bucket, each bucket filled from its end:
  // the ends become the starts.
  for (k = 0; k < n_placed; ++k) {
    const uint32_t i = placing[k];
    placed[--starts[bucket[i]]] = scores[i];
  }
  if (largest > kScanned)
    for (int64_t b = 0; b < n_buckets; ++b)
      if (starts[b + 1] - starts[b] > kScanned)
        std::sort(placed + starts[b] + 4, placed + starts[b + 1]);
  mask4 less4 = {0, 0, 0, 0}, equal4 = less4;
  int64_t lower = 0, less = 0, equal = 0;
  for (k = 0; k + 2 <= n_lookers; k += 2) {  // two a step, as above
    const uint32_t i = lookers[k], j = lookers[k + 1];
    count_one(starts, placed, bucket[i], scores[i], lower, less4, equal4, less, equal);
    count_one(starts, placed, bucket[j], scores[j], lower, less4, equal4, less, equal);
  }
  if (k < n_lookers) {
    const uint32_t i = lookers[k];
    count_one(starts, placed, bucket[i], scores[i], lower, less4, equal4, less, equal);
  }
  less -= (less4[0] + less4[1]) + (less4[2] + less4[3]);
  equal -= (equal4[0] + equal4[1]) + (equal4[2] + equal4[3]);
  return 2 * (lower + less) + equal;
}

std::optional<int64_t> twice_rank_sum0_by(bool wide, const double* scores,
                                          const uint32_t* units0, int64_t n0,
                                          const uint32_t* units1, int64_t n1, double low,
                                          double high) {
  const int64_t n = n0 + n1;
  if (n >= (int64_t(1) << 31)) return std::nullopt;
  if (n0 == 0 || n1 == 0) {
    for (int64_t i = 0; i < n; ++i)
      if (scores[i] != scores[i]) return std::nullopt;
    return n0 * n0 + n0;
  }
  Room& r = room();
  // A multiple of 16 buckets, for ends_of_wide.
  const int64_t n_buckets = std::min((kBucketsPerScore * n + 15) / 16 * 16, kMostBuckets);
  r.starts.resize(static_cast<size_t>(n_buckets + 1));
  r.placed.resize(static_cast<size_t>(std::min(n0, n1) + 4));
  r.bucket.resize(static_cast<size_t>(n));
  const double width = high - low;
  const double scale = width > 0 && width < HUGE_VAL ? (n_buckets - 1) / width : 0.0;
  if (bucket_scores(scores, n, low, scale, n_buckets - 1.0, r.bucket.data())) return std::nullopt;
  // The smaller group is placed, the larger looks its scores up: placing
  // costs about twice a look-up per unit. Twice U of either group over the
  // other adds to 2 n0 n1 (each pair gives 2 + 0, or 1 + 1 for a tie).
  if (n1 <= n0) return n0 * n0 + n0 + twice_u(scores, units0, n0, units1, n1, wide, r);
  return n0 * n0 + n0 + 2 * n0 * n1 - twice_u(scores, units1, n1, units0, n0, wide, r);
}

}  // namespace

std::optional<int64_t> twice_rank_sum0(const double* scores, const uint32_t* units0, int64_t n0,
                                       const uint32_t* units1, int64_t n1, double low,
                                       double high) {
  return twice_rank_sum0_by(has_wide(), scores, units0, n0, units1, n1, low, high);
}

std::optional<int64_t> twice_rank_sum0_narrow(const double* scores, const uint32_t* units0,
                                              int64_t n0, const uint32_t* units1, int64_t n1,
                                              double low, double high) {
  return twice_rank_sum0_by(false, scores, units0, n0, units1, n1, low, high);
}

}  // namespace norv::inference
