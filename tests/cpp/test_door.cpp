#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "door_by_rows.hpp"

using namespace norv_test;

namespace {

const double nan_ = std::numeric_limits<double>::quiet_NaN();
const double inf_ = std::numeric_limits<double>::infinity();
const std::vector<int32_t> no_ids;

// Window pooling written out the plain way: find the window, then add the
// non-missing values oldest row first, skipping (not zeroing) missing ones.
arma::mat reference_pool(const arma::mat& x, int L, bool mean, bool linear,
                         const std::vector<int32_t>& ids) {
  const int n = static_cast<int>(x.n_rows), m = static_cast<int>(x.n_cols);
  arma::mat out(n, m, arma::fill::zeros);
  if (L < 1) L = 1;
  const bool use_ids = !ids.empty() && static_cast<int>(ids.size()) >= n;
  for (int i = 0; i < n; ++i) {
    int s = std::max(i - L + 1, 0);
    if (use_ids)
      for (int j = i; j >= s; --j)
        if (ids[j] != ids[i]) {
          s = j + 1;
          break;
        }
    for (int k = 0; k < m; ++k) {
      double acc = 0.0, total = 0.0;
      for (int j = s; j <= i; ++j) {
        const double w = linear ? j - s + 1.0 : 1.0;
        if (std::isnan(x(j, k))) continue;
        acc += x(j, k) * w;
        total += w;
      }
      if (mean) acc = total > 0 ? acc / total : nan_;
      out(i, k) = acc;
    }
  }
  return out;
}

arma::mat reference_ema(const arma::mat& x, const std::vector<int32_t>& ids, double alpha) {
  const arma::uword n = x.n_rows;
  arma::mat out = x;
  const double a = alpha < 1 ? std::max(alpha, 1e-6) : 1.0;
  const bool use_ids = !ids.empty() && ids.size() >= n;
  for (arma::uword i = 1; i < n; ++i) {
    if (use_ids && ids[i] != ids[i - 1]) continue;
    for (arma::uword k = 0; k < x.n_cols; ++k) {
      const double p = out(i - 1, k);
      const double v = std::isnan(x(i, k)) ? p : x(i, k);
      volatile double old_part = (1 - a) * p;  // keep the two products apart
      volatile double new_part = a * v;
      out(i, k) = old_part + new_part;
    }
  }
  return out;
}

// Same bits, so NaN matches NaN and +0.0 does not match -0.0.
::testing::AssertionResult same_bits(const arma::mat& a, const arma::mat& b) {
  if (a.n_rows != b.n_rows || a.n_cols != b.n_cols)
    return ::testing::AssertionFailure() << "shape " << a.n_rows << "x" << a.n_cols << " vs "
                                         << b.n_rows << "x" << b.n_cols;
  for (arma::uword i = 0; i < a.n_rows; ++i)
    for (arma::uword k = 0; k < a.n_cols; ++k) {
      const double x = a(i, k), y = b(i, k);
      const bool same = (std::isnan(x) && std::isnan(y)) || std::memcmp(&x, &y, sizeof x) == 0;
      if (!same) return ::testing::AssertionFailure() << "(" << i << ", " << k << "): " << x
                                                      << " vs " << y;
    }
  return ::testing::AssertionSuccess();
}

// Every rule (sum or mean, flat or linear weights) at each lookback, bit for
// bit against the plain window sum.
void expect_pooling_matches_reference(const arma::mat& x, const std::vector<int>& lookbacks,
                                      const std::vector<int32_t>& ids) {
  for (const int L : lookbacks)
    for (const bool mean : {false, true})
      for (const bool linear : {false, true})
        EXPECT_TRUE(same_bits(lookback_pool(x, L, mean, linear, ids),
                              reference_pool(x, L, mean, linear, ids)))
            << "cols=" << x.n_cols << " L=" << L << " mean=" << mean << " linear=" << linear
            << " ids=" << ids.size();
}

// Counts of mixed magnitude, with missing, infinite and signed-zero values,
// so that any other order of summation or a skipped NaN shows in the bits.
arma::mat awkward_block(arma::uword rows, arma::uword cols, unsigned seed) {
  arma::arma_rng::set_seed(seed);
  arma::mat x = arma::randn(rows, cols) % arma::exp2(arma::randi<arma::mat>(rows, cols, arma::distr_param(-30, 30)));
  const arma::mat u = arma::randu(rows, cols);
  for (arma::uword e = 0; e < x.n_elem; ++e) {
    if (u(e) < 0.1) x(e) = nan_;
    else if (u(e) < 0.12) x(e) = -0.0;
    else if (u(e) < 0.125) x(e) = u(e) < 0.1225 ? inf_ : -inf_;
  }
  return x;
}

}  // namespace

TEST(LookbackPool, MatchesThePlainWindowSumBitForBit) {
  // 7 columns exercise the vector tails; 1100 columns span several slices.
  const std::vector<std::vector<int32_t>> id_lists = {
      {}, {0, 0, 0, 1, 1, 5, 5, 5, 5, 5, 0, 0, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}};
  for (const arma::uword cols : {1u, 7u, 1100u}) {
    const arma::mat x = awkward_block(30, cols, 11 + cols);
    for (const auto& ids : id_lists) expect_pooling_matches_reference(x, {-2, 1, 2, 5, 40}, ids);
  }
}

