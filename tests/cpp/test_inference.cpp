#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include "inference/inference.hpp"

namespace inf = norv::inference;
namespace perm = norv::permutation;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A word stream from a seeded mt19937 (its state behind a WordSource).
struct Stream {
  std::mt19937 gen;
  static uint32_t next(void* self) { return static_cast<Stream*>(self)->gen(); }
  perm::WordSource source() { return {&Stream::next, this}; }
};

// Plain versions the kernels are compared with.
double plain_welch(const std::vector<double>& a, const std::vector<double>& b) {
  auto mean = [](const std::vector<double>& v) {
    return std::accumulate(v.begin(), v.end(), 0.0) / v.size();
  };
  auto var = [&](const std::vector<double>& v) {
    const double m = mean(v);
    double s = 0;
    for (double x : v) s += (x - m) * (x - m);
    return s / (v.size() - 1);
  };
  return (mean(a) - mean(b)) / std::sqrt(var(a) / a.size() + var(b) / b.size());
}

double plain_u(const std::vector<double>& a, const std::vector<double>& b) {
  double u = 0;
  for (double x : a)
    for (double y : b) u += x > y ? 1.0 : x == y ? 0.5 : 0.0;
  return u;
}

std::vector<uint8_t> random_labels(int64_t n, int64_t n0, std::mt19937_64& gen) {
  std::vector<uint8_t> labels(n, 1);
  std::fill(labels.begin(), labels.begin() + n0, 0);
  std::shuffle(labels.begin(), labels.end(), gen);
  return labels;
}

// Rows with ties: some duplicated units, values from a few levels.
std::vector<double> tied_rows(int64_t n, int64_t p, std::mt19937_64& gen) {
  std::vector<double> rows(n * p);
  std::uniform_int_distribution<int> level(0, 3);
  std::normal_distribution<double> normal;
  for (int64_t i = 0; i < n; ++i)
    for (int64_t c = 0; c < p; ++c)
      rows[i * p + c] = i % 5 == 4 ? rows[(i - 1) * p + c] : c % 2 ? level(gen) * 0.5 : normal(gen);
  return rows;
}

TEST(InferenceDesign, OneStratumDrawsAsThePermutationOrder) {
  // Units 0..n-1 as blocks, group 0 first: group 0 is order[0 … n0 − 1].
  const int64_t n = 23, n0 = 9;
  std::vector<int64_t> identity(n);
  std::iota(identity.begin(), identity.end(), 0);
  inf::Design design(identity, {0, n}, identity, {n0, n - n0}, 2);
  Stream a{std::mt19937(5)}, b{std::mt19937(5)};
  std::vector<uint8_t> labels(n);
  std::vector<int64_t> order(n);
  for (int k = 0; k < 50; ++k) {
    auto source = a.source();
    design.draw(source, labels.data());
    perm::random_order(b.source(), n, order.data());
    for (int64_t j = 0; j < n; ++j) EXPECT_EQ(labels[order[j]], j < n0 ? 0 : 1);
  }
}

TEST(InferenceDesign, BlocksShareTheirGroupAndStrataKeepTheirCounts) {
  // 12 units in 6 clusters of two; clusters {0,1,2} in stratum 0 (groups 0,0,1),
  // {3,4,5} in stratum 1 (groups 0,1,1).
  const std::vector<int64_t> unit_block{0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5};
  inf::Design design(unit_block, {0, 3, 6}, {0, 1, 2, 3, 4, 5}, {2, 1, 1, 2}, 2);
  std::vector<uint8_t> labels(12);
  design.observed(labels.data());
  EXPECT_EQ(labels, (std::vector<uint8_t>{0, 0, 0, 0, 1, 1, 0, 0, 1, 1, 1, 1}));
  Stream s{std::mt19937(3)};
  auto source = s.source();
  std::vector<int> seen(6, 0);
  for (int k = 0; k < 200; ++k) {
    design.draw(source, labels.data());
    int in0_first = 0, in0_second = 0;
    for (int64_t b = 0; b < 6; ++b) {
      EXPECT_EQ(labels[2 * b], labels[2 * b + 1]);
      (b < 3 ? in0_first : in0_second) += labels[2 * b] == 0;
      seen[b] += labels[2 * b] == 0;
    }
    EXPECT_EQ(in0_first, 2);
    EXPECT_EQ(in0_second, 1);
  }
  for (int b = 0; b < 6; ++b) EXPECT_GT(seen[b], 0) << b;  // every cluster moves
}

