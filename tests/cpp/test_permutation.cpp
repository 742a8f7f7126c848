#include <gtest/gtest.h>

#include <armadillo>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "modeling/modeling.hpp"
#include "permutation/partner_runs.hpp"
#include "permutation/permutation.hpp"

namespace perm = norv::permutation;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool same_bits(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  uint64_t x, y;
  std::memcpy(&x, &a, 8);
  std::memcpy(&y, &b, 8);
  return x == y;
}

// Units × dims values drawn from a few levels (ties), with some specials.
std::vector<double> draw_values(int64_t n, int64_t dims, std::mt19937_64& gen,
                                const std::vector<double>& specials) {
  std::vector<double> v(n * dims);
  std::uniform_int_distribution<int> level(0, 5);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> unit;
  for (double& x : v) {
    const double u = unit(gen);
    if (!specials.empty() && u < 0.08)
      x = specials[static_cast<size_t>(unit(gen) * specials.size())];
    else
      x = u < 0.5 ? level(gen) * 0.25 : normal(gen) * 3.0;
  }
  return v;
}

std::vector<int64_t> draw_orders(int64_t n, int64_t count, std::mt19937_64& gen) {
  std::vector<int64_t> orders(n * count);
  for (int64_t k = 0; k < count; ++k) {
    std::iota(orders.begin() + k * n, orders.begin() + (k + 1) * n, int64_t(0));
    std::shuffle(orders.begin() + k * n, orders.begin() + (k + 1) * n, gen);
  }
  return orders;
}

bool is_constant(const std::vector<double>& v) {
  return std::isfinite(v[0]) && std::all_of(v.begin(), v.end(), [&](double x) { return x == v[0]; });
}

// The permutation test's t where both groups are constant (group_stats: NaN):
// a perfect separation is infinite, a constant pooled sample undefined.
double separation_t(double value1, double value2) {
  return value1 > value2 ? kInf : value1 < value2 ? -kInf : kNaN;
}

// The relabelled pair of one dimension without NaN, as group_stats sees it
// (but for the rule on constant groups).
void expect_matches_group_stats(const std::vector<double>& values, int64_t n, int64_t dims,
                                int64_t n1, const std::vector<int64_t>& orders, int64_t count,
                                perm::NanMode mode) {
  const perm::Study study(values.data(), n, dims, n1, mode);
  std::vector<double> t(count * dims), U(count * dims);
  study.statistics(orders.data(), count, t.data(), U.data());
  for (int64_t k = 0; k < count; ++k) {
    const int64_t* order = orders.data() + k * n;
    for (int64_t d = 0; d < dims; ++d) {
      std::vector<double> x, y;
      bool has_nan = false;
      for (int64_t p = 0; p < n; ++p) has_nan |= std::isnan(values[p * dims + d]);
      // Group sizes without NaN: NaN units keep their original group count.
      int64_t valid1 = 0;
      for (int64_t i = 0; i < n1; ++i) valid1 += !std::isnan(values[i * dims + d]);
      x.clear();
      y.clear();
      for (int64_t p = 0; p < n; ++p) {
        const double value = values[order[p] * dims + d];
        if (std::isnan(value)) continue;
        (static_cast<int64_t>(x.size()) < valid1 ? x : y).push_back(value);
      }
      double expected_t = kNaN, expected_U = kNaN;
      if (!(has_nan && mode == perm::NanMode::propagate) && !x.empty() && !y.empty()) {
        const auto r = norv::modeling::group_stats(arma::mat(x), arma::mat(y));
        expected_t = r.t[0];
        expected_U = r.U[0];
        if (x.size() > 1 && y.size() > 1 && is_constant(x) && is_constant(y))
          expected_t = separation_t(x[0], y[0]);
      }
      ASSERT_TRUE(same_bits(t[k * dims + d], expected_t))
          << "t, relabelling " << k << " dim " << d << ": " << t[k * dims + d] << " vs "
          << expected_t;
      ASSERT_TRUE(same_bits(U[k * dims + d], expected_U))
          << "U, relabelling " << k << " dim " << d << ": " << U[k * dims + d] << " vs "
          << expected_U;
    }
  }
}

}  // namespace

