#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "modeling/detail.hpp"

using namespace norv::modeling::detail;

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kPi = std::acos(-1.0);

struct Case3 {
  double a, b, x, expected;
};
}  // namespace

TEST(ModelingNormalQuantile, MatchesExactQuantileToApproximationError) {
  // Reference values: scipy.stats.norm.ppf(p). The approximation has a
  // relative error of about 1.15e-9; each branch is hit.
  const std::vector<std::pair<double, double>> cases = {
      {0.001, -3.090232306167813},   {0.01, -2.3263478740408408},
      {0.02425, -1.972961051311885}, {0.3, -0.5244005127080409},
      {0.975, 1.959963984540054},    {0.99, 2.3263478740408408},
      {0.9999, 3.719016485455709}};
  for (const auto& [p, z] : cases)
    EXPECT_NEAR(normal_quantile(p), z, 1.2e-9 * std::fabs(z)) << "p=" << p;
  EXPECT_EQ(normal_quantile(0.5), 0.0);
  EXPECT_TRUE(std::isnan(normal_quantile(kNaN)));
}

TEST(ModelingBetaFraction, IsOneAtZeroAndFiniteWhenUnconverged) {
  for (double a : {0.5, 2.0, 40.0}) EXPECT_EQ(beta_continued_fraction(a, 3.0, 0.0), 1.0);
  // Huge parameters need far more than 200 steps: the current value comes
  // back, no error.
  const double h = beta_continued_fraction(1e7, 1e7, 0.5);
  EXPECT_TRUE(std::isfinite(h));
}

TEST(ModelingIncompleteBeta, MatchesReferenceValues) {
  // Reference values: scipy.special.betainc(a, b, x); (2, 3, 0.4) is also the
  // binomial tail P(X >= 2), X ~ Binomial(4, 0.4) = 0.5248.
  const std::vector<Case3> cases = {{2, 3, 0.4, 0.5248},
                                    {0.5, 0.5, 0.5, 0.5},
                                    {5, 0.5, 0.9, 0.3166429150200122},
                                    {0.5, 5, 0.01, 0.24284189089843747},
                                    {30, 40, 0.45, 0.6447480085585666},
                                    {1.5, 2.5, 0.7, 0.911056276829334}};
  for (const auto& c : cases) {
    EXPECT_NEAR(regularized_incomplete_beta(c.a, c.b, c.x), c.expected, 1e-13)
        << c.a << " " << c.b << " " << c.x;
    // The two branches agree through the symmetry I_x(a,b) = 1 - I_(1-x)(b,a).
    EXPECT_NEAR(regularized_incomplete_beta(c.b, c.a, 1.0 - c.x), 1.0 - c.expected, 1e-13);
  }
}

TEST(ModelingIncompleteBeta, ExactOutsideTheUnitInterval) {
  for (double a : {0.5, 3.0, kNaN})
    for (double b : {0.5, 7.0, kNaN}) {
      for (double x : {-kInf, -1.0, -0.0, 0.0}) EXPECT_EQ(regularized_incomplete_beta(a, b, x), 0.0);
      for (double x : {1.0, 2.5, kInf}) EXPECT_EQ(regularized_incomplete_beta(a, b, x), 1.0);
    }
  EXPECT_TRUE(std::isnan(regularized_incomplete_beta(2.0, 3.0, kNaN)));
}

TEST(ModelingTQuantile, ReproducesPublishedTableValues) {
  // Two-sided 5 % critical values as printed in t tables (9 decimals);
  // scipy.stats.t.ppf(0.975, df) agrees: 12.706204736174694,
  // 4.302652729749462, 2.228138851986274, 2.045229642132703.
  const std::vector<std::pair<double, double>> table = {
      {1, 12.706204736}, {2, 4.302652730}, {10, 2.228138852}, {29, 2.045229642}};
  const double p = 1.0 - 0.05 / 2;
  for (const auto& [df, t] : table) EXPECT_NEAR(t_quantile(p, df), t, 5e-10) << "df=" << df;
  // With one degree of freedom t is Cauchy: the exact quantile is known.
  EXPECT_NEAR(t_quantile(p, 1.0), std::tan(kPi * (p - 0.5)), 1e-11);
}