uint32_t next_pcg64(void* state) { return static_cast<perm::Pcg64*>(state)->next32(); }

// A design as its inputs, and its draw made plainly: per stratum a
// random_order o of its positions, the block at position o[j] taking the
// group position j is dealt, each unit its block's group.
struct DesignInputs {
  std::vector<int64_t> unit_block, starts, blocks, counts;
  int64_t groups;
  inf::Design design() const { return inf::Design(unit_block, starts, blocks, counts, groups); }
  std::vector<uint8_t> plain_draw(const perm::WordSource& source) const {
    std::vector<uint8_t> block_group(blocks.size());
    for (size_t s = 0; s + 1 < starts.size(); ++s) {
      const int64_t m = starts[s + 1] - starts[s];
      std::vector<uint8_t> dealt;
      for (int64_t g = 0; g < groups; ++g) dealt.insert(dealt.end(), counts[s * groups + g], g);
      std::vector<int64_t> order(m);
      perm::random_order(source, m, order.data());
      for (int64_t j = 0; j < m; ++j) block_group[blocks[starts[s] + order[j]]] = dealt[j];
    }
    std::vector<uint8_t> labels;
    for (int64_t b : unit_block) labels.push_back(block_group[b]);
    return labels;
  }
};

// The draws from numpy's PCG64 and from a word source give the plain draw's
// labels and leave the generator where the plain draw leaves it, whatever
// the design: a group of one, a stratum of one group, of one or no block,
// three groups, blocks listed out of order, clusters, strata past 2^16
// positions and just past a power of two, each of these past 256, and pairs.
TEST(InferenceDesign, DrawsMatchThePlainShuffleOfEveryDesign) {
  auto iota = [](int64_t n, int64_t step = 1) {
    std::vector<int64_t> v(n);
    for (int64_t i = 0; i < n; ++i) v[i] = i / step;
    return v;
  };
  std::mt19937_64 gen(8);
  std::vector<int64_t> shuffled = iota(40);
  std::shuffle(shuffled.begin(), shuffled.end(), gen);
  std::vector<int64_t> clusters = iota(14);
  std::shuffle(clusters.begin(), clusters.end(), gen);
  std::vector<int64_t> many_clusters = iota(500);
  std::shuffle(many_clusters.begin(), many_clusters.end(), gen);
  // Pairs: 31 strata of two positions (one holding a single group), then one of three.
  std::vector<int64_t> pair_starts = iota(32), pair_counts;
  for (int64_t& start : pair_starts) start *= 2;
  pair_starts.push_back(65);
  for (int64_t s = 0; s < 32; ++s)
    for (int64_t g : s == 31 ? std::vector<int64_t>{1, 2} : s == 7 ? std::vector<int64_t>{0, 2}
                                                                      : std::vector<int64_t>{1, 1})
      pair_counts.push_back(g);
  std::vector<int64_t> pair_blocks = iota(65);
  std::shuffle(pair_blocks.begin(), pair_blocks.end(), gen);
  std::vector<int64_t> pair_counts3;
  for (int64_t s = 0; s < 32; ++s)
    for (int64_t g : s == 31 ? std::vector<int64_t>{1, 1, 1} : std::vector<int64_t>{0, 1, 1})
      pair_counts3.push_back(g);
  const std::vector<DesignInputs> designs = {
      {iota(37), {0, 37}, iota(37), {15, 22}, 2},
      {iota(37), {0, 37}, iota(37), {1, 36}, 2},
      {iota(37), {0, 37}, iota(37), {36, 1}, 2},
      {iota(37), {0, 37}, iota(37), {0, 37}, 2},
      {iota(37), {0, 37}, iota(37), {37, 0}, 2},
      {iota(3), {0, 3}, iota(3), {2, 1}, 2},
      {iota(40), {0, 0, 1, 3, 6, 40}, shuffled, {0, 0, 1, 0, 1, 1, 2, 1, 10, 24}, 2},
      {iota(29), {0, 7, 29}, iota(29), {3, 0, 4, 5, 9, 8}, 3},
      {iota(41, 3), {0, 6, 14}, clusters, {3, 3, 1, 7}, 2},
      {iota(1025), {0, 1025}, iota(1025), {513, 512}, 2},
      // Strata past 256 positions, where PCG64's words go sixteen at a time:
      // the first group of one, or all but one, strata, three groups, clusters.
      {iota(600), {0, 600}, iota(600), {1, 599}, 2},
      {iota(600), {0, 600}, iota(600), {599, 1}, 2},
      {iota(900), {0, 300, 900}, iota(900), {100, 200, 250, 350}, 2},
      {iota(800), {0, 800}, iota(800), {300, 200, 300}, 3},
      {iota(1500, 3), {0, 500}, many_clusters, {200, 300}, 2},
      // Pairs of units, of clusters (blocks out of order), and pairs holding groups 1 and 2.
      {iota(65), pair_starts, iota(65), pair_counts, 2},
      {iota(130, 2), pair_starts, pair_blocks, pair_counts, 2},
      {iota(65), pair_starts, iota(65), pair_counts3, 3},
      {iota(70001), {0, 70001}, iota(70001), {30000, 40001}, 2},
  };
  for (size_t d = 0; d < designs.size(); ++d) {
    const inf::Design design = designs[d].design();
    for (bool has_word : {false, true}) {
      perm::Pcg64 drawn(11, 3 + d, 7, 9, has_word, 0xabcdef01u), plain(11, 3 + d, 7, 9, has_word,
                                                                         0xabcdef01u);
      Stream a{std::mt19937(d)}, b{std::mt19937(d)};
      const perm::WordSource from_plain{&next_pcg64, &plain};
      const int draws = designs[d].unit_block.size() > 5000 ? 3 : 40;
      std::vector<uint8_t> labels(designs[d].unit_block.size());
      for (int k = 0; k < draws; ++k) {
        design.draw(drawn, labels.data());
        ASSERT_EQ(labels, designs[d].plain_draw(from_plain)) << "design " << d << ", draw " << k;
        auto source = a.source();
        design.draw(source, labels.data());
        ASSERT_EQ(labels, designs[d].plain_draw(b.source())) << "design " << d << ", draw " << k;
      }
      EXPECT_EQ(drawn.state_high(), plain.state_high()) << d;
      EXPECT_EQ(drawn.state_low(), plain.state_low()) << d;
      EXPECT_EQ(drawn.has_word(), plain.has_word()) << d;
      EXPECT_EQ(drawn.word(), plain.word()) << d;
      EXPECT_EQ(a.gen(), b.gen()) << d;
    }
  }
}