TEST(LookbackPool, SumsOldestRowFirst) {
  // (1e16 + 1) - 1e16 is 0 in doubles; any other order gives 1 or 2.
  const arma::mat x = arma::vec{1e16, 1.0, -1e16, 1.0};
  const arma::mat sum = lookback_pool(x, 3, false, false, no_ids);
  EXPECT_EQ(sum(2, 0), 0.0);
  EXPECT_EQ(sum(3, 0), -1e16);  // (1 - 1e16) + 1 rounds back to -1e16
}

TEST(LookbackPool, WindowsStopAtSegmentChanges) {
  const arma::mat x = arma::regspace(1, 5);  // one column 1..5
  const std::vector<int32_t> ids = {1, 1, 2, 2, 1};
  const arma::vec sum = lookback_pool(x, 3, false, false, ids);
  EXPECT_TRUE(arma::approx_equal(sum, arma::vec{1, 3, 3, 7, 5}, "absdiff", 0.0));
  // Too few ids: ignored. More ids than rows: the extra ones do nothing.
  EXPECT_TRUE(same_bits(lookback_pool(x, 3, false, false, {1, 1, 2}),
                        lookback_pool(x, 3, false, false, no_ids)));
  EXPECT_TRUE(same_bits(lookback_pool(x, 3, false, false, {1, 1, 2, 2, 1, 9, 9}), sum));
}

TEST(LookbackPool, LinearWeightsCountFromTheActualWindowStart) {
  const arma::mat x = {{1.0, 1.0}, {10.0, nan_}, {100.0, 4.0}, {1000.0, 8.0}};
  const std::vector<int32_t> ids = {0, 0, 0, 3};
  const arma::mat sum = lookback_pool(x, 2, false, true, no_ids);
  EXPECT_TRUE(arma::approx_equal(sum.col(0), arma::vec{1, 21, 210, 2100}, "absdiff", 0.0));
  const arma::mat mean = lookback_pool(x, 2, true, true, no_ids);
  EXPECT_DOUBLE_EQ(mean(1, 0), 7.0);
  EXPECT_EQ(mean(2, 1), 4.0);  // previous row missing: 2·4 / 2
  // The first row of a segment weighs 1 even where L rows would fit.
  const arma::mat seg = lookback_pool(x, 3, false, true, ids);
  EXPECT_EQ(seg(2, 0), 1.0 + 2 * 10.0 + 3 * 100.0);
  EXPECT_EQ(seg(3, 0), 1000.0);
}

TEST(LookbackPool, MissingAndSignedZeroWindows) {
  const arma::mat x = {{nan_, -0.0, 2.0}, {nan_, -0.0, nan_}, {nan_, nan_, inf_}};
  const arma::mat sum = lookback_pool(x, 3, false, false, no_ids);
  const arma::mat mean = lookback_pool(x, 3, true, false, no_ids);
  for (arma::uword i = 0; i < 3; ++i) {
    EXPECT_EQ(sum(i, 0), 0.0);
    EXPECT_TRUE(std::isnan(mean(i, 0)));
    // +0.0 + -0.0 is +0.0: the sum of negative zeros is a positive zero.
    EXPECT_FALSE(std::signbit(sum(i, 1))) << i;
    EXPECT_FALSE(std::signbit(mean(i, 1))) << i;
  }
  EXPECT_EQ(mean(1, 2), 2.0);
  EXPECT_EQ(sum(2, 2), inf_);
  const arma::mat opposite = arma::vec{inf_, -inf_};
  EXPECT_TRUE(std::isnan(lookback_pool(opposite, 2, false, false, no_ids)(1, 0)));
  // L = 1: mean returns the input, sum replaces NaN by 0; both turn -0.0
  // into +0.0, since the window sum starts from +0.0.
  arma::mat positive_zeros = x;
  positive_zeros.replace(-0.0, 0.0);
  EXPECT_TRUE(same_bits(lookback_pool(x, 1, true, true, no_ids), positive_zeros));
  arma::mat zeroed = positive_zeros;
  zeroed.replace(nan_, 0.0);
  EXPECT_TRUE(same_bits(lookback_pool(x, 0, false, false, no_ids), zeroed));
}