TEST(ModelingTQuantile, MatchesReferenceAcrossLevelsAndDegrees) {
  // Reference values: scipy.stats.t.ppf(p, df).
  const std::vector<Case3> cases = {{0.9, 3, 0, 1.637744353696209},
                                    {0.995, 5, 0, 4.032142983555228},
                                    {0.6, 7, 0, 0.2631668613520229},
                                    {0.999, 100, 0, 3.173739493738783},
                                    {0.75, 0.5, 0, 1.5537739740300383}};
  for (const auto& c : cases)
    EXPECT_NEAR(t_quantile(c.a, c.b), c.expected, 1e-11 * c.expected) << c.a << " " << c.b;
  // Very large df: the Cornish-Fisher start is kept, with the normal
  // approximation's error (scipy: 1.959966356814107).
  EXPECT_NEAR(t_quantile(0.975, 1e6), 1.959966356814107, 2e-9 * 1.96);
}

TEST(ModelingTQuantile, InvertsTheTwoTailedProbability) {
  for (double df : {1.0, 2.0, 3.0, 9.0, 40.0, 500.0})
    for (double p : {0.55, 0.8, 0.95, 0.999, 0.999999}) {
      const double t = t_quantile(p, df);
      const double tail = regularized_incomplete_beta(df * 0.5, 0.5, df / (t * t + df));
      EXPECT_NEAR(tail, 2.0 * (1.0 - p), 1e-12 + 1e-9 * (1.0 - p)) << p << " " << df;
    }
}

TEST(ModelingTQuantile, LowerHalfIsTheExactMirror) {
  for (double df : {1.0, 4.0, 33.0})
    for (double p : {0.001, 0.2, 0.4999}) EXPECT_EQ(t_quantile(p, df), -t_quantile(1.0 - p, df));
}

TEST(ModelingTQuantile, DegenerateArguments) {
  for (double df : {-2.0, 0.0, 1.0, 30.0}) {
    EXPECT_EQ(t_quantile(0.0, df), -kInf);
    EXPECT_EQ(t_quantile(-0.5, df), -kInf);
    EXPECT_EQ(t_quantile(1.0, df), kInf);
    EXPECT_EQ(t_quantile(0.5, df), 0.0);
  }
  EXPECT_EQ(t_quantile(0.3, 0.0), kInf);
  EXPECT_EQ(t_quantile(0.7, -2.0), kInf);
  // A NaN level is not a number of standard errors.
  for (double df : {1.0, 5.0, 1e6}) EXPECT_TRUE(std::isnan(t_quantile(kNaN, df)));
  EXPECT_EQ(t_quantile(kNaN, 0.0), kInf);
  EXPECT_EQ(t_quantile(kNaN, -1.0), kInf);
}

// Closed forms: df = 1 is the Cauchy distribution, t = tan(π(p - 1/2));
// df = 2 has t = q·sqrt(2 / (1 - q²)) with q = 2p - 1. Levels close to 0
// put t far below sqrt(df), where t is not taken from 1 - x.
TEST(ModelingTQuantile, SmallLevelsKeepTheirDigits) {
  for (double level : {1e-8, 1e-6, 1e-4, 1e-3, 0.01, 0.2, 0.9, 0.999999, 1.0 - 1e-12}) {
    const double p = 1.0 - (1.0 - level) * 0.5;
    const double q = 2.0 * p - 1.0;
    // Near p = 1 from the exact 1 - p, away from the pole of tan.
    const double cauchy = p < 0.75 ? std::tan(M_PI * (p - 0.5)) : 1.0 / std::tan(M_PI * (1.0 - p));
    const double two = q * std::sqrt(2.0 / ((1.0 - q) * (1.0 + q)));
    EXPECT_NEAR(t_quantile(p, 1.0), cauchy, 1e-12 * cauchy) << level;
    EXPECT_NEAR(t_quantile(p, 2.0), two, 1e-12 * two) << level;
  }
}

// With df beyond any sample size t is the normal quantile; at a tiny level
// the normal quantile is q·sqrt(π/2) to rounding and t = z·(1 + 1/(4 df)).
TEST(ModelingTQuantile, LargeDegreesOfFreedomApproachTheNormal) {
  const double p = 1.0 - 0.05 / 2.0;
  EXPECT_NEAR(t_quantile(p, 1e15), 1.959963984540054, 4e-15);
  const double level = 1e-8, tiny = 1.0 - (1.0 - level) * 0.5;
  const double z = (2.0 * tiny - 1.0) * std::sqrt(M_PI / 2.0) * (1.0 + 1.0 / 4e7);
  EXPECT_NEAR(t_quantile(tiny, 1e7), z, 1e-13 * z);
}