TEST(InferenceDesign, RefusesPartsThatDoNotFit) {
  EXPECT_THROW(inf::Design({0, 1}, {0, 2}, {0, 0}, {1, 1}, 2), std::invalid_argument);
  EXPECT_THROW(inf::Design({0, 1}, {0, 2}, {0, 1}, {2, 1}, 2), std::invalid_argument);
  EXPECT_THROW(inf::Design({0, 5}, {0, 2}, {0, 1}, {1, 1}, 2), std::invalid_argument);
  EXPECT_THROW(inf::Design({0, 1}, {0, 1}, {0, 1}, {1, 1}, 2), std::invalid_argument);
}

// The groups' units are listed sixteen labels at a time, the rest one at a
// time: unit counts below, at and past sixteen and not a multiple of eight,
// a group of one, all units but one in group 0.
TEST(InferenceStatistics, FixedAxesMatchPlainWelchAndU) {
  struct Case {
    int64_t n, n0;
  };
  const Case cases[] = {{2, 1},  {5, 1},  {16, 1},  {16, 15}, {17, 8},   {31, 30},
                        {37, 15}, {64, 33}, {203, 1}, {203, 101}, {203, 202}};
  std::mt19937_64 gen(11);
  for (const Case& k : cases) {
    const int64_t n = k.n, p = 5;
    std::vector<double> rows = tied_rows(n, p, gen);
    for (int64_t i = 0; i < n; ++i) rows[i * p + 4] = 2.5;  // a constant column
    inf::FixedAxes fixed(rows.data(), n, p);
    std::vector<double> out(2 * p);
    for (int trial = 0; trial < 20; ++trial) {
      const auto labels = random_labels(n, k.n0, gen);
      fixed.compute(labels.data(), out.data());
      for (int64_t c = 0; c < p; ++c) {
        std::vector<double> a, b;
        for (int64_t i = 0; i < n; ++i) (labels[i] == 0 ? a : b).push_back(rows[i * p + c]);
        const double t = plain_welch(a, b);
        if (c == 4 || a.size() < 2 || b.size() < 2)
          EXPECT_TRUE(std::isnan(out[c])) << "n " << n << " n0 " << k.n0;
        else if (std::isfinite(t))
          EXPECT_NEAR(out[c], t, 1e-10 * (1 + std::fabs(out[c]))) << "n " << n << " n0 " << k.n0;
        EXPECT_EQ(out[p + c], plain_u(a, b)) << "n " << n << " n0 " << k.n0;
      }
    }
  }
}

