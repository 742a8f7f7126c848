#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "inference/rank_sum.hpp"

namespace inf = norv::inference;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Twice the rank-sum of group 0 by counting every pair: n0² + n0 + 2 U.
int64_t pair_count(const std::vector<double>& scores, const std::vector<uint8_t>& labels) {
  int64_t n0 = 0, twice_u = 0;
  for (size_t i = 0; i < scores.size(); ++i) {
    if (labels[i] != 0) continue;
    ++n0;
    for (size_t j = 0; j < scores.size(); ++j)
      if (labels[j] != 0) twice_u += 2 * (scores[i] > scores[j]) + (scores[i] == scores[j]);
  }
  return n0 * n0 + n0 + twice_u;
}

struct Lists {
  std::vector<uint32_t> units0, units1;
};

Lists lists_of(const std::vector<uint8_t>& labels) {
  Lists l;
  for (size_t i = 0; i < labels.size(); ++i)
    (labels[i] == 0 ? l.units0 : l.units1).push_back(static_cast<uint32_t>(i));
  return l;
}

std::optional<int64_t> twice_of(const std::vector<double>& scores,
                                const std::vector<uint8_t>& labels, double low, double high) {
  const Lists l = lists_of(labels);
  return inf::twice_rank_sum0(scores.data(), l.units0.data(), l.units0.size(), l.units1.data(),
                              l.units1.size(), low, high);
}

// By the prefix sums eight lanes at a time, the path of processors without
// AVX-512, over the true range.
std::optional<int64_t> narrow_of(const std::vector<double>& scores,
                                 const std::vector<uint8_t>& labels) {
  const Lists l = lists_of(labels);
  const auto [low, high] = std::minmax_element(scores.begin(), scores.end());
  return inf::twice_rank_sum0_narrow(scores.data(), l.units0.data(), l.units0.size(),
                                     l.units1.data(), l.units1.size(), *low, *high);
}

// The true range, as the moments find it.
std::optional<int64_t> twice_of(const std::vector<double>& scores,
                                const std::vector<uint8_t>& labels) {
  const auto [low, high] = std::minmax_element(scores.begin(), scores.end());
  return twice_of(scores, labels, *low, *high);
}

std::vector<uint8_t> random_labels(int64_t n, int64_t n0, std::mt19937_64& gen) {
  std::vector<uint8_t> labels(static_cast<size_t>(n), 1);
  std::fill(labels.begin(), labels.begin() + n0, 0);
  std::shuffle(labels.begin(), labels.end(), gen);
  return labels;
}

enum Kind {
  kSpread,     // normal scores
  kTies,       // a handful of values, each many times
  kZeros,      // ±0 and ±1
  kInfinite,   // ±inf among normal scores (one bucket for all)
  kEqual,      // one value
  kClustered,  // all within 1e-12 of each other but two far outliers
  kHugeRange,  // ±1e308 (the range overflows)
  kTinyRange,  // subnormals a few steps apart
  kSkewed,     // exponential: most scores in the first buckets
};

std::vector<double> scores_of(Kind kind, int64_t n, std::mt19937_64& gen) {
  std::normal_distribution<double> normal;
  std::uniform_int_distribution<int> pick(0, 4);
  const double zeros[] = {-0.0, 0.0, 1.0, -1.0, 0.0};
  std::vector<double> x(static_cast<size_t>(n));
  for (double& v : x) {
    switch (kind) {
      case kSpread: v = normal(gen); break;
      case kTies: v = 0.25 * pick(gen) - 0.5; break;
      case kZeros: v = zeros[pick(gen)]; break;
      case kInfinite: v = pick(gen) == 0 ? (pick(gen) < 2 ? kInf : -kInf) : normal(gen); break;
      case kEqual: v = 3.5; break;
      case kClustered: v = 1.0 + 1e-12 * normal(gen); break;
      case kHugeRange: v = 1e308 * std::tanh(normal(gen)); break;
      case kTinyRange: v = std::numeric_limits<double>::denorm_min() * pick(gen); break;
      case kSkewed: v = std::exp(3.0 * normal(gen)); break;
    }
  }
  if (kind == kClustered && n > 2) x[0] = -1e6, x[1] = 1e6;
  return x;
}

// Random scores of the kind and labels with n0 in group 0, through both
// prefix-sum paths, against the pair count.
void expect_pair_count_both_ways(Kind kind, int64_t n, int64_t n0, std::mt19937_64& gen) {
  const std::vector<double> scores = scores_of(kind, n, gen);
  const std::vector<uint8_t> labels = random_labels(n, n0, gen);
  const int64_t expected = pair_count(scores, labels);
  EXPECT_EQ(twice_of(scores, labels), std::optional<int64_t>(expected))
      << "kind " << kind << " n " << n << " n0 " << n0;
  EXPECT_EQ(narrow_of(scores, labels), std::optional<int64_t>(expected))
      << "kind " << kind << " n " << n << " n0 " << n0;
}

}  // namespace

