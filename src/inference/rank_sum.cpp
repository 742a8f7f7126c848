// Twice the rank-sum of group 0 from U counted between the groups. The
// scores' range is cut into about one bucket per score; bucket numbers never
// decrease as the score grows (subtraction, multiplication, clamping and
// truncation are all monotone), so a pair in two buckets is ordered by them
// and only a pair in one bucket needs its two scores compared. Group 1's
// scores are counted and placed bucket by bucket (a counting sort on the
// bucket, nothing sorted within one); each group-0 score then takes the
// count of group 1 in the buckets below its own and compares itself with
// the group-1 scores in its own, four at a time without branches on the
// data, or by binary search in a bucket holding more than kScanned (its
// scores past the first four sorted once). Exact for
// every score but NaN; as fast as the scores spread over their range.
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
// A group-0 score is compared with its bucket's group-1 scores four at a
// time in a bucket of at most kScanned; in a fuller one with the first four
// so, the rest by binary search (among them, sorted).
constexpr uint32_t kScanned = 64;

// Scratch room, one per thread. counts is all zeros between calls.
struct Room {
  std::vector<uint32_t> bucket;  // per unit
  std::vector<uint32_t> counts;  // per bucket: group 1's units in it
  std::vector<uint32_t> below;   // per bucket and one past: group 1's units in lower buckets
  std::vector<double> placed;    // group 1's scores, bucket by bucket
};

Room& room() {
  thread_local Room r;
  return r;
}

typedef int32_t int4 __attribute__((vector_size(16)));
typedef uint32_t uint8v __attribute__((vector_size(32)));

// Each score's bucket, min(max((score − low) · scale, 0), top) cut to its
// whole part (NaN positions, as from an infinite score times a zero scale,
// to 0); whether any score is NaN.
NORV_CLONES("avx2")
bool bucket_scores(const double* scores, int64_t n, double low, double scale, double top,
                   uint32_t* bucket) {
  const vec4 low4 = {low, low, low, low}, scale4 = {scale, scale, scale, scale};
  const vec4 zero4 = {0.0, 0.0, 0.0, 0.0}, top4 = {top, top, top, top};
  mask4 nan4 = {0, 0, 0, 0};
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const vec4 x = load4(scores + i);
    const vec4 position = (x - low4) * scale4;
    nan4 |= x != x;
    const vec4 clamped = position > zero4 ? (position < top4 ? position : top4) : zero4;
    const int4 whole = __builtin_convertvector(clamped, int4);
    std::memcpy(bucket + i, &whole, sizeof whole);
  }
  bool nan = (nan4[0] | nan4[1] | nan4[2] | nan4[3]) != 0;
  for (; i < n; ++i) {
    const double position = (scores[i] - low) * scale;
    nan |= scores[i] != scores[i];
    const double clamped = position > 0.0 ? (position < top ? position : top) : 0.0;
    bucket[i] = static_cast<uint32_t>(static_cast<int32_t>(clamped));
  }
  return nan;
}

// below[b] = counts[0] + … + counts[b − 1] for b = 0 … n_buckets (n_buckets a
// multiple of 8), eight at a time; returns the largest count.
NORV_CLONES("avx2")
uint32_t counts_below(const uint32_t* counts, uint32_t* below, int64_t n_buckets) {
  const uint8v zero = {};
  uint8v carry = zero, most = zero;
  for (int64_t b = 0; b < n_buckets; b += 8) {
    uint8v x;
    std::memcpy(&x, counts + b, sizeof x);
    // Sums within the eight: shifted by one, two and four lanes, zeros in.
    uint8v s = x + __builtin_shuffle(x, zero, uint8v{8, 0, 1, 2, 3, 4, 5, 6});
    s += __builtin_shuffle(s, zero, uint8v{8, 8, 0, 1, 2, 3, 4, 5});
    s += __builtin_shuffle(s, zero, uint8v{8, 8, 8, 8, 0, 1, 2, 3});
    const uint8v out = carry + (s - x);
    std::memcpy(below + b, &out, sizeof out);
    carry += __builtin_shuffle(s, uint8v{7, 7, 7, 7, 7, 7, 7, 7});
    most = x > most ? x : most;
  }
  below[n_buckets] = carry[0];
  uint32_t largest = 0;
  for (int l = 0; l < 8; ++l) largest = std::max(largest, most[l]);
  return largest;
}