TEST(InferenceStatistics, RefitAxisRefitsTheGroupMeans) {
  std::mt19937_64 gen(7);
  const int64_t n = 41, p = 6;
  std::vector<double> tied = tied_rows(n, p, gen);
  // Crowded scores: most units the same, one far out (every score in one or
  // two buckets of the kernel's bucket sort).
  std::vector<double> crowded(n * p, 0.5);
  for (int64_t c = 0; c < p; ++c) crowded[c] = 1e6, crowded[p + c] = -3.0 + c;
  for (const auto& rows : {tied, crowded}) {
  inf::RefitAxis refit(rows.data(), n, p);
  double out[2];
  for (int trial = 0; trial < 20; ++trial) {
    const auto labels = random_labels(n, 17, gen);
    refit.compute(labels.data(), out);
    std::vector<double> mean0(p, 0.0), mean1(p, 0.0);
    for (int64_t i = 0; i < n; ++i)
      for (int64_t c = 0; c < p; ++c) (labels[i] == 0 ? mean0 : mean1)[c] += rows[i * p + c];
    for (int64_t c = 0; c < p; ++c) {
      mean0[c] /= 17;
      mean1[c] /= n - 17;
    }
    std::vector<double> a, b;
    for (int64_t i = 0; i < n; ++i) {
      double s = 0;
      for (int64_t c = 0; c < p; ++c) s += rows[i * p + c] * (mean1[c] - mean0[c]);
      (labels[i] == 0 ? a : b).push_back(s);
    }
    if (std::isfinite(out[0])) EXPECT_NEAR(out[0], plain_welch(a, b), 1e-9 * (1 + std::fabs(out[0])));
    EXPECT_EQ(out[1], plain_u(a, b));
  }
  }
}

// U is counted between the groups from buckets of the scores: exact for
// every size (fewer than four units, a group of one), for scores crowded in
// one bucket with both groups in it, equal scores (no range to cut), and an
// infinite score (an infinite range: one bucket for all).
TEST(InferenceStatistics, RefitAxisUIsExactWhateverTheScores) {
  enum Kind { kTied, kEqual, kCrowded, kHuge };
  struct Case {
    int64_t n, n0, p;
    Kind kind;
  };
  const Case cases[] = {{2, 1, 3, kTied},    {3, 1, 2, kTied},    {3, 2, 5, kCrowded},
                        {5, 1, 4, kTied},    {5, 2, 3, kEqual},   {41, 17, 6, kCrowded},
                        {41, 1, 7, kTied},   {41, 40, 4, kTied},  {203, 88, 9, kTied},
                        {203, 100, 5, kCrowded}, {64, 30, 45, kHuge}, {19, 9, 2, kEqual}};
  std::mt19937_64 gen(17);
  for (const Case& k : cases) {
    std::vector<double> rows = tied_rows(k.n, k.p, gen);
    if (k.kind == kEqual) std::fill(rows.begin(), rows.end(), 0.25);
    if (k.kind == kCrowded)  // all but two units share one network
      for (int64_t i = 2; i < k.n; ++i)
        for (int64_t c = 0; c < k.p; ++c) rows[i * k.p + c] = c == 0 ? 1e6 : 0.5;
    if (k.kind == kHuge) rows[0] = 1e160;  // its score overflows to an infinity
    inf::RefitAxis refit(rows.data(), k.n, k.p);
    double out[2];
    for (int trial = 0; trial < 10; ++trial) {
      const auto labels = random_labels(k.n, k.n0, gen);
      refit.compute(labels.data(), out);
      std::vector<double> mean0(k.p, 0.0), mean1(k.p, 0.0);
      for (int64_t i = 0; i < k.n; ++i)
        for (int64_t c = 0; c < k.p; ++c)
          (labels[i] == 0 ? mean0 : mean1)[c] += rows[i * k.p + c];
      std::vector<double> a, b;
      for (int64_t i = 0; i < k.n; ++i) {
        double score = 0;
        for (int64_t c = 0; c < k.p; ++c)
          score += rows[i * k.p + c] * (mean1[c] / (k.n - k.n0) - mean0[c] / k.n0);
        (labels[i] == 0 ? a : b).push_back(score + 0.0);
      }
      EXPECT_EQ(out[1], plain_u(a, b)) << "n " << k.n << " n0 " << k.n0 << " kind " << k.kind;
      if (k.kind == kEqual) EXPECT_TRUE(std::isnan(out[0]));
    }
  }
}

