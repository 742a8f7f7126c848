/*
 * Tests the curve code from the inside out: the polynomial bases and their conversion to power
 * coefficients, then evaluation, derivatives, quadrature, distances and the fit's degree rules.
 * Local helpers recompute derivatives one value at a time, as a reference for the block routines.
 * Where the order of operations is part of the contract, results are compared bit for bit or with
 * zero tolerance; elsewhere a small rounding allowance applies. Random inputs used for numerical
 * comparisons come from fixed seeds, so those cases repeat from run to run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "trajectory/detail.hpp"
#include "trajectory/trajectory.hpp"

using namespace norv::trajectory;
using namespace norv::trajectory::detail;

namespace {

const char* const kTooFewDistinct =
    "orthogonal polynomial degree must be less than number of unique time points.";

// Turns the outcome into text, an empty string meaning that degree k was accepted, so that one
// loop can compare working and failing degrees alike.
std::string basis_error(const arma::vec& t, int32_t k) {
  arma::vec alpha, norm2;
  try {
    orthogonal_basis(t, k, alpha, norm2);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Any two NaNs count as equal whatever their payload. Everything else must match in every bit, so
// 0.0 and -0.0 differ here although == would accept them.
bool same_bits(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

// The first (Order 1) or second (Order 2) derivative at one t, its terms
// summed as poly_value sums a value's: from the lowest power up with a
// running power.
template <int Order>
double poly_derivative(const arma::vec& c, double t) {
  static_assert(Order == 1 || Order == 2);
  double sum = 0.0, p = 1.0;
  for (arma::uword i = Order; i < c.n_elem; ++i) {
    // Differentiating c[i]·t^i gives the factor i once and i(i-1) twice. Since p starts at 1 when
    // i = Order, it always holds t^(i-Order).
    const double scale = Order == 1 ? static_cast<double>(i) : static_cast<double>(i * (i - 1));
    sum = sum + (scale * c[i]) * p;
    p = p * t;
  }
  return sum;
}

// fill_curve_derivatives writes into vectors that already have t's length, so all eight are sized
// before the call.
CurveDerivatives curve_derivatives(const arma::vec& cx, const arma::vec& cy, const arma::vec& t) {
  CurveDerivatives out;
  for (arma::vec* v : {&out.t, &out.vx, &out.vy, &out.speed, &out.ax, &out.ay,
                       &out.heading_rate, &out.curvature})
    v->set_size(t.n_elem);
  fill_curve_derivatives(cx, cy, t, out);
  return out;
}

}  // namespace

struct RankCase {
  const char* label;
  arma::vec t;
  // Each degree from 1 up to this one must succeed and the next must fail, which pins the
  // threshold from both sides.
  int32_t highest_working;  // 0: no degree works
};

TEST(CurveBasis, RankThresholdDecidesTheHighestDegree) {
  // The number of distinct values is only an upper bound. Two distinct values allow degree 1, but
  // ten values squeezed into 1e-4 stop at degree 2 instead of 9, because the higher columns become
  // too small to tell from dependent ones.
  const std::vector<RankCase> cases = {
      {"repeated values", {0.0, 0.0, 1.0, 1.0}, 1},
      {"constant", {2.0, 2.0, 2.0, 2.0, 2.0}, 0},
      {"signed zeros count once", {-0.0, 0.0, 1.0, 1.0}, 1},
      {"ten values over 1e-4", arma::linspace(0.0, 1e-4, 10), 2},
      {"ten values over 0.01", arma::linspace(0.0, 0.01, 10), 4},
      {"twenty values over 1", arma::linspace(0.0, 1.0, 20), 18},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (int32_t k = 1; k <= c.highest_working; ++k) EXPECT_EQ(basis_error(c.t, k), "") << k;
    EXPECT_EQ(basis_error(c.t, c.highest_working + 1), kTooFewDistinct);
  }
}

TEST(CurveBasis, NaNAndUnknownBasisAreRefused) {
  const arma::vec t = {0.0, std::nan(""), 1.0};
  arma::vec alpha, norm2;
  try {
    orthogonal_basis(t, 1, alpha, norm2);
    FAIL() << "no exception";
  } catch (const std::invalid_argument&) {
    // std::invalid_argument derives from std::logic_error, so this handler has to come first; in
    // the other order the broader one would swallow both.
    FAIL() << "NaN must be a logic error, not an invalid argument";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "unique(): detected NaN");
  }
  try {
    design_matrix(arma::vec{0.0, 1.0, 2.0}, 1, "Raw");
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "basis must be 'orthogonal' or 'raw'.");
  }
  // The raw basis checks nothing.
  const arma::mat V = raw_basis(t, 2);
  EXPECT_EQ(V(1, 0), 1.0);
  EXPECT_TRUE(std::isnan(V(1, 1)));
}

TEST(CurveBasis, OrthogonalColumnsOnEvenlySpacedT) {
  const arma::uword n = 11;
  const arma::vec t = arma::linspace(0.0, 1.0, n);
  arma::vec alpha, norm2;
  const arma::mat B = orthogonal_basis(t, 4, alpha, norm2);
  ASSERT_EQ(B.n_rows, n);
  ASSERT_EQ(B.n_cols, 4u);
  ASSERT_EQ(alpha.n_elem, 4u);
  // For degree k there are k centring constants and k + 2 squared norms. The norms start with a
  // fixed 1, followed by that of the constant column, which is n.
  ASSERT_EQ(norm2.n_elem, 6u);
  EXPECT_EQ(norm2(0), 1.0);
  EXPECT_NEAR(norm2(1), double(n), 1e-12);
  EXPECT_NEAR(alpha(0), 0.5, 1e-15);
  const arma::mat gram = B.t() * B;
  EXPECT_LT(arma::abs(gram - arma::eye(4, 4)).max(), 1e-12);
  // A column sum is its dot product with the constant column, so zero sums show that the basis is
  // orthogonal to the intercept too.
  EXPECT_LT(arma::abs(arma::sum(B, 0)).max(), 1e-12);
  // Symmetric t: every centring constant is the mean.
  EXPECT_LT(arma::abs(alpha - 0.5).max(), 1e-14);

  // The recurrence with the same parameters gives the same matrix.
  const arma::mat again = orthogonal_basis_eval(t, 4, alpha, norm2);
  // Zero tolerance: alpha and norm2 alone must be enough to rebuild the basis exactly.
  EXPECT_TRUE(arma::approx_equal(again, B, "absdiff", 0.0));
}

TEST(CurveBasis, ConversionMatrixReproducesTheDesign) {
  const arma::vec t = {0.3, 1.7, 2.2, 2.9, 4.0, 5.5, 6.1, 7.25};
  arma::arma_rng::set_seed(3);
  for (const std::string basis : {"orthogonal", "raw"}) {
    SCOPED_TRACE(basis);
    for (int32_t k = 1; k <= 5; ++k) {
      const DesignMatrix d = design_matrix(t, k, basis);
      ASSERT_EQ(d.X.n_cols, arma::uword(k + 1));
      EXPECT_TRUE(arma::all(d.X.col(0) == 1.0));
      // Column j of the design is a polynomial of degree at most j, so its power coefficients
      // cannot reach below the diagonal.
      EXPECT_TRUE(d.T.is_trimatu());
      const arma::vec b = arma::randn(k + 1);
      const arma::vec fitted = d.X * b;
      // b holds coefficients in the design's own basis and T·b the same curve in powers of t. Both
      // routes must give the same values, here within 1e-9 scaled by the size of the value.
      const arma::vec power = d.T * b;
      for (arma::uword i = 0; i < t.n_elem; ++i)
        EXPECT_NEAR(poly_value(power, t(i)), fitted(i), 1e-9 * (1 + std::abs(fitted(i))));
      if (basis == "raw") {
        EXPECT_TRUE(arma::approx_equal(d.T, arma::eye(k + 1, k + 1), "absdiff", 0.0));
        EXPECT_TRUE(d.alpha.is_empty() && d.norm2.is_empty());
      } else {
        arma::vec alpha, norm2;
        const arma::mat B = orthogonal_basis(t, k, alpha, norm2);
        EXPECT_TRUE(arma::approx_equal(d.X.cols(1, k), B, "absdiff", 0.0));
        EXPECT_TRUE(arma::approx_equal(d.alpha, alpha, "absdiff", 0.0));
        EXPECT_TRUE(arma::approx_equal(d.norm2, norm2, "absdiff", 0.0));
      }
    }
  }
}

TEST(CurveBasis, GramSchmidtFactorsOrStopsAtTheThreshold) {
  arma::arma_rng::set_seed(5);
  const arma::mat A = arma::randn(9, 4);
  arma::mat Q, R;
  ASSERT_TRUE(gram_schmidt_qr(A, Q, R));
  EXPECT_LT(arma::abs(Q * R - A).max(), 1e-13);
  EXPECT_LT(arma::abs(Q.t() * Q - arma::eye(4, 4)).max(), 1e-13);
  EXPECT_TRUE(R.is_trimatu());

  arma::mat dependent = A;
  // Column 2 lies in the span of columns 0 and 1, so only rounding noise is left once their
  // projections are removed.
  dependent.col(2) = 2.0 * A.col(0) - A.col(1);
  EXPECT_FALSE(gram_schmidt_qr(dependent, Q, R));
  // Absolute threshold: a tiny but independent column is rejected too.
  arma::mat tiny = A;
  tiny.col(3) *= 1e-13;
  EXPECT_FALSE(gram_schmidt_qr(tiny, Q, R));
}

TEST(CurvePolynomial, TermsAddFromTheLowestPowerWithARunningPower) {
  const double nan = std::nan("");
  // Lowest power first: 1 + 1e16 rounds to 1e16 and the 1 is lost; Horner's
  // scheme would cancel the large terms first and return 1.
  EXPECT_EQ(poly_value(arma::vec{1.0, 1e16, -1e16}, 1.0), 0.0);
  EXPECT_EQ(poly_value(arma::vec{4.5}, nan), 4.5);
  EXPECT_TRUE(std::isnan(poly_value(arma::vec{1.0, 1.0}, nan)));
  EXPECT_EQ(poly_value(arma::vec(), 3.0), 0.0);
  // The terms are 5, 3·2 = 6, 2·4 = 8 and 1·8 = 8, which add to 27.
  EXPECT_EQ(poly_value(arma::vec{5.0, 3.0, 2.0, 1.0}, 2.0), 5.0 + 6.0 + 8.0 + 8.0);

  const arma::vec c = {5.0, 3.0, 2.0, 1.0};
  EXPECT_EQ(poly_derivative<1>(c, 2.0), 3.0 + 4.0 * 2.0 + 3.0 * 4.0);
  EXPECT_EQ(poly_derivative<2>(c, 2.0), 4.0 + 6.0 * 2.0);
  EXPECT_EQ(poly_derivative<1>(arma::vec{7.0}, nan), 0.0);
  // The power is multiplied by t only after its term has been added, so the constant derivative 2
  // is complete before the NaN can reach it.
  EXPECT_EQ(poly_derivative<1>(arma::vec{7.0, 2.0}, nan), 2.0);
  EXPECT_EQ(poly_derivative<2>(arma::vec{7.0, 2.0}, 1.0), 0.0);
  EXPECT_EQ(poly_derivative<2>(arma::vec{7.0, 2.0, 3.0}, nan), 6.0);
}

TEST(CurvePolynomial, BlockEvaluationMatchesOneValueAtATime) {
  // Many groups of values, ending in a partial one.
  arma::arma_rng::set_seed(11);
  arma::vec t = arma::randn(1003) * 3.0;
  t(7) = std::nan("");
  t(300) = std::numeric_limits<double>::infinity();
  t(301) = -0.0;
  // Coefficient vectors of different lengths check that x and y each stop at their own last term.
  const arma::vec cx = arma::randn(6), cy = {0.5, -2.0, 1e-3};
  const arma::mat points = eval_curve(cx, cy, t);
  const CurveDerivatives d = curve_derivatives(cx, cy, t);
  ASSERT_EQ(points.n_rows, t.n_elem);
  for (arma::uword i = 0; i < t.n_elem; ++i) {
    const double vx = poly_derivative<1>(cx, t(i)), vy = poly_derivative<1>(cy, t(i));
    const double ax = poly_derivative<2>(cx, t(i)), ay = poly_derivative<2>(cy, t(i));
    const double speed = std::sqrt(vx * vx + vy * vy);
    const double cross = vx * ay - vy * ax;
    // The grouping matters because curvature is compared by bits; multiplying in another order
    // could round differently.
    const double s3 = (speed * speed) * speed;
    ASSERT_TRUE(same_bits(points(i, 0), poly_value(cx, t(i)))) << i;
    ASSERT_TRUE(same_bits(points(i, 1), poly_value(cy, t(i)))) << i;
    ASSERT_TRUE(same_bits(d.t(i), t(i)));
    ASSERT_TRUE(same_bits(d.vx(i), vx) && same_bits(d.vy(i), vy)) << i;
    ASSERT_TRUE(same_bits(d.ax(i), ax) && same_bits(d.ay(i), ay)) << i;
    ASSERT_TRUE(same_bits(d.speed(i), speed)) << i;
    ASSERT_TRUE(same_bits(d.heading_rate(i), cross)) << i;
    // A NaN t makes s3 NaN here, the comparison is then false, and the expected curvature is 0
    // rather than NaN.
    ASSERT_TRUE(same_bits(d.curvature(i), s3 > 1e-12 ? cross / s3 : 0.0)) << i;
  }
  EXPECT_EQ(eval_curve(cx, cy, arma::vec()).n_rows, 0u);
}

TEST(CurveDistance, RuleIsExactForDegreeUpTo63) {
  const GaussLegendreRule& rule = gauss_legendre_rule();
  // The same address on a second call shows that the rule is one shared object, not rebuilt for
  // each caller.
  EXPECT_EQ(&rule, &gauss_legendre_rule());
  ASSERT_EQ(rule.nodes.n_elem, 32u);
  ASSERT_EQ(rule.weights.n_elem, 32u);
  EXPECT_TRUE(rule.nodes.is_sorted("strictascend"));
  EXPECT_GT(rule.nodes(0), -1.0);
  EXPECT_LT(rule.nodes(31), 1.0);
  EXPECT_TRUE(arma::all(rule.weights > 0.0));
  // Node k mirrors node 31 - k about zero with an equal weight, so 16 pairs cover the rule.
  for (arma::uword k = 0; k < 16; ++k) {
    EXPECT_NEAR(rule.nodes(k), -rule.nodes(31 - k), 1e-15);
    EXPECT_NEAR(rule.weights(k), rule.weights(31 - k), 4e-15);
  }
  // An n-point Gauss rule is exact up to degree 2n - 1, which is 63 for 32 points. Over [-1, 1]
  // odd powers cancel to 0 and even ones give 2/(power + 1), such as 2/3 for x².
  for (int power = 0; power <= 63; ++power) {
    double sum = 0.0;
    for (arma::uword k = 0; k < 32; ++k) sum += rule.weights(k) * std::pow(rule.nodes(k), power);
    const double exact = power % 2 ? 0.0 : 2.0 / (power + 1);
    EXPECT_NEAR(sum, exact, 1e-14) << power;
  }
  // The nodes are the roots of the Legendre polynomial of degree 32.
  for (arma::uword k = 0; k < 32; ++k) {
    const double x = rule.nodes(k);
    double prev = 1.0, cur = x;
    // The three-term recurrence starts from P0 = 1 and P1 = x. Each pass raises the degree by one,
    // so after j = 31 cur holds P32.
    for (int j = 1; j < 32; ++j) {
      const double next = ((2.0 * j + 1.0) * x * cur - j * prev) / (j + 1.0);
      prev = cur;
      cur = next;
    }
    EXPECT_NEAR(cur, 0.0, 1e-13) << k;
  }
}

TEST(CurveDistance, LagZeroIsTheIntegratedDistance) {
  const arma::vec ax = {0.1, 2.0, -1.0}, ay = {0.0, 0.5}, bx = {1.0}, by = {0.0, 0.0, 3.0};
  // At lag 0 the mean runs over [0, 1], whose length is 1, so dividing by it changes nothing and
  // exact equality holds.
  EXPECT_EQ(lagged_distance(ax, ay, bx, by, 0.0), integrated_distance(ax, ay, bx, by, 0.0, 1.0));
  EXPECT_EQ(integrated_distance(ax, ay, bx, by, 1.0, 1.0), 0.0);
  EXPECT_EQ(integrated_distance(ax, ay, bx, by, 2.0, 1.0), 0.0);
  // NaN >= 1 is false, so the empty-interval shortcut is not taken and the NaN reaches the result.
  // A NaN lag instead fails the range test and gives 0.
  EXPECT_TRUE(std::isnan(integrated_distance(ax, ay, bx, by, std::nan(""), 1.0)));
  EXPECT_EQ(lagged_distance(ax, ay, bx, by, std::nan("")), 0.0);
}

TEST(CurveFit, FixedDegreeAboveThePointsIsRefused) {
  const arma::mat points = arma::randn(5, 2);
  try {
    fit_poly_loocv2d(points, arma::vec(), 3, 7, "loocv", "orthogonal");
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "fixed_degree 7 is above n - 1 = 4, the largest degree 5 points allow");
  }
  // Degree n - 1 = 4 is the largest accepted, and max_degree 3 does not limit a fixed degree.
  EXPECT_EQ(fit_poly_loocv2d(points, arma::vec(), 3, 4, "loocv", "raw").degree, 4);
  // With both degree arguments 0 no degree is examined, so the initial values come back and the
  // unknown basis name is neither refused nor stored.
  const PolyFitResult none = fit_poly_loocv2d(points, arma::vec(), 0, 0, "loocv", "bogus");
  EXPECT_EQ(none.degree, 1);
  EXPECT_EQ(none.basis, "orthogonal");
  EXPECT_TRUE(none.coeffs_x.is_empty() && none.fitted_points.is_empty());
}