TEST(Permutation, EveryRelabellingMatchesGroupStatsBitForBit) {
  std::mt19937_64 gen(7);
  struct Shape {
    int64_t n1, n2, dims;
  };
  for (const Shape& s : {Shape{1, 1, 2}, Shape{1, 4, 3}, Shape{2, 2, 3}, Shape{3, 5, 4},
                         Shape{17, 30, 5}, Shape{101, 64, 3}}) {
    const int64_t n = s.n1 + s.n2;
    const auto values = draw_values(n, s.dims, gen, {});
    const auto orders = draw_orders(n, 40, gen);
    expect_matches_group_stats(values, n, s.dims, s.n1, orders, 40, perm::NanMode::propagate);
  }
}

TEST(Permutation, InfinitiesAndHugeValuesTakeArmadillosRobustPath) {
  std::mt19937_64 gen(11);
  for (const auto& specials : {std::vector<double>{kInf, -kInf},
                               std::vector<double>{1e308, -1e308, 1.7e308},
                               std::vector<double>{1e-310, -0.0, 0.0}}) {
    const auto values = draw_values(40, 4, gen, specials);
    const auto orders = draw_orders(40, 60, gen);
    expect_matches_group_stats(values, 40, 4, 15, orders, 60, perm::NanMode::propagate);
  }
}

TEST(Permutation, NanDimensionsPropagateOrAreOmittedUnitByUnit) {
  std::mt19937_64 gen(3);
  const auto values = draw_values(30, 4, gen, {kNaN});
  const auto orders = draw_orders(30, 50, gen);
  expect_matches_group_stats(values, 30, 4, 12, orders, 50, perm::NanMode::propagate);
  expect_matches_group_stats(values, 30, 4, 12, orders, 50, perm::NanMode::omit);
}

TEST(Permutation, ConstantGroupsAreSeparatedUnlessThePoolIsConstant) {
  // Two dimensions, 2 + 2 units; the second dimension is constant overall.
  const std::vector<double> values{1, 7, 1, 7, 0, 7, 0, 7};
  const perm::Study study(values.data(), 4, 2, 2, perm::NanMode::propagate);
  const std::vector<int64_t> orders{0, 1, 2, 3,  2, 3, 0, 1,  0, 2, 1, 3,  1, 0, 3, 2};
  std::vector<double> t(8), U(8);
  study.statistics(orders.data(), 4, t.data(), U.data());
  EXPECT_EQ(t[0], kInf);
  EXPECT_EQ(t[2], -kInf);
  EXPECT_TRUE(std::isfinite(t[4]));  // 1, 0 against 1, 0: t = 0
  EXPECT_EQ(t[6], kInf);             // the same split in another unit order
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(std::isnan(t[2 * k + 1])) << k;
  // With NaN omitted, the rule holds for the units that are left.
  const std::vector<double> with_nan{1, kNaN, 1, 0, 0};
  const perm::Study omitted(with_nan.data(), 5, 1, 3, perm::NanMode::omit);
  double observed_t, observed_U;
  omitted.observed(&observed_t, &observed_U);
  EXPECT_EQ(observed_t, kInf);
  const std::vector<int64_t> order{3, 1, 4, 0, 2};
  omitted.statistics(order.data(), 1, &observed_t, &observed_U);
  EXPECT_EQ(observed_t, -kInf);
}

TEST(Permutation, ObservedIsTheGivenLabelling) {
  const std::vector<double> values{1, 2, 3, 4, 5, 6};  // 6 units, 1 dimension
  const perm::Study study(values.data(), 6, 1, 3, perm::NanMode::propagate);
  double t, U;
  study.observed(&t, &U);
  EXPECT_DOUBLE_EQ(t, -3.0 / std::sqrt(2.0 / 3.0));
  EXPECT_EQ(U, 0.0);
}

TEST(Permutation, RefusesBadSizesAndIndices) {
  const std::vector<double> values{1, 2, 3};
  EXPECT_THROW(perm::Study(values.data(), 3, 1, 4, perm::NanMode::omit), std::invalid_argument);
  const perm::Study study(values.data(), 3, 1, 1, perm::NanMode::omit);
  const std::vector<int64_t> orders{0, 1, 3};
  double t, U;
  EXPECT_THROW(study.statistics(orders.data(), 1, &t, &U), std::out_of_range);
}