TEST(InferenceStatistics, RefitAxisTiesDuplicatedUnitsAndSignedZeros) {
  // Units 0 and 1 are the same network, units 2 and 3 both project to ±0.
  const std::vector<double> rows{1, 0, 1, 0, 0, 0, -0.0, 0, 0, 1, 0, 1};
  inf::RefitAxis refit(rows.data(), 6, 2);
  const std::vector<uint8_t> labels{0, 1, 0, 1, 0, 1};
  double out[2];
  refit.compute(labels.data(), out);
  std::vector<double> a, b;
  // axis = mean1 − mean0 = (0, 1/3) − (1/3, 0) ∝ (−1, 1).
  for (int i = 0; i < 6; ++i) (labels[i] == 0 ? a : b).push_back(rows[2 * i + 1] - rows[2 * i]);
  EXPECT_EQ(out[1], plain_u(a, b));
}

// Bit for bit: the same doubles, NaN for NaN.
bool same_bits(double a, double b) {
  uint64_t x, y;
  std::memcpy(&x, &a, sizeof a);
  std::memcpy(&y, &b, sizeof b);
  return x == y || (std::isnan(a) && std::isnan(b));
}

// compute_many takes several labellings at once (group sums from one pass,
// rows projected onto all the axes together): the bits of compute on each,
// for unit counts below four, odd and not a multiple of four or of the
// batch, connection counts not a multiple of four or eight (or past the
// 64 whose sums the batched path holds in registers), labellings
// without one of the groups, ties, and rows holding NaN, infinities or
// numbers whose products overflow.
TEST(InferenceStatistics, RefitAxisManyLabellingsKeepTheBitsOfOne) {
  enum Kind { kTied, kNotFinite, kOverflow, kZeros };
  struct Case {
    int64_t n, p, n_labellings;
    Kind kind;
  };
  const Case cases[] = {{1, 3, 3, kTied},     {2, 2, 5, kTied},      {3, 5, 9, kTied},
                        {4, 1, 8, kTied},     {5, 4, 11, kTied},     {7, 8, 17, kNotFinite},
                        {13, 9, 16, kTied},   {41, 45, 19, kTied},   {42, 6, 8, kNotFinite},
                        {203, 45, 27, kTied}, {64, 7, 10, kOverflow}, {30, 12, 9, kZeros},
                        {1001, 45, 33, kTied}, {45, 70, 9, kTied}};
  std::mt19937_64 gen(23);
  for (const Case& k : cases) {
    std::vector<double> rows = tied_rows(k.n, k.p, gen);
    if (k.kind == kNotFinite) {
      rows[2 * k.p + 1 % k.p] = kNaN;
      rows[(k.n - 1) * k.p] = std::numeric_limits<double>::infinity();
    }
    if (k.kind == kOverflow) rows[3 * k.p] = 1e300, rows[5 * k.p] = -1e300;
    if (k.kind == kZeros)  // signed zeros and equal scores
      for (int64_t i = 0; i < k.n; ++i)
        for (int64_t c = 0; c < k.p; ++c) rows[i * k.p + c] = i % 3 ? -0.0 : 0.0;
    inf::RefitAxis refit(rows.data(), k.n, k.p);
    std::vector<uint8_t> labellings(k.n_labellings * k.n);
    for (int64_t j = 0; j < k.n_labellings; ++j) {
      // Every fifth without group 1, every seventh without group 0.
      const int64_t n0 = j % 5 == 2 ? k.n : j % 7 == 3 ? 0 : 1 + j % std::max<int64_t>(1, k.n - 1);
      const auto labels = random_labels(k.n, std::min(n0, k.n), gen);
      std::copy(labels.begin(), labels.end(), labellings.begin() + j * k.n);
    }
    std::vector<double> many(2 * k.n_labellings), one(2 * k.n_labellings);
    refit.compute_many(labellings.data(), k.n_labellings, many.data());
    for (int64_t j = 0; j < k.n_labellings; ++j)
      refit.compute(labellings.data() + j * k.n, one.data() + 2 * j);
    for (int64_t q = 0; q < 2 * k.n_labellings; ++q)
      EXPECT_TRUE(same_bits(many[q], one[q]))
          << "n " << k.n << " p " << k.p << " labelling " << q / 2 << ": " << many[q] << " vs "
          << one[q];
  }
}