// Adds to the counts the group-1 scores below and equal to v among p[4 …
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

NORV_CLONES("avx2")
int64_t twice_u(const double* scores, const uint32_t* units0, int64_t n0, const uint32_t* units1,
                int64_t n1, Room& r) {
  const uint32_t* bucket = r.bucket.data();
  uint32_t* counts = r.counts.data();
  uint32_t* below = r.below.data();
  double* placed = r.placed.data();
  std::fill(placed + n1, placed + n1 + 4, std::numeric_limits<double>::quiet_NaN());
  for (int64_t k = 0; k < n1; ++k) ++counts[bucket[units1[k]]];
  const int64_t n_buckets = static_cast<int64_t>(r.counts.size());
  const uint32_t largest = counts_below(counts, below, n_buckets);
  // Group 1's scores by bucket (each bucket filled from its end), counts
  // back to zeros.
  for (int64_t k = 0; k < n1; ++k) {
    const uint32_t i = units1[k], b = bucket[i];
    placed[below[b] + --counts[b]] = scores[i];
  }
  if (largest > kScanned)
    for (int64_t b = 0; b < n_buckets; ++b)
      if (below[b + 1] - below[b] > kScanned)
        std::sort(placed + below[b] + 4, placed + below[b + 1]);
  // Per group-0 unit: twice the group-1 scores in lower buckets, then twice
  // those below it in its bucket and once those equal; four of them by
  // masks (whose lanes count −1 each), the rest, in a bucket of more than
  // four, apart. Places past the bucket's end need no mask: they hold
  // scores of higher buckets, so higher than v, or the NaN padding.
  mask4 less4 = {0, 0, 0, 0}, equal4 = less4;
  int64_t lower = 0, less = 0, equal = 0;
  for (int64_t k = 0; k < n0; ++k) {
    const uint32_t i = units0[k], b = bucket[i];
    const uint32_t lo = below[b], m = below[b + 1] - lo;
    const double v = scores[i];
    const vec4 here = load4(placed + lo), value = {v, v, v, v};
    less4 += here < value;
    equal4 += here == value;
    lower += lo;
    if (m > 4) tail(placed + lo, m, v, less4, equal4, less, equal);
  }
  less -= (less4[0] + less4[1]) + (less4[2] + less4[3]);
  equal -= (equal4[0] + equal4[1]) + (equal4[2] + equal4[3]);
  return 2 * (lower + less) + equal;
}

}  // namespace

std::optional<int64_t> twice_rank_sum0(const double* scores, const uint32_t* units0, int64_t n0,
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
  // A multiple of 8 buckets, for counts_below.
  const int64_t n_buckets = std::min((kBucketsPerScore * n + 7) / 8 * 8, kMostBuckets);
  if (static_cast<int64_t>(r.counts.size()) != n_buckets) {
    r.counts.assign(static_cast<size_t>(n_buckets), 0u);
    r.below.resize(static_cast<size_t>(n_buckets + 1));
  }
  r.placed.resize(static_cast<size_t>(n1 + 4));
  r.bucket.resize(static_cast<size_t>(n));
  const double width = high - low;
  const double scale = width > 0 && width < HUGE_VAL ? (n_buckets - 1) / width : 0.0;
  if (bucket_scores(scores, n, low, scale, n_buckets - 1.0, r.bucket.data())) return std::nullopt;
  return n0 * n0 + n0 + twice_u(scores, units0, n0, units1, n1, r);
}

}  // namespace norv::inference