namespace {

// A counter as the word stream: word k is k * 2654435761 (mod 2^32).
uint32_t next_counter(void* state) {
  auto* k = static_cast<uint32_t*>(state);
  return (*k)++ * 2654435761u;
}

}  // namespace

TEST(Permutation, RandomOrdersAreShufflesOfTheIdentity) {
  uint32_t counter = 0;
  const perm::WordSource source{&next_counter, &counter};
  for (uint64_t max : {0u, 1u, 5u, 1000u}) {
    for (int k = 0; k < 50; ++k) EXPECT_LE(perm::random_interval(source, max), max);
  }
  std::vector<int64_t> order(100);
  perm::random_order(source, 100, order.data());
  std::vector<int64_t> sorted(order);
  std::sort(sorted.begin(), sorted.end());
  std::vector<int64_t> identity(100);
  std::iota(identity.begin(), identity.end(), int64_t(0));
  EXPECT_EQ(sorted, identity);
  EXPECT_NE(order, identity);
  EXPECT_THROW(perm::random_interval(source, uint64_t(1) << 40), std::invalid_argument);
}

TEST(Permutation, DrawnRelabellingsEqualTheSameOrdersGivenExplicitly) {
  std::mt19937_64 gen(5);
  const auto values = draw_values(30, 3, gen, {kNaN});
  const perm::Study study(values.data(), 30, 3, 11, perm::NanMode::omit);
  uint32_t a = 7, b = 7;
  std::vector<int64_t> orders(30 * 20);
  for (int k = 0; k < 20; ++k)
    perm::random_order(perm::WordSource{&next_counter, &a}, 30, orders.data() + 30 * k);
  std::vector<double> t1(60), u1(60), t2(60), u2(60);
  study.statistics(orders.data(), 20, t1.data(), u1.data());
  study.random_statistics(perm::WordSource{&next_counter, &b}, 20, t2.data(), u2.data());
  for (int i = 0; i < 60; ++i) {
    EXPECT_TRUE(same_bits(t1[i], t2[i]));
    EXPECT_TRUE(same_bits(u1[i], u2[i]));
  }
}

// Words of numpy's PCG64 seeded with 2026 (its next_uint32 stream), and the
// state numpy keeps after handing out 1001 of them.
uint32_t next_mt(void* state) { return static_cast<uint32_t>((*static_cast<std::mt19937*>(state))()); }

// Past kShuffledRowsUnits the drawn relabellings shuffle the units' rows
// themselves: the same statistics as the same orders given explicitly,
// through the plain sums and through the gathered fallback of huge values.
TEST(Permutation, ShuffledRowsGiveTheStatisticsOfTheirOrders) {
  const int64_t n = perm::Study::kShuffledRowsUnits + 3;
  struct Shape {
    int64_t dims, n1;
    std::vector<double> specials;
  };
  std::mt19937_64 gen(21);
  for (const Shape& s : {Shape{2, n / 2, {}}, Shape{1, 1, {}}, Shape{3, 5, {1e308, -1e308, kInf}},
                         Shape{5, n - 2, {}}}) {
    const auto values = draw_values(n, s.dims, gen, s.specials);
    const perm::Study study(values.data(), n, s.dims, s.n1, perm::NanMode::propagate);
    std::mt19937 a(9), b(9);
    const int64_t count = 3;
    std::vector<int64_t> orders(n * count);
    for (int64_t k = 0; k < count; ++k)
      perm::random_order(perm::WordSource{&next_mt, &a}, n, orders.data() + n * k);
    std::vector<double> t1(count * s.dims), u1(t1.size()), t2(t1.size()), u2(t1.size());
    study.statistics(orders.data(), count, t1.data(), u1.data());
    study.random_statistics(perm::WordSource{&next_mt, &b}, count, t2.data(), u2.data());
    for (size_t i = 0; i < t1.size(); ++i) {
      EXPECT_TRUE(same_bits(t1[i], t2[i])) << s.dims << " dims, " << i << ": " << t1[i] << " vs " << t2[i];
      EXPECT_TRUE(same_bits(u1[i], u2[i])) << s.dims << " dims, " << i;
    }
    EXPECT_EQ(a(), b());  // the same words consumed
  }
}