// Every number of labellings in one batch (the projection takes that many
// axes at once) and unit counts on either side of a multiple of eight, the
// last four units short or whole: the bits of one labelling at a time, with
// groups of one, non-finite rows and the padding columns of a stride.
TEST(InferenceStatistics, RefitAxisEveryBatchSizeKeepsTheBitsOfOne) {
  std::mt19937_64 gen(29);
  for (const int64_t n : {4, 6, 8, 11, 12, 16, 21, 1003})
    for (const int64_t p : {1, 13, 45}) {
      std::vector<double> rows = tied_rows(n, p, gen);
      if (n > 8 && p == 13) {  // NaN scores throughout, U by its rule for them
        rows[9 * p - 1] = -std::numeric_limits<double>::infinity();
        rows[(n - 2) * p] = kNaN;
      }
      inf::RefitAxis refit(rows.data(), n, p);
      for (int64_t m = 1; m <= inf::RefitAxis::kBatch; ++m) {
        std::vector<uint8_t> labellings(m * n);
        for (int64_t j = 0; j < m; ++j) {
          const int64_t n0 = j == 0 ? 1 : j == 1 ? n - 1 : 1 + (j * 7) % (n - 1);
          const auto labels = random_labels(n, n0, gen);
          std::copy(labels.begin(), labels.end(), labellings.begin() + j * n);
        }
        std::vector<double> many(2 * m), one(2 * m);
        refit.compute_many(labellings.data(), m, many.data());
        for (int64_t j = 0; j < m; ++j)
          refit.compute(labellings.data() + j * n, one.data() + 2 * j);
        for (int64_t q = 0; q < 2 * m; ++q)
          EXPECT_TRUE(same_bits(many[q], one[q]))
              << "n " << n << " p " << p << " batch " << m << " output " << q << ": " << many[q]
              << " vs " << one[q];
      }
    }
}

// Drawn relabellings go to the statistic a batch at a time: the same
// statistics, in order, as drawing and computing one at a time, whatever
// the design (units, clusters, strata) and however many draws.
TEST(InferenceStatistics, DrawnBatchesMatchOneDrawAtATime) {
  std::mt19937_64 gen(31);
  const int64_t n = 37, p = 5;
  std::vector<double> rows = tied_rows(n, p, gen);
  std::vector<int64_t> identity(n);
  std::iota(identity.begin(), identity.end(), 0);
  // Clusters of three units (the last of one) in two strata.
  std::vector<int64_t> cluster(n);
  for (int64_t i = 0; i < n; ++i) cluster[i] = i / 3;
  const int64_t n_clusters = (n + 2) / 3;
  std::vector<int64_t> clusters(n_clusters);
  std::iota(clusters.begin(), clusters.end(), 0);
  const inf::Design designs[] = {
      inf::Design(identity, {0, n}, identity, {15, n - 15}, 2),
      inf::Design(identity, {0, 20, n}, identity, {8, 12, 9, n - 29}, 2),
      inf::Design(cluster, {0, 6, n_clusters}, clusters, {3, 3, 2, n_clusters - 8}, 2)};
  inf::RefitAxis refit(rows.data(), n, p);
  for (const inf::Design& design : designs)
    for (int64_t n_draws : {1, 7, 8, 9, 30}) {
      Stream a{std::mt19937(4)}, b{std::mt19937(4)};
      std::vector<double> drawn(2 * n_draws), single(2 * n_draws);
      inf::random_statistics(design, refit, a.source(), n_draws, drawn.data());
      std::vector<uint8_t> labels(n);
      auto source = b.source();
      for (int64_t k = 0; k < n_draws; ++k) {
        design.draw(source, labels.data());
        refit.compute(labels.data(), single.data() + 2 * k);
      }
      for (int64_t q = 0; q < 2 * n_draws; ++q)
        EXPECT_TRUE(same_bits(drawn[q], single[q])) << n_draws << " draws, output " << q;
      // The streams end in the same place.
      EXPECT_EQ(a.gen(), b.gen());
    }
}

