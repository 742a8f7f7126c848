/*
 * Tests per-dimension statistics on matrices of observations: quartile-based and mean-based
 * intervals, centring, the rank-sum test and the combined two-group summary. The interval and
 * centring routines take their input transposed, one column per unit, and must reproduce bit for
 * bit what plain column-wise code gives, so the helpers here build that expected result from the
 * untransposed matrix. Inputs are chosen to stress ordering and rounding: ties, signed zeros,
 * infinities, overflowing sums and NaN. The remaining tests work small cases by hand and fix which
 * error is raised first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "modeling/detail.hpp"
#include "modeling/modeling.hpp"

using namespace norv::modeling;
using namespace norv::modeling::detail;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Stricter than ==: +0.0 and -0.0 differ, and NaNs match only with the same payload. Comparisons
// that expect NaN therefore also test isnan on both sides.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Values with many ties, both signed zeros and infinities.
arma::mat awkward_values(arma::uword rows, arma::uword cols, unsigned seed) {
  std::mt19937 gen(seed);
  // 0.0 and 1.0 are listed twice to make ties more frequent; -0.0 ties with 0.0 in value but not
  // in bits.
  const std::vector<double> pool = {-kInf, -2.5, -1.0, -0.0, 0.0, 0.0, 1.0, 1.0, 3.25, 7.0, kInf};
  std::uniform_int_distribution<size_t> pick(0, pool.size() - 1);
  std::normal_distribution<double> normal;
  arma::mat m(rows, cols);
  // Columns 2, 5, 8 and so on hold normal draws, practically free of ties; the other columns draw
  // from the pool.
  for (arma::uword j = 0; j < cols; ++j)
    for (arma::uword i = 0; i < rows; ++i) m(i, j) = (j % 3 == 2) ? normal(gen) : pool[pick(gen)];
  return m;
}

// A call that returns normally yields "no exception", so a missing error shows up as a text
// mismatch in the caller's EXPECT_EQ.
template <typename F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no exception";
}

// The column-wise routes written out the plain way, with Armadillo's mean
// and SD of each column: every element minus its column's mean, ...
arma::mat reference_center_points(const arma::mat& values) {
  // With zero rows the mean has zero rows as well, so the loop does nothing and each_row() below
  // throws its size error.
  arma::mat means = arma::mean(values, 0);
  for (arma::uword j = 0; j < means.n_elem; ++j)
    means[j] = finite_mean_or(means[j], values.colptr(j), values.n_rows, 1);
  return values.each_row() - means;
}

// ... and [mean, ci_lower, ci_upper] of each column.
arma::mat reference_mean_ci(const arma::mat& points, double conf_level) {
  const int32_t n_units = static_cast<int32_t>(points.n_rows);
  const int32_t n_dims = static_cast<int32_t>(points.n_cols);
  arma::mat result(n_dims, 3);
  // Starting from NaN means that zero units report NaN for the mean and both limits.
  result.fill(kNaN);
  if (n_units == 0) return result;

  // Turns a two-sided level into an upper quantile: 0.95 becomes 1 - 0.05 * 0.5 = 0.975. One unit
  // gives 0 degrees of freedom, but its branch below does not use t.
  const double t = t_quantile(1.0 - (1.0 - conf_level) * 0.5, static_cast<double>(n_units - 1));
  const double root_n = std::sqrt(static_cast<double>(n_units));
  for (int32_t d = 0; d < n_dims; ++d) {
    const arma::vec column = points.col(d);
    const double m = finite_mean_or(arma::mean(column), column.memptr(), column.n_elem, 1);
    result(d, 0) = m;
    // A single value has a mean but no spread, so the interval is the whole line.
    if (n_units == 1) {
      result(d, 1) = -kInf;
      result(d, 2) = kInf;
      continue;
    }
    // Norm type 0 divides by n - 1, in keeping with the n_units - 1 degrees of freedom above.
    const double sd = arma::stddev(column, 0);
    const double s = rescued_sd(sd, sd * sd, m, column.memptr(), column.n_elem, 1);
    // The grouping matters: (t * s) / root_n can round differently in the last bit.
    const double half = t * (s / root_n);
    result(d, 1) = m - half;
    result(d, 2) = half + m;
  }
  return result;
}

}  // namespace

// ---- quantile_type7 and the intervals

TEST(ModelingQuantile, Type7Interpolation) {
  // Type 7 interpolates at position (n - 1) * p of the sorted values. For 1..4 and p = 0.25 that
  // is 0.75, giving 1 + 0.75 * (2 - 1) = 1.75; for {10, 20} it is 0.25, giving 12.5.
  const arma::vec four = {1, 2, 3, 4}, two = {10, 20}, one = {5};
  EXPECT_TRUE(std::isnan(quantile_type7(arma::vec(), 0.5)));
  EXPECT_EQ(quantile_type7(one, 0.3), 5.0);
  EXPECT_EQ(quantile_type7(four, 0.0), 1.0);
  EXPECT_EQ(quantile_type7(four, 1.0), 4.0);
  EXPECT_EQ(quantile_type7(four, 0.25), 1.75);
  EXPECT_EQ(quantile_type7(four, 0.75), 3.25);
  EXPECT_EQ(quantile_type7(two, 0.25), 12.5);
}

TEST(ModelingIntervals, OutlierIntervalIsSymmetricAroundZero) {
  const arma::mat points = {{1, 5}, {2, 5}, {3, 5}, {4, 5}};
  // The input has one row per dimension, the result too. The first dimension's quartiles are 1.75
  // and 3.25, so the fence is 1.5 * 1.5 = 2.25; the second is constant and its fence is 0.
  const arma::mat r = outlier_ci_transposed(points.t(), 1.5);
  ASSERT_EQ(r.n_rows, 2u);
  EXPECT_EQ(r(0, 0), -2.25);
  EXPECT_EQ(r(0, 1), 2.25);
  EXPECT_TRUE(same_bits(r(1, 0), -0.0));  // the negated zero keeps its sign
  EXPECT_TRUE(same_bits(r(1, 1), 0.0));
  EXPECT_TRUE(outlier_ci_transposed(arma::mat(3, 0), 1.5).has_nan());
}

TEST(ModelingIntervals, OutlierIntervalRejectsNaN) {
  // NaN has no place in a sorted order, so it must raise an error instead of giving fences; the
  // expected text is the one arma::sort uses.
  arma::mat points(4, 2, arma::fill::ones);
  points(2, 1) = kNaN;
  EXPECT_EQ(message_of([&] { outlier_ci_transposed(points.t(), 1.5); }), "sort(): detected NaN");
}

TEST(ModelingIntervals, MeanIntervalOfTwoValues) {
  const arma::mat points = {{1.0, 2.0}, {3.0, 2.0}};
  const arma::mat r = mean_ci_transposed(points.t(), 0.95);
  // For 1 and 3 the SD is sqrt(2) and the standard error sqrt(2) / sqrt(2) = 1, so the half width
  // is the t quantile itself.
  const double c = t_quantile(0.975, 1.0);
  EXPECT_EQ(r(0, 0), 2.0);
  EXPECT_DOUBLE_EQ(r(0, 1), 2.0 - c);
  EXPECT_DOUBLE_EQ(r(0, 2), 2.0 + c);
  EXPECT_EQ(r(1, 0), 2.0);  // constant column: zero width
  EXPECT_EQ(r(1, 1), 2.0);
  EXPECT_EQ(r(1, 2), 2.0);
}

namespace {
// Every entry equal bit for bit, NaN matching NaN.
void expect_same_matrix(const arma::mat& got, const arma::mat& expected, const std::string& label) {
  // The shapes come first because the loop indexes both matrices by got's element count. A failing
  // ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(got.n_rows, expected.n_rows) << label;
  ASSERT_EQ(got.n_cols, expected.n_cols) << label;
  for (arma::uword k = 0; k < got.n_elem; ++k)
    ASSERT_TRUE(same_bits(got[k], expected[k]) || (std::isnan(got[k]) && std::isnan(expected[k])))
        << label << " at " << k << ": " << got[k] << " vs " << expected[k];
}
}  // namespace

namespace {
// The outlier fences are, bit for bit, those of the sorted columns.
void expect_fences_of_sorted_columns(const arma::mat& points, const std::string& label) {
  arma::mat expected(points.n_cols, 2);
  for (arma::uword d = 0; d < points.n_cols; ++d) {
    const arma::vec sorted = arma::sort(points.col(d));
    // Infinite quartiles can make this NaN, which the comparison accepts when both sides are NaN.
    const double h = (quantile_type7(sorted, 0.75) - quantile_type7(sorted, 0.25)) * 1.5;
    expected(d, 0) = -h;
    expected(d, 1) = h;
  }
  expect_same_matrix(outlier_ci_transposed(points.t(), 1.5), expected, label);
}
}  // namespace

TEST(ModelingIntervals, OutlierSelectionMatchesSorting) {
  for (unsigned seed = 1; seed <= 4; ++seed)
    for (arma::uword rows : {1u, 2u, 3u, 4u, 5u, 8u, 13u, 100u, 257u, 1025u, 5000u}) {
      arma::mat points = awkward_values(rows, 9, seed);
      // Only signed zeros: which zero lands at a quartile decides the sign.
      std::mt19937 gen(seed);
      // The difference of the quartiles is -0.0 only if the upper one is -0.0 and the lower one
      // 0.0; that would swap the signs of the two fences.
      points.col(8).imbue([&] { return gen() % 2 ? -0.0 : 0.0; });
      expect_fences_of_sorted_columns(points, std::to_string(rows));
    }
}

// Columns long enough for the sampled narrowing, built to defeat a sample:
// sorted and reversed runs, periods that alias with the sampling step, few
// distinct values, heavy tails, and quartiles that sit on a wide gap.
TEST(ModelingIntervals, OutlierSelectionMatchesSortingOnAdversarialColumns) {
  std::mt19937 gen(11);
  std::cauchy_distribution<double> cauchy;
  std::uniform_real_distribution<double> uniform;
  for (arma::uword rows : {1025u, 1031u, 4096u, 10000u, 65537u}) {
    arma::mat points(rows, 11);
    for (arma::uword i = 0; i < rows; ++i) {
      const double x = static_cast<double>(i);
      points(i, 0) = x;
      points(i, 1) = -x;
      points(i, 2) = static_cast<double>(i % 4);
      points(i, 3) = static_cast<double>(i % 256) * 1e-300;
      // 7919 and 17 share no factor, so the values step through all 17 residues in scrambled
      // order.
      points(i, 4) = static_cast<double>((i * 7919) % 17);
      points(i, 5) = cauchy(gen);
      // The lowest quarter is -1e300 and the top quarter infinite, so each quartile lies next to a
      // huge jump where being off by one rank changes the result completely.
      points(i, 6) = i < rows / 4 ? -1e300 : (i < rows * 3 / 4 ? uniform(gen) : kInf);
      points(i, 7) = i % 2 ? 5.0 : 5.0 + 1e-12 * static_cast<double>(i % 8);
      points(i, 8) = i % (rows / 4) == 0 ? 1.0 : 2.0;  // a few low values at the stride
      points(i, 9) = uniform(gen) < 0.5 ? -kInf : kInf;
      points(i, 10) = i % 2 ? 7.0 : uniform(gen);  // the upper quartile's band holds half
    }
    expect_fences_of_sorted_columns(points, std::to_string(rows));
  }
}

TEST(ModelingIntervals, MeanIntervalFromUnitsAsColumnsIsBitIdentical) {
  std::mt19937 gen(8);
  std::normal_distribution<double> normal(5.0, 1e2);
  for (unsigned seed = 1; seed <= 3; ++seed)
    for (arma::uword rows : {0u, 1u, 2u, 3u, 10u, 77u}) {
      arma::mat points = awkward_values(rows, 7, seed);
      points.col(2).imbue([&] { return normal(gen); });
      // Two such values already exceed the largest double, about 1.8e308, so their plain sum is
      // infinite although their mean is finite. A single row cannot overflow.
      if (rows > 1) points.col(5).fill(1.5e308);  // overflowing sums
      // Level 0 asks for the 0.5 quantile, t = 0, and level 1 for the 1.0 quantile, t = infinity;
      // infinity times a zero SD is NaN, and both sides must agree on that too.
      for (double conf : {0.95, 0.0, 1.0, kNaN}) {
        const arma::mat xt = points.t();
        expect_same_matrix(mean_ci_transposed(xt, conf), reference_mean_ci(points, conf),
                           std::to_string(rows) + " conf " + std::to_string(conf));
      }
    }
}

// ---- centring: the row-oriented path against Armadillo's column means

TEST(ModelingCenter, TransposedPathIsBitIdentical) {
  std::mt19937 gen(3);
  std::normal_distribution<double> normal(0.0, 1e3);
  for (arma::uword rows : {1u, 2u, 7u, 64u, 301u})
    for (arma::uword cols : {1u, 5u, 33u}) {
      arma::mat x(rows, cols);
      x.imbue([&] { return normal(gen); });
      // The widths here are 1, 5 and 33, so passing this test also guarantees the column 4 used
      // below.
      if (cols > 3) {
        x(rows - 1, 1) = kInf;      // non-finite mean: Armadillo's running mean
        x(0, 2) = kNaN;
        x.col(3).fill(1.5e308);     // the sum overflows, the running mean does not
        // Opposite infinities in one column make its mean NaN. They need two different rows; with
        // one row both indices would be 0.
        if (rows > 1) x(rows / 2, 4) = -kInf, x(0, 4) = kInf;
      }
      const arma::mat expected = reference_center_points(x);
      const arma::mat xt = x.t();
      // The caller provides the output, one row per dimension, and leaves it uninitialised, so the
      // routine has to write each element itself.
      arma::mat out_t(cols, rows, arma::fill::none);
      center_points_transposed(xt, out_t);
      const arma::mat got = out_t.t();
      ASSERT_EQ(got.n_elem, expected.n_elem);
      for (arma::uword k = 0; k < got.n_elem; ++k)
        ASSERT_TRUE(same_bits(got[k], expected[k]) || (std::isnan(got[k]) && std::isnan(expected[k])))
            << rows << "x" << cols << " at " << k << ": " << got[k] << " vs " << expected[k];
    }
}

TEST(ModelingCenter, LargeOutputWithStreamingStoresIsBitIdentical) {
  // Odd dimension count: every other output row starts off the 16-byte grid.
  arma::mat x(2049, 2049);
  std::mt19937 gen(5);
  std::normal_distribution<double> normal(1.0, 3.0);
  x.imbue([&] { return normal(gen); });
  x(7, 3) = kNaN;
  const arma::mat expected = reference_center_points(x);
  // One output column takes 2049 * 8 = 16392 bytes, which leaves 8 when divided by 16; that is
  // what shifts the start of every other column.
  arma::mat out_t(x.n_cols, x.n_rows, arma::fill::none);
  center_points_transposed(x.t(), out_t);
  const arma::mat got = out_t.t();
  for (arma::uword k = 0; k < got.n_elem; ++k)
    ASSERT_TRUE(same_bits(got[k], expected[k]) || (std::isnan(got[k]) && std::isnan(expected[k])))
        << k;
}

TEST(ModelingCenter, ZeroRowsRaiseTheSizeError) {
  // The transposed routine must raise the same text as each_row() in the reference, naming the
  // untransposed shape 0x3 although it receives 3x0.
  const std::string expected = "each_row(): incompatible size; expected 1x3, got 0x3";
  EXPECT_EQ(message_of([] { reference_center_points(arma::mat(0, 3)); }), expected);
  arma::mat out_t(3, 0);
  EXPECT_EQ(message_of([&] { center_points_transposed(arma::mat(3, 0), out_t); }), expected);
  arma::mat none(0, 4);
  center_points_transposed(arma::mat(0, 4), none);  // rows without columns pass
}

// ---- rank-sum test

TEST(ModelingRankSum, SmallCases) {
  const arma::vec a = {1, 2, 3}, b = {4, 5, 6};
  auto [u, p] = rank_sum_test(a, b);
  EXPECT_EQ(u, 0.0);
  // U's mean is 3 * 3 / 2 = 4.5 and the continuity correction takes 0.5 off the distance, leaving
  // 4; the variance is 3 * 3 * 7 / 12 = 5.25. erfc(z / sqrt(2)) is the two-sided normal tail.
  EXPECT_DOUBLE_EQ(p, std::erfc((4.0 / std::sqrt(5.25)) / std::sqrt(2.0)));

  std::tie(u, p) = rank_sum_test(a, a);
  EXPECT_EQ(u, 4.5);
  // U sits exactly on its mean, where an unclamped correction would make z negative and push the
  // p-value above 1.
  EXPECT_EQ(p, 1.0);

  // Ties: ranks 1, 3, 3 | 3, 5; U = 1, tie sum 24, variance 0.5 * (6 - 1.2).
  std::tie(u, p) = rank_sum_test(arma::vec{1, 2, 2}, arma::vec{2, 3});
  // The first group's ranks sum to 7, less 3 * 4 / 2 = 6. The three tied values give 3³ - 3 = 24,
  // and 24 / (5 * 4) = 1.2 is the reduction in the variance.
  EXPECT_EQ(u, 1.0);
  EXPECT_DOUBLE_EQ(p, std::erfc((1.5 / std::sqrt(2.4)) / std::sqrt(2.0)));

  std::tie(u, p) = rank_sum_test(arma::vec{4, 4}, arma::vec{4, 4, 4});  // zero variance
  // All five values tie: the tie term 120 / 20 = 6 cancels the 6 in the variance. U equals its
  // mean of 3, and p is 1 rather than the outcome of 0 / 0.
  EXPECT_EQ(u, 3.0);
  EXPECT_EQ(p, 1.0);

  // With one value per group U is at most 0.5 from its mean, which the continuity correction
  // removes entirely, so p is 1 in each case.
  for (const auto& [x, y, expected_u] : std::vector<std::tuple<double, double, double>>{
           {1, 2, 0.0}, {2, 1, 1.0}, {3, 3, 0.5}}) {
    std::tie(u, p) = rank_sum_test(arma::vec{x}, arma::vec{y});
    EXPECT_EQ(u, expected_u);
    EXPECT_EQ(p, 1.0);
  }

  std::tie(u, p) = rank_sum_test(arma::vec(), b);
  EXPECT_TRUE(std::isnan(u) && std::isnan(p));
  EXPECT_EQ(message_of([&] { rank_sum_test(arma::vec{1, kNaN}, b); }),
            "sort_index(): detected NaN");
}

// ---- group_stats

TEST(ModelingGroupStats, SortedRanksAndMediansMatchTheDirectRoutines) {
  for (unsigned seed = 1; seed <= 6; ++seed)
    for (arma::uword n1 : {1u, 2u, 9u, 40u, 200u})
      for (arma::uword n2 : {1u, 4u, 13u, 150u}) {  // 64 and more: radix sorted
        const arma::mat g1 = awkward_values(n1, 6, seed);
        const arma::mat g2 = awkward_values(n2, 6, seed + 100);
        // Columns are dimensions and rows observations; row 0 of the medians belongs to g1 and row
        // 1 to g2.
        const GroupStats s = group_stats(g1, g2);
        for (arma::uword i = 0; i < 6; ++i) {
          const arma::vec x = g1.col(i), y = g2.col(i);
          const auto [u, p] = rank_sum_test(x, y);
          ASSERT_TRUE(same_bits(s.U[i], u)) << seed << " " << n1 << " " << n2 << " " << i;
          ASSERT_TRUE(same_bits(s.pvalue_u[i], p));
          ASSERT_TRUE(same_bits(s.medians(0, i), arma::median(x)));
          ASSERT_TRUE(same_bits(s.medians(1, i), arma::median(y)));
        }
      }
}

TEST(ModelingGroupStats, SeparatedGroups) {
  const arma::mat g1 = arma::vec{1, 2, 3}, g2 = arma::vec{4, 5, 6};
  const GroupStats s = group_stats(g1, g2);
  EXPECT_EQ(s.n1, 3);
  EXPECT_EQ(s.n2, 3);
  // The means are 2 and 5 and both variances are 1, so the standard error is sqrt(1/3 + 1/3). The
  // pooled and the Welch formula both give 4 degrees of freedom here.
  EXPECT_DOUBLE_EQ(s.t[0], -3.0 / std::sqrt(2.0 / 3.0));
  EXPECT_DOUBLE_EQ(s.df[0], 4.0);
  const double t = s.t[0];
  EXPECT_DOUBLE_EQ(s.pvalue_t[0], regularized_incomplete_beta(2.0, 0.5, 4.0 / (t * t + 4.0)));
  EXPECT_DOUBLE_EQ(s.cohens_d[0], -3.0);
  EXPECT_EQ(s.U[0], 0.0);
  // U = 0 means complete separation with g1 below g2, and the effect comes out as +1, while t and
  // Cohen's d are negative.
  EXPECT_EQ(s.effect_r[0], 1.0);
  EXPECT_EQ(s.medians(0, 0), 2.0);
  EXPECT_EQ(s.medians(1, 0), 5.0);
}

TEST(ModelingGroupStats, ErrorOrder) {
  arma::mat g1(4, 3, arma::fill::randu), g2(5, 2, arma::fill::randu);
  // The missing third column of g2 is reached after two good dimensions.
  EXPECT_EQ(message_of([&] { group_stats(g1, g2); }), "Mat::col(): index out of bounds");
  EXPECT_THROW(group_stats(g1, g2), std::out_of_range);
  // A NaN in an earlier dimension is reported first; g1 before g2.
  g2(0, 1) = kNaN;
  // Dimensions are handled in order, so the NaN in dimension 1 is met before the missing column in
  // dimension 2.
  EXPECT_EQ(message_of([&] { group_stats(g1, g2); }), "median(): detected NaN");
  g2(0, 1) = 0.5;
  g1(3, 2) = kNaN;  // same dimension as the missing column: the column read comes first
  EXPECT_THROW(group_stats(g1, g2), std::out_of_range);
  // Empty groups report nothing at all.
  const GroupStats s = group_stats(arma::mat(0, 3), g2);
  EXPECT_EQ(s.n1, 0);
  // The width follows g1's three columns; with an empty group even g2's missing column raises no
  // error.
  EXPECT_EQ(s.means.n_cols, 3u);
  EXPECT_TRUE(s.means.has_nan() && s.U.has_nan());
}