// Every kind of scores at sizes around the four-lane and eight-lane steps,
// group 0 small, even and large, against the plain pair count.
TEST(RankSum, MatchesThePairCount) {
  std::mt19937_64 gen(7);
  const int64_t sizes[] = {2, 3, 5, 7, 8, 9, 17, 31, 100, 257, 1000, 2999};
  for (const Kind kind : {kSpread, kTies, kZeros, kInfinite, kEqual, kClustered, kHugeRange,
                          kTinyRange, kSkewed})
    for (const int64_t n : sizes)
      for (const int64_t n0 : {int64_t(1), n / 2, n - 1}) {
        const std::vector<double> scores = scores_of(kind, n, gen);
        const std::vector<uint8_t> labels = random_labels(n, n0, gen);
        const auto twice = twice_of(scores, labels);
        ASSERT_TRUE(twice.has_value());
        EXPECT_EQ(*twice, pair_count(scores, labels))
            << "kind " << kind << " n " << n << " n0 " << n0;
      }
}

// The bounds choose the buckets only: too narrow, reversed, infinite, NaN
// or subnormally close bounds give the same count.
TEST(RankSum, AnyBoundsGiveTheSameCount) {
  std::mt19937_64 gen(11);
  const std::vector<double> scores = scores_of(kSpread, 300, gen);
  const std::vector<uint8_t> labels = random_labels(300, 120, gen);
  const int64_t expected = pair_count(scores, labels);
  const double bounds[][2] = {{-0.1, 0.1}, {1.0, -1.0}, {0.0, 0.0},  {-kInf, kInf},
                              {kNaN, 1.0}, {-1e-300, 1e-300}, {5.0, 6.0},
                              {0.0, 5e-324}};  // an infinite scale
  for (const auto& b : bounds) {
    const auto twice = twice_of(scores, labels, b[0], b[1]);
    ASSERT_TRUE(twice.has_value());
    EXPECT_EQ(*twice, expected) << "low " << b[0] << " high " << b[1];
  }
}

// Buckets full enough to be searched rather than scanned (ties, or one
// crowded bucket), called in turn with spread scores of the same size, so
// each call starts from clean scratch room.
TEST(RankSum, FullBucketsThenSpreadScores) {
  std::mt19937_64 gen(13);
  for (int round = 0; round < 3; ++round)
    for (const Kind kind : {kTies, kClustered, kSpread, kEqual, kSpread}) {
      const std::vector<double> scores = scores_of(kind, 1500, gen);
      const std::vector<uint8_t> labels = random_labels(1500, 500 + 300 * round, gen);
      const auto twice = twice_of(scores, labels);
      ASSERT_TRUE(twice.has_value());
      EXPECT_EQ(*twice, pair_count(scores, labels)) << "kind " << kind << " round " << round;
    }
}

// A NaN score anywhere, in either group, leaves the count to the caller;
// an empty group needs no comparison.
TEST(RankSum, NaNIsTheCallersAndAnEmptyGroupIsExact) {
  std::mt19937_64 gen(5);
  for (const int64_t at : {0, 1, 6, 38}) {
    std::vector<double> scores = scores_of(kSpread, 39, gen);
    scores[at] = kNaN;
    const std::vector<uint8_t> labels = random_labels(39, 20, gen);
    EXPECT_FALSE(twice_of(scores, labels, -3.0, 3.0).has_value()) << "NaN at " << at;
  }
  const std::vector<double> scores{2.0, -1.0, 2.0};
  EXPECT_EQ(twice_of(scores, {0, 0, 0}), std::optional<int64_t>(12));  // ranks 1 … 3
  EXPECT_EQ(twice_of(scores, {1, 1, 1}), std::optional<int64_t>(0));
}

// Both prefix-sum paths (sixteen buckets a step where the processor has
// AVX-512, eight elsewhere) against the pair count: bucket counts around
// the steps of sixteen, odd group sizes (the loops take two units a step),
// and ties crowded past the scanned places.
TEST(RankSum, BothPrefixPathsMatchThePairCount) {
  std::mt19937_64 gen(17);
  const int64_t sizes[] = {2, 3, 4, 15, 16, 17, 32, 33, 63, 65, 127, 1001};
  for (const Kind kind : {kSpread, kTies, kZeros, kInfinite, kClustered, kSkewed})
    for (const int64_t n : sizes)
      for (const int64_t n0 : {int64_t(1), int64_t(2), n / 2 + 1, n - 2, n - 1}) {
        if (n0 < 1 || n0 >= n) continue;
        expect_pair_count_both_ways(kind, n, n0, gen);
      }
}

// The smaller group is the one placed in the buckets: sizes on both sides
// of an even split and at it, a group of one either way, crowded buckets
// (ties, one tight cluster) so that the placed group's sorted tail is
// searched, on both prefix-sum paths, against the pair count.
TEST(RankSum, EitherGroupPlacedMatchesThePairCount) {
  std::mt19937_64 gen(19);
  for (const Kind kind : {kSpread, kTies, kZeros, kInfinite, kEqual, kClustered, kSkewed})
    for (const int64_t n : {int64_t(2), int64_t(3), int64_t(9), int64_t(50), int64_t(51),
                            int64_t(700)})
      for (const int64_t n0 : {int64_t(1), n / 2 - 1, n / 2, n / 2 + 1, (n + 1) / 2, n - 1}) {
        if (n0 < 1 || n0 >= n) continue;
        expect_pair_count_both_ways(kind, n, n0, gen);
      }
}