TEST(InferenceStatistics, NetworkTestMatchesTheDistanceFormula) {
  std::mt19937_64 gen(3);
  const int64_t n = 30, p = 4;
  std::vector<double> rows = tied_rows(n, p, gen);
  for (int64_t i = 0; i < n; ++i) rows[i * p + 3] = 0.25;  // constant: NaN t, left out of max
  for (int64_t k : {2, 3}) {
    inf::NetworkTest test(rows.data(), n, p, k);
    std::vector<double> out(test.n_outputs());
    std::vector<uint8_t> labels(n);
    for (int64_t i = 0; i < n; ++i) labels[i] = static_cast<uint8_t>(i % k);
    std::shuffle(labels.begin(), labels.end(), gen);
    test.compute(labels.data(), out.data());
    // SS from squared distances: SS_T = Σ_{i<j} d²/N, SS_W = Σ_g Σ_{i<j in g} d²/n_g.
    double ss_total = 0, ss_within = 0;
    std::vector<double> count(k, 0);
    for (int64_t i = 0; i < n; ++i) count[labels[i]] += 1;
    for (int64_t i = 0; i < n; ++i)
      for (int64_t j = i + 1; j < n; ++j) {
        double d2 = 0;
        for (int64_t c = 0; c < p; ++c) d2 += std::pow(rows[i * p + c] - rows[j * p + c], 2);
        ss_total += d2 / n;
        if (labels[i] == labels[j]) ss_within += d2 / count[labels[i]];
      }
    const double f = ((ss_total - ss_within) / (k - 1)) / (ss_within / (n - k));
    EXPECT_NEAR(out[0], f, 1e-10 * f);
    if (k == 2) {
      double largest = 0;
      for (int64_t c = 0; c < p; ++c) {
        std::vector<double> a, b;
        for (int64_t i = 0; i < n; ++i) (labels[i] == 0 ? a : b).push_back(rows[i * p + c]);
        if (c == 3) {
          EXPECT_TRUE(std::isnan(out[1 + c]));
          continue;
        }
        const double t = plain_welch(a, b);
        EXPECT_NEAR(out[1 + c], t, 1e-9 * (1 + std::fabs(t)));
        largest = std::max(largest, std::fabs(t));
      }
      EXPECT_NEAR(out[1 + p], largest, 1e-9 * largest);
    }
  }
}

TEST(InferenceStatistics, GivenLabellingsAreCheckedAndDrawsMatchGivenOnes) {
  std::mt19937_64 gen(2);
  const int64_t n = 12, p = 3;
  std::vector<double> rows = tied_rows(n, p, gen);
  inf::RefitAxis refit(rows.data(), n, p);
  std::vector<uint8_t> bad(n, 0);
  bad[3] = 2;
  double out[2];
  EXPECT_THROW(inf::given_statistics(refit, bad.data(), 1, 2, out), std::invalid_argument);

  std::vector<int64_t> identity(n);
  std::iota(identity.begin(), identity.end(), 0);
  inf::Design design(identity, {0, n}, identity, {5, 7}, 2);
  Stream a{std::mt19937(9)}, b{std::mt19937(9)};
  std::vector<double> drawn(2 * 30), given(2 * 30);
  inf::random_statistics(design, refit, a.source(), 30, drawn.data());
  std::vector<uint8_t> labellings(30 * n);
  auto source = b.source();
  for (int k = 0; k < 30; ++k) design.draw(source, labellings.data() + k * n);
  inf::given_statistics(refit, labellings.data(), 30, 2, given.data());
  for (int k = 0; k < 60; ++k) EXPECT_EQ(drawn[k], given[k]) << k;
}

}  // namespace
