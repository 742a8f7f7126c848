/*
 * Checks three track-comparison routines against slow, literal versions of the same arithmetic:
 * pairing two timed tracks at one lag, sweeping that pairing over a range of lags, and correlating
 * the pairwise distances within two point sets. The references scan_pairing and
 * literal_correlation get the same inputs as the routines, and the results must agree to the last
 * bit, with NaN matching NaN. Around these comparisons, small hand-worked cases fix the sign of
 * the lag, the choice of partner, ties, empty input and the errors raised.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "trajectory/trajectory.hpp"

namespace traj = norv::trajectory;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
const double not_a_number = std::numeric_limits<double>::quiet_NaN();

// NaNs match whatever their payload, while +0.0 and -0.0 count as different, which == would not
// notice.
bool same_bits_or_nan(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// The pairing written as a scan of B's times from the start for every point.
traj::LagPairing scan_pairing(const arma::mat& a, const arma::mat& b, const arma::vec& ta,
                              const arma::vec& tb, int32_t lag) {
  traj::LagPairing out;
  if (a.n_rows == 0 || b.n_rows == 0) return out;
  int32_t count = 0;
  double sum = 0.0;
  for (arma::uword j = 0; j < a.n_rows; ++j) {
    // A positive lag looks back in B's time: with lag 2, A's point at time 5 is compared with
    // where B was at time 3.
    const double target = ta(j) - static_cast<double>(lag);
    // c ends as the number of leading times not after the target. The count stops at the first
    // later or NaN time, even if smaller ones follow, and a NaN target leaves c at 0.
    arma::uword c = 0;
    while (c < b.n_rows && target >= tb(c)) ++c;
    // B has no position yet at the target time, so the point is left out of both the sum and the
    // count.
    if (c == 0) continue;
    const double dx = a(j, 0) - b(c - 1, 0), dy = a(j, 1) - b(c - 1, 1);
    count = count + 1;
    sum = std::sqrt(dx * dx + dy * dy) + sum;
  }
  // Without a single pair the default result stays, which avoids dividing 0 by 0.
  if (count > 0) out = {count, sum / count};
  return out;
}

// The correlation written with Armadillo row expressions, one pair at a time.
double literal_correlation(const arma::mat& X, const arma::mat& Y) {
  const arma::uword n = X.n_rows;
  if (Y.n_rows != n || n < 3) return 0.0;
  // One entry per unordered pair of rows: 4 rows give 4 * 3 / 2 = 6 distances.
  arma::vec dx(n * (n - 1) / 2), dy(n * (n - 1) / 2);
  arma::uword k = 0;
  // Pairs run (0,1), (0,2), ..., (1,2), ...; the sums below round according to this order, so it
  // is part of the bit-for-bit comparison.
  for (arma::uword i = 0; i < n; ++i)
    for (arma::uword j = i + 1; j < n; ++j, ++k) {
      const arma::rowvec ex = X.row(j) - X.row(i), ey = Y.row(j) - Y.row(i);
      dx(k) = std::sqrt(arma::dot(ex, ex));
      dy(k) = std::sqrt(arma::dot(ey, ey));
    }
  const arma::vec cx = dx - arma::mean(dx), cy = dy - arma::mean(dy);
  const double sxx = arma::dot(cx, cx), syy = arma::dot(cy, cy), sxy = arma::dot(cx, cy);
  // These are sums of squared deviations, not variances. NaN fails both comparisons and so passes
  // through to the result instead of becoming 0.
  if (sxx <= 1e-12 || syy <= 1e-12) return 0.0;
  return sxy / std::sqrt(sxx * syy);
}

// Points (i, i²): rows 0, 1 and 2 are (0,0), (1,1) and (2,4), with distances sqrt(2) for 0-1,
// sqrt(10) for 1-2 and sqrt(20) for 0-2.
arma::mat line_track(arma::uword n) {
  arma::mat pts(n, 2);
  for (arma::uword i = 0; i < n; ++i) {
    pts(i, 0) = static_cast<double>(i);
    pts(i, 1) = static_cast<double>(i * i);
  }
  return pts;
}

}  // namespace

TEST(FollowingLagPairing, PartnersAtSmallLags) {
  const arma::mat a = line_track(3);
  const arma::vec t = {0, 1, 2};
  struct Case {
    int32_t lag;
    int32_t count;
    double mean;
  };
  // Lag 1: A1-B0, A2-B1 (A0 has no partner); lag -1: B1, B2, B2.
  const Case cases[] = {{1, 2, (std::sqrt(2.0) + std::sqrt(10.0)) / 2},
                        {0, 3, 0.0},
                        {-1, 3, (std::sqrt(2.0) + std::sqrt(10.0) + 0.0) / 3},
                        {3, 0, 0.0},
                        {std::numeric_limits<int32_t>::min(), 3, (std::sqrt(20.0) + std::sqrt(10.0)) / 3}};
  // At lag 3 all targets (-3, -2, -1) precede B's first time. At the smallest int32_t the targets
  // lie far beyond B's end, so each point meets B2; negating that lag as a 32-bit integer would
  // overflow.
  for (const Case& c : cases) {
    const traj::LagPairing r = traj::lagged_pair_distance(a, a, t, t, c.lag);
    EXPECT_EQ(r.valid_count, c.count) << "lag " << c.lag;
    EXPECT_NEAR(r.mean_distance, c.mean, 1e-14) << "lag " << c.lag;
  }
}

TEST(FollowingLagPairing, LastOfEqualTimesIsThePartner) {
  const arma::mat a = {{5.0, 5.0}};
  const arma::mat b = {{0, 0}, {1, 0}, {5, 1}, {9, 9}};
  // Three of B's times are <= 1, so the partner is row 2, (5,1), at distance 4 from (5,5). Taking
  // the first of the equal times, (1,0), would give sqrt(41).
  const traj::LagPairing r = traj::lagged_pair_distance(a, b, arma::vec{1}, arma::vec{0, 1, 1, 2}, 0);
  EXPECT_EQ(r.valid_count, 1);
  EXPECT_DOUBLE_EQ(r.mean_distance, 4.0);
}

TEST(FollowingLagPairing, ShortTimeVectorsAreRejectedFirst) {
  const arma::mat empty(0, 2), three = line_track(3);
  const arma::vec t2 = {0, 1}, t3 = {0, 1, 2};
  const struct {
    const arma::mat& a;
    const arma::mat& b;
    const arma::vec& ta;
    const arma::vec& tb;
    const char* message;
  } cases[] = {{three, three, t2, t3, "times_a has 2 entries but pts_a has 3 rows"},
               {three, three, t3, t2, "times_b has 2 entries but pts_b has 3 rows"},
               {three, empty, t2, t3, "times_a has 2 entries but pts_a has 3 rows"},
               {empty, three, t2, t2, "times_b has 2 entries but pts_b has 3 rows"}};
  // Lengths are checked before the shortcut for empty tracks: the last two cases have one empty
  // track and still fail. A time vector longer than its track, such as t2 beside the empty one, is
  // accepted.
  for (const auto& c : cases) {
    for (int call = 0; call < 2; ++call) {
      try {
        if (call == 0)
          traj::lagged_pair_distance(c.a, c.b, c.ta, c.tb, 0);
        else
          traj::sweep_signed_turn_lags(c.a, c.b, c.ta, c.tb, 3);
        ADD_FAILURE() << "no error for " << c.message;
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), c.message);
      }
    }
  }
}

TEST(FollowingLagPairing, MissingYColumnFailsOnlyOncePaired) {
  const arma::vec t = {0, 1, 2};
  // One matrix lacks only the y column, the other has three rows and no columns at all; both must
  // fail in the same way on either side.
  const arma::mat full = line_track(3), x_only = full.cols(0, 0), none(3, 0);
  for (const arma::mat* narrow : {&x_only, &none}) {
    for (int side = 0; side < 2; ++side) {
      const arma::mat& a = side ? *narrow : full;
      const arma::mat& b = side ? full : *narrow;
      try {
        traj::lagged_pair_distance(a, b, t, t, 0);
        ADD_FAILURE() << "no error";
      } catch (const std::out_of_range& e) {
        // The text is that of Armadillo's own bounds check on element access.
        EXPECT_STREQ(e.what(), "Mat::operator(): index out of bounds");
      }
      EXPECT_THROW(traj::sweep_signed_turn_lags(a, b, t, t, 2), std::out_of_range);
      // No pair at this lag, so no element is read.
      const traj::LagPairing r = traj::lagged_pair_distance(a, b, t, t, 5);
      EXPECT_EQ(r.valid_count, 0);
      EXPECT_EQ(r.mean_distance, 0.0);
    }
  }
}

TEST(FollowingLagPairing, MatchesTheScanBitForBit) {
  std::mt19937_64 rng(20261218);
  const double specials[] = {not_a_number, inf, -inf, -0.0, 0.0};
  // Times fall on a coarse grid from -2 to 6.5 in half steps, so that whole-number lags often hit
  // equal times exactly.
  auto time_value = [&](double p_special) {
    std::uniform_real_distribution<double> u(0, 1);
    if (u(rng) < p_special) return specials[rng() % 5];
    return static_cast<double>(static_cast<int>(rng() % 9) - 2) + (u(rng) < 0.3 ? 0.5 : 0.0);
  };
  for (int round = 0; round < 400; ++round) {
    // Sizes run from 0 to 8, so empty tracks occur too.
    const arma::uword na = rng() % 9, nb = rng() % 9;
    arma::mat a(na, 3, arma::fill::randn), b(nb, 2, arma::fill::randn);
    if (na && rng() % 4 == 0) a(rng() % na, rng() % 2) = not_a_number;
    // The time vectors may be one entry longer than their tracks; the surplus entry must not
    // become a partner.
    arma::vec ta(na + rng() % 2), tb(nb + rng() % 2);
    const double p_special = (round % 3) * 0.15;
    for (double& v : ta) v = time_value(p_special);
    for (double& v : tb) v = time_value(p_special);
    // Even rounds keep the times unsorted, so the routine must also stop where the scan stops. The
    // NaN test is needed because arma::sort throws on NaN.
    if (round % 2 && !tb.has_nan()) tb = arma::sort(tb);  // ascending, as the pairing expects
    for (int32_t lag = -4; lag <= 4; ++lag) {
      const traj::LagPairing fast = traj::lagged_pair_distance(a, b, ta, tb, lag);
      const traj::LagPairing scan = scan_pairing(a, b, ta, tb, lag);
      ASSERT_EQ(fast.valid_count, scan.valid_count) << "round " << round << " lag " << lag;
      ASSERT_TRUE(same_bits_or_nan(fast.mean_distance, scan.mean_distance))
          << "round " << round << " lag " << lag;
    }
    const traj::LagSweepResult sweep = traj::sweep_signed_turn_lags(a, b, ta, tb, 4);
    // A maximum lag of 4 gives 2 * 4 + 1 = 9 entries, with lag i - 4 at index i.
    for (arma::uword i = 0; i < 9; ++i) {
      const traj::LagPairing scan = scan_pairing(a, b, ta, tb, static_cast<int32_t>(i) - 4);
      ASSERT_EQ(sweep.lags(i), static_cast<arma::sword>(i) - 4);
      ASSERT_EQ(sweep.valid_counts(i), scan.valid_count);
      ASSERT_TRUE(same_bits_or_nan(sweep.mean_distances(i), scan.mean_distance));
    }
  }
}

TEST(FollowingSweep, LagRangeBestLagAndLimits) {
  // A at time t is B at time t - 2: lag 2 matches exactly.
  const arma::uword n = 10;
  arma::mat b(n, 2, arma::fill::randu);
  b.col(0) += arma::regspace(0, n - 1);
  arma::mat a(n, 2);
  a.row(0) = {-7, 3};
  a.row(1) = {8, -1};
  a.rows(2, n - 1) = b.rows(0, n - 3);
  const arma::vec t = arma::regspace(0, n - 1);
  const traj::LagSweepResult r = traj::sweep_signed_turn_lags(a, b, t, t, 15);
  EXPECT_EQ(r.lags.n_elem, 31u);
  EXPECT_EQ(r.best_lag, 2);
  EXPECT_EQ(r.min_mean_distance, 0.0);
  // Index 15 holds lag 0. At lag 2 the targets of A's first two points are -2 and -1, before B
  // starts, which leaves 10 - 2 = 8 pairs.
  EXPECT_EQ(r.valid_counts(15 + 2), 8);

  // A maximum below 1 acts as 1, so the sweep still covers both directions.
  for (int32_t max_lag : {0, -3, std::numeric_limits<int32_t>::min()}) {
    const traj::LagSweepResult small = traj::sweep_signed_turn_lags(a, b, t, t, max_lag);
    EXPECT_TRUE(arma::all(small.lags == arma::Col<arma::sword>{-1, 0, 1}));
  }

  const arma::mat empty(0, 2);
  const traj::LagSweepResult none = traj::sweep_signed_turn_lags(empty, b, arma::vec(), t, 2);
  EXPECT_EQ(none.best_lag, 0);
  EXPECT_EQ(none.min_mean_distance, 0.0);
  EXPECT_TRUE(arma::all(none.valid_counts == 0));

  // 2 * 1073741824 + 1 is 2147483649, just over the int32_t maximum of 2147483647, while
  // 1073741823 gives exactly that maximum.
  for (int32_t max_lag : {1073741824, std::numeric_limits<int32_t>::max()}) {
    try {
      traj::sweep_signed_turn_lags(a, b, t, t, max_lag);
      ADD_FAILURE() << "no error for " << max_lag;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()),
                "max_lag is " + std::to_string(max_lag) +
                    " but at most 1073741823 is supported (2*max_lag + 1 lags must fit in 32 bits)");
    }
  }
}

TEST(FollowingSweep, TiesKeepTheMostNegativeLag) {
  // A's one point at time 0 meets B's point at time -lag: lags -3 and -2
  // find distance 5, lags -1 and 0 distance 0, positive lags nothing.
  const arma::mat a = {{3.0, 4.0}};
  const arma::mat b = {{3, 4}, {3, 4}, {0, 0}, {0, 0}};
  const traj::LagSweepResult r =
      traj::sweep_signed_turn_lags(a, b, arma::vec{0.0}, arma::vec{0, 1, 2, 3}, 3);
  // Lags -1 and 0 both have mean 0; a search that replaced its best on equal means would not end
  // at -1.
  EXPECT_EQ(r.best_lag, -1);
  EXPECT_EQ(r.min_mean_distance, 0.0);
  EXPECT_TRUE(arma::all(r.valid_counts == arma::Col<arma::sword>{1, 1, 1, 1, 0, 0, 0}));
}

TEST(FollowingCorrelation, MatchesArmadilloExpressionsBitForBit) {
  arma::arma_rng::set_seed(11);
  // Three rows are the smallest input that is correlated at all, with three pairs.
  for (arma::uword n : {3u, 4u, 9u, 41u}) {
    // X and Y need equal row counts but not equal column counts. With p = 0 all of X's distances
    // are 0 and the result is 0.0.
    for (arma::uword p : {0u, 1u, 2u, 3u, 4u, 5u, 32u, 33u, 40u}) {
      const arma::mat X(n, p, arma::fill::randn);
      const arma::mat Y = arma::mat(n, 3, arma::fill::randn) * 1e3;
      EXPECT_TRUE(same_bits_or_nan(traj::dist_dist_correlation(X, Y), literal_correlation(X, Y)))
          << "n " << n << " p " << p;
      EXPECT_TRUE(same_bits_or_nan(traj::dist_dist_correlation(Y, X), literal_correlation(Y, X)))
          << "n " << n << " p " << p;
    }
  }
}

TEST(FollowingCorrelation, DegenerateConfigurations) {
  const arma::mat X = {{0, 0}, {1, 0}, {0, 2}, {3, 3}};
  arma::mat with_nan = X;
  with_nan(2, 1) = not_a_number;
  const arma::mat triangle = {{0, 0}, {1, 0}, {0.5, std::sqrt(3.0) / 2}};
  EXPECT_EQ(traj::dist_dist_correlation(X, X.rows(0, 2)), 0.0);
  EXPECT_EQ(traj::dist_dist_correlation(X.rows(0, 1), X.rows(0, 1)), 0.0);
  EXPECT_EQ(traj::dist_dist_correlation(arma::mat(0, 2), arma::mat(0, 5)), 0.0);
  EXPECT_EQ(traj::dist_dist_correlation(X, arma::mat(4, 2, arma::fill::ones)), 0.0);
  // The sides of an equilateral triangle differ by rounding at most, so the squared deviations
  // stay far below the threshold.
  EXPECT_EQ(traj::dist_dist_correlation(triangle, X.rows(0, 2)), 0.0);
  // The squared deviations of X's distances sum to about 7, and scaling by 1e-7 turns that into
  // about 7e-14.
  EXPECT_EQ(traj::dist_dist_correlation(X * 1e-7, X), 0.0);  // deviations below 1e-12
  EXPECT_TRUE(std::isnan(traj::dist_dist_correlation(with_nan, X)));
  // Scaling by 2.5 multiplies each distance by 2.5 and the shift cancels in the differences, so
  // the correlation is 1 up to rounding.
  EXPECT_NEAR(traj::dist_dist_correlation(X, 2.5 * X + 7.0), 1.0, 1e-15);
}