TEST(Permutation, Pcg64GivesNumpysWordsAndState) {
  perm::Pcg64 generator(0x8b4e2f84ea4132ebull, 0x2d429278cd96cb05ull, 0xbec6782ecb0472d8ull,
                        0xdd766bd09854840bull, false, 0);
  const uint32_t first[] = {0xda12f9aa, 0x2dceac04, 0x06c34cbf, 0xa3d15967, 0x5d8ff1ea};
  for (uint32_t word : first) EXPECT_EQ(generator.next32(), word);
  uint32_t last = 0;
  for (int k = 5; k < 1001; ++k) last = generator.next32();
  EXPECT_EQ(last, 0x74888576u);
  EXPECT_EQ(generator.state_high(), 0x0b34a996eb89c5d3ull);
  EXPECT_EQ(generator.state_low(), 0x77297f3739abd008ull);
  EXPECT_TRUE(generator.has_word());
  EXPECT_EQ(generator.word(), 0xdf0775a8u);

  // Carried on from that state, the waiting word comes first.
  perm::Pcg64 resumed(generator.state_high(), generator.state_low(), 0xbec6782ecb0472d8ull,
                      0xdd766bd09854840bull, true, generator.word());
  for (int k = 0; k < 700; ++k) EXPECT_EQ(resumed.next32(), generator.next32());
  EXPECT_EQ(resumed.state_low(), generator.state_low());
  EXPECT_EQ(resumed.has_word(), generator.has_word());
  EXPECT_EQ(resumed.word(), generator.word());
}

// The buffered words (in vectors where the processor has AVX-512) against
// numpy's PCG64 one step at a time, over many refills, from states whose
// sums carry across the halves, resumed with a waiting word or not.
TEST(Permutation, Pcg64BufferedWordsAreTheOnesOfOneStepAtATime) {
  typedef perm::Pcg64::Word128 Word;
  const uint64_t ones = ~uint64_t(0);
  struct Seed {
    uint64_t state_high, state_low, increment_high, increment_low;
  };
  for (const Seed& seed : {Seed{1, 2, 3, 5}, Seed{ones, ones, ones, ones},
                           Seed{0x8b4e2f84ea4132ebull, ones - 7, ones, 0xdd766bd09854840bull}})
    for (bool has_word : {false, true}) {
      perm::Pcg64 generator(seed.state_high, seed.state_low, seed.increment_high,
                            seed.increment_low, has_word, 0x5eedu);
      const Word increment = (Word(seed.increment_high) << 64) | seed.increment_low;
      Word state = (Word(seed.state_high) << 64) | seed.state_low;
      std::vector<uint32_t> plain;
      if (has_word) plain.push_back(0x5eedu);
      for (int k = 0; k < 1000; ++k) {
        state = perm::Pcg64::step(state, increment);
        const uint64_t out = perm::Pcg64::output(state);
        plain.push_back(static_cast<uint32_t>(out));
        plain.push_back(static_cast<uint32_t>(out >> 32));
      }
      size_t taken = 0;
      for (size_t run = 1; taken + run < 1200; run = run * 3 % 301 + 1) {
        size_t count;
        const uint32_t* words = generator.waiting(&count);
        const size_t n = std::min(run, count);
        for (size_t t = 0; t < n; ++t) ASSERT_EQ(words[t], plain[taken + t]) << taken + t;
        generator.hand_out(n);
        taken += n;
      }
      for (; taken < 1500; ++taken) ASSERT_EQ(generator.next32(), plain[taken]) << taken;
      // 1500 words handed out: 750 outputs, or 750 after the waiting word (and
      // the high word of the last output waits).
      Word after = (Word(seed.state_high) << 64) | seed.state_low;
      for (int k = 0; k < 750; ++k) after = perm::Pcg64::step(after, increment);
      EXPECT_EQ(generator.state_high(), static_cast<uint64_t>(after >> 64));
      EXPECT_EQ(generator.state_low(), static_cast<uint64_t>(after));
      EXPECT_EQ(generator.has_word(), has_word);
      if (has_word) EXPECT_EQ(generator.word(), plain[1500]);
    }
}