// Whole-number columns of every kind a running window sum must get right:
// counts with missing values and negative zeros, signed counts, integers so
// large that their column total lands just below or just above 2^53, and
// columns spoilt by fractions or by one infinity.
arma::mat whole_number_block(arma::uword rows, arma::uword cols, unsigned seed) {
  arma::arma_rng::set_seed(seed);
  const double two52 = 4503599627370496.0;
  arma::mat x(rows, cols);
  for (arma::uword k = 0; k < cols; ++k) {
    const arma::vec u = arma::randu(rows);
    const arma::vec counts = arma::floor(arma::randu(rows) * 5);
    for (arma::uword i = 0; i < rows; ++i) {
      switch (k % 6) {
        case 0: x(i, k) = u(i) < 0.1 ? nan_ : u(i) < 0.2 ? -0.0 : counts(i); break;
        case 1: x(i, k) = counts(i) - 2; break;
        case 2: x(i, k) = (i % 2 ? -1.0 : 1.0) * (two52 / rows) + counts(i); break;
        case 3: x(i, k) = i == 0 ? two52 * 1.5 : i == 1 ? two52 / 2 : counts(i); break;
        case 4: x(i, k) = counts(i) + (i % 3) / 3.0; break;
        default: x(i, k) = i == rows - 1 ? (u(i) < 0.5 ? inf_ : -inf_) : counts(i);
      }
    }
  }
  return x;
}

TEST(LookbackPool, WholeNumberWindowsMatchThePlainSumBitForBit) {
  const std::vector<int32_t> ids = {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
                                    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 7, 4, 4, 4, 4, 4, 4, 4,
                                    4, 4, 4, 4, 4, 4, 4, 4, 4, 4};
  for (const arma::uword cols : {1u, 6u, 13u, 1100u}) {
    const arma::mat x = whole_number_block(50, cols, 3 + cols);
    for (const auto& segments : {no_ids, ids})
      expect_pooling_matches_reference(x, {8, 9, 31, 1000}, segments);
  }
}

TEST(LookbackPool, LongWindowsOfCounts) {
  const arma::uword n = 20000;
  const arma::mat ones(n, 2, arma::fill::ones);
  const arma::mat sum = lookback_pool(ones, static_cast<int32_t>(n), false, false, no_ids);
  const arma::mat mean = lookback_pool(ones, static_cast<int32_t>(n), true, true, no_ids);
  for (arma::uword i = 0; i < n; i += 997) {
    EXPECT_EQ(sum(i, 1), static_cast<double>(i + 1));
    EXPECT_EQ(mean(i, 0), 1.0);
  }
}

TEST(LookbackPool, EmptyBlocksKeepTheirShape) {
  for (const auto& shape : {std::pair<int, int>{0, 3}, {4, 0}, {0, 0}}) {
    const arma::mat x(shape.first, shape.second);
    const arma::mat out = lookback_pool(x, 5, true, true, {1, 2});
    EXPECT_EQ(out.n_rows, x.n_rows);
    EXPECT_EQ(out.n_cols, x.n_cols);
    const arma::mat ema = ema_smooth(x, {}, 0.3);
    EXPECT_EQ(ema.n_rows, x.n_rows);
    EXPECT_EQ(ema.n_cols, x.n_cols);
  }
}

TEST(EmaSmooth, MatchesTheRecurrenceBitForBit) {
  const arma::mat x = awkward_block(40, 9, 3);
  std::vector<int32_t> ids(40, 4);
  for (int i = 13; i < 40; ++i) ids[i] = i < 25 ? -1 : 4;
  for (const double alpha : {0.1, 0.37, 0.999, 1.0, 3.0, 0.0, -1.0, nan_})
    for (const auto& id_list : {no_ids, ids})
      EXPECT_TRUE(same_bits(ema_smooth(x, id_list, alpha), reference_ema(x, id_list, alpha)))
          << alpha;
}

TEST(EmaSmooth, SmallCases) {
  const arma::mat ramp = arma::vec{0.0, 2.0, 4.0};
  EXPECT_TRUE(same_bits(ema_smooth(ramp, no_ids, 0.5), arma::vec{0.0, 1.0, 2.5}));
  // alpha >= 1 or NaN: the input itself.
  for (const double alpha : {1.0, 7.0, nan_}) EXPECT_TRUE(same_bits(ema_smooth(ramp, no_ids, alpha), ramp));
  // alpha <= 0 acts as 1e-6.
  EXPECT_DOUBLE_EQ(ema_smooth(ramp, no_ids, -5.0)(1, 0), 2e-6);
  const arma::mat row = {{1.0, nan_, 3.0}};
  EXPECT_TRUE(same_bits(ema_smooth(row, no_ids, 0.4), row));

  // [7, 7, 3, 3]: rows 0 and 2 are copies, a NaN start stays NaN until the
  // next segment, a later NaN repeats the previous value.
  const arma::mat x = {{nan_, 1.0}, {5.0, nan_}, {2.0, 6.0}, {4.0, 8.0}};
  const arma::mat out = ema_smooth(x, {7, 7, 3, 3}, 0.5);
  EXPECT_TRUE(std::isnan(out(1, 0)));
  EXPECT_EQ(out(1, 1), 1.0);
  EXPECT_EQ(out(2, 0), 2.0);
  EXPECT_EQ(out(2, 1), 6.0);
  EXPECT_EQ(out(3, 0), 3.0);
  EXPECT_EQ(out(3, 1), 7.0);
  EXPECT_TRUE(same_bits(ema_smooth(x, {7, 7, 3}, 0.5), ema_smooth(x, no_ids, 0.5)));
}