static uint32_t next_pcg64(void* state) { return static_cast<perm::Pcg64*>(state)->next32(); }

// The two-pass shuffle of the drawn relabellings against random_order's
// one draw after another, over many buffers of words.
TEST(Permutation, DrawnFromPcg64EqualsTheOrdersOfItsWordStream) {
  std::mt19937_64 gen(6);
  const auto values = draw_values(700, 2, gen, {kNaN});
  const perm::Study study(values.data(), 700, 2, 300, perm::NanMode::omit);
  perm::Pcg64 streamed(1, 2, 3, 5, false, 0), drawn(1, 2, 3, 5, false, 0);
  std::vector<int64_t> orders(700 * 6);
  for (int k = 0; k < 6; ++k)
    perm::random_order(perm::WordSource{&next_pcg64, &streamed}, 700, orders.data() + 700 * k);
  std::vector<double> t1(12), u1(12), t2(12), u2(12);
  study.statistics(orders.data(), 6, t1.data(), u1.data());
  study.random_statistics(drawn, 6, t2.data(), u2.data());
  for (int i = 0; i < 12; ++i) {
    EXPECT_TRUE(same_bits(t1[i], t2[i]));
    EXPECT_TRUE(same_bits(u1[i], u2[i]));
  }
  EXPECT_EQ(drawn.state_low(), streamed.state_low());
  EXPECT_EQ(drawn.has_word(), streamed.has_word());
}

// The sixteen-word loops (AVX-512, or the plain loops where it is missing)
// against the definition, one word at a time from a twin generator: the
// same i returned, the same partners, the same words handed out. Levels from
// the bottom, middle and top of a mask, a stop within 15 of i (the plain
// tail alone), the top of the 32-bit range, a start with numpy's waiting
// word, and starts a few words before a refill (a run too short for sixteen).
TEST(Permutation, SixteenWordRunsTakeTheWordsOneAtATimeTakes) {
  struct Level {
    uint64_t i, stop, mask;
  };
  const Level levels[] = {{999, 512, 1023},         {999, 700, 1023},  {1023, 512, 1023},
                          {520, 512, 1023},         {527, 512, 1023},  {255, 128, 255},
                          {600001, 524288, 0xfffff}, {40, 32, 63},      {16, 16, 31},
                          {0xfffffffeull, 0xfffffffeull - 60, 0xffffffffull}};
  for (const Level& level : levels)
    for (int before : {0, 1, 500, 509})
      for (bool has_word : {false, true}) {
        SCOPED_TRACE(testing::Message() << "i " << level.i << ", stop " << level.stop
                                        << ", words before " << before << ", waiting word "
                                        << has_word);
        perm::Pcg64 wide(7, 1 + before, 3, 9, has_word, 0x77u), plain(7, 1 + before, 3, 9,
                                                                       has_word, 0x77u);
        for (int k = 0; k < before; ++k) ASSERT_EQ(wide.next32(), plain.next32());
        // Position i's partner in got[level.i - i] (partners at the top of the
        // 32-bit range are not asked for: no design has that many blocks).
        const bool partners = level.i < (uint64_t(1) << 24);
        if (partners) {
          std::vector<uint32_t> got(level.i + 1, 0), want(level.i + 1, 0);
          uint64_t i = level.i;
          while (i >= level.stop) {
            const uint32_t value = plain.next32() & static_cast<uint32_t>(level.mask);
            want[level.i - i] = value;
            i -= value <= i;
          }
          EXPECT_EQ(perm::runs::partners_down_to_wide(wide, level.i, level.stop, level.mask,
                                                      got.data() + level.i),
                    i);
          EXPECT_EQ(got, want);
          EXPECT_EQ(wide.next32(), plain.next32());
        }
        // Counted only, from where the partners ended.
        uint64_t j = level.i;
        while (j >= level.stop) j -= (plain.next32() & level.mask) <= j;
        EXPECT_EQ(perm::runs::count_down_to_wide(wide, level.i, level.stop, level.mask), j);
        EXPECT_EQ(wide.next32(), plain.next32());
        EXPECT_EQ(wide.state_low(), plain.state_low());
        EXPECT_EQ(wide.has_word(), plain.has_word());
      }
}
