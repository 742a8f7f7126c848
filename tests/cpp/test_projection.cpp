#include <gtest/gtest.h>

#include <armadillo>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "projection/projection.hpp"

namespace pr = norv::projection;

namespace {

// Row-major n × p values from a fixed seed, centred on their column means.
std::vector<double> centred_rows(int64_t n, int64_t p, unsigned seed) {
  arma::arma_rng::set_seed(seed);
  arma::mat x = arma::randn(p, n);  // column k is row k
  x.each_col() -= arma::mean(x, 1);
  return std::vector<double>(x.begin(), x.end());
}

arma::mat as_matrix(const std::vector<double>& row_major, arma::uword rows, arma::uword cols) {
  return arma::mat(row_major.data(), cols, rows).t();
}

void expect_orthonormal(const arma::mat& axes, double tolerance) {
  const arma::mat gram = axes.t() * axes;
  EXPECT_LT(arma::abs(gram - arma::eye(axes.n_cols, axes.n_cols)).max(), tolerance);
}

}  // namespace

TEST(PrincipalAxes, AreTheRightSingularVectorsWithTheLargestEntryPositive) {
  const int64_t n = 40, p = 7, k = 4;
  const auto rows = centred_rows(n, p, 1);
  const auto found = pr::principal_axes(rows.data(), n, p, nullptr, 0, k);
  const arma::mat x = as_matrix(rows, n, p);
  arma::mat u, v;
  arma::vec s;
  ASSERT_TRUE(arma::svd(u, s, v, x));
  const arma::mat axes = as_matrix(found.axes, p, k);
  expect_orthonormal(axes, 1e-13);
  for (int64_t j = 0; j < k; ++j) {
    arma::vec expected = v.col(j);
    const arma::uword at = arma::abs(expected).index_max();
    if (expected[at] < 0) expected = -expected;
    EXPECT_LT(arma::abs(axes.col(j) - expected).max(), 1e-12) << "axis " << j;
    EXPECT_NEAR(found.singular_values[j], s[j], 1e-12 * s[0]);
    EXPECT_GT(axes(arma::abs(axes.col(j)).index_max(), j), 0.0);
  }
}

TEST(PrincipalAxes, AnyScaleGivesTheSameAxesBitForBit) {
  // Scaling by a power of two is exact, and the rows are scaled to one
  // magnitude before the decomposition; 1e±300 are not powers of two, so
  // those are compared at a tolerance.
  const int64_t n = 12, p = 30, k = 5;
  const auto rows = centred_rows(n, p, 2);
  const auto plain = pr::principal_axes(rows.data(), n, p, nullptr, 0, k);
  for (int shift : {-990, -500, 500, 1000}) {
    std::vector<double> scaled(rows);
    for (double& value : scaled) value = std::ldexp(value, shift);
    const auto found = pr::principal_axes(scaled.data(), n, p, nullptr, 0, k);
    EXPECT_EQ(found.axes, plain.axes) << "shift " << shift;
    for (int64_t j = 0; j < k; ++j)
      EXPECT_EQ(found.singular_values[j], std::ldexp(plain.singular_values[j], shift));
  }
  for (double factor : {1e-300, 1e300}) {
    std::vector<double> scaled(rows);
    for (double& value : scaled) value *= factor;
    const auto found = pr::principal_axes(scaled.data(), n, p, nullptr, 0, k);
    for (size_t i = 0; i < found.axes.size(); ++i)
      EXPECT_NEAR(found.axes[i], plain.axes[i], 1e-12);
  }
}

TEST(PrincipalAxes, LieInTheComplementOfTheFixedAxesEvenWhereTheRowsHaveNoVariance) {
  // Three centred rows in four columns have rank 2: with one fixed axis the
  // complement holds one axis of variance and then directions of none, which
  // must still be orthogonal to the fixed axis and to each other.
  arma::mat x = {{1, 0, 0, 0}, {0, 1, 1, 0}, {0, 1, 1, 1e-8}};
  x.each_row() -= arma::mean(x, 0);
  const arma::mat xt = x.t();
  std::vector<double> row_major(xt.begin(), xt.end());
  arma::vec fixed = x.row(2).t() - x.row(0).t();
  fixed /= arma::norm(fixed);
  const auto found = pr::principal_axes(row_major.data(), 3, 4, fixed.memptr(), 1, 3);
  const arma::mat axes = as_matrix(found.axes, 4, 3);
  expect_orthonormal(arma::join_rows(fixed, axes), 1e-14);
  // The first axis carries what the fixed axis leaves of the variance.
  const arma::mat rest = x - (x * fixed) * fixed.t();
  EXPECT_NEAR(std::pow(arma::norm(x * axes.col(0)), 2), std::pow(arma::norm(rest, "fro"), 2),
              1e-14);
  EXPECT_NEAR(found.singular_values[1], 0.0, 1e-14);
}

TEST(PrincipalAxes, SeveralFixedAxesAndWideRows) {
  const int64_t n = 9, p = 200, k = 8;
  const auto rows = centred_rows(n, p, 3);
  const arma::mat x = as_matrix(rows, n, p);
  arma::mat q, r;
  arma::qr_econ(q, r, arma::mat(arma::randn(p, 2)));
  const arma::mat qt = q.t();  // row-major p × 2
  std::vector<double> fixed(qt.begin(), qt.end());
  const auto found = pr::principal_axes(rows.data(), n, p, fixed.data(), 2, k);
  const arma::mat axes = as_matrix(found.axes, p, k);
  expect_orthonormal(arma::join_rows(q, axes), 1e-13);
  const arma::mat rest = x - (x * q) * q.t();
  arma::vec s = arma::svd(rest);
  for (int64_t j = 0; j < k; ++j) EXPECT_NEAR(found.singular_values[j], s[j], 1e-12 * s[0]);
}

TEST(PrincipalAxes, RefuseWhatTheyCannotDecompose) {
  const auto rows = centred_rows(4, 3, 4);
  EXPECT_THROW(pr::principal_axes(rows.data(), 4, 3, nullptr, 0, 4), std::invalid_argument);
  EXPECT_THROW(pr::principal_axes(rows.data(), 4, 3, nullptr, 0, -1), std::invalid_argument);
  const std::vector<double> unit = {1, 0, 0};
  EXPECT_THROW(pr::principal_axes(rows.data(), 4, 3, unit.data(), 1, 3), std::invalid_argument);
  const std::vector<double> long_axis = {2, 0, 0};
  EXPECT_THROW(pr::principal_axes(rows.data(), 4, 3, long_axis.data(), 1, 1),
               std::invalid_argument);
  std::vector<double> bad(rows);
  bad[5] = std::numeric_limits<double>::infinity();
  EXPECT_THROW(pr::principal_axes(bad.data(), 4, 3, nullptr, 0, 1), std::invalid_argument);
  EXPECT_TRUE(pr::principal_axes(rows.data(), 4, 3, nullptr, 0, 0).axes.empty());
}

TEST(ProjectRows, IsTheMatrixProduct) {
  const auto rows = centred_rows(5, 4, 5);
  const std::vector<double> axes = {1, 0, 0, 1, 0.5, 0.5, 0, 0};  // 4 × 2
  std::vector<double> out(10);
  pr::project_rows(rows.data(), 5, 4, axes.data(), 2, out.data());
  for (int i = 0; i < 5; ++i) {
    EXPECT_DOUBLE_EQ(out[i * 2], rows[i * 4] + 0.5 * rows[i * 4 + 2]);
    EXPECT_DOUBLE_EQ(out[i * 2 + 1], rows[i * 4 + 1] + 0.5 * rows[i * 4 + 2]);
  }
}

TEST(PrincipalAxes, TiedSingularValuesStillGiveAnOrthonormalBasisOfTheirSpace) {
  // σ₁ = σ₂: no Gram eigenvector is reliable, so the decomposition decides.
  const std::vector<double> rows = {1, 0, 0, 0, -1, 0, 0, 0, 0, 1, 0, 0, 0, -1, 0, 0};
  for (int64_t k : {2, 4}) {
    const auto found = pr::principal_axes(rows.data(), 4, 4, nullptr, 0, k);
    const arma::mat axes = as_matrix(found.axes, 4, k);
    expect_orthonormal(axes, 1e-14);
    const arma::mat leading = axes.cols(0, 1);
    const arma::mat projector = leading * leading.t();
    arma::mat expected(4, 4, arma::fill::zeros);
    expected(0, 0) = expected(1, 1) = 1;
    EXPECT_LT(arma::abs(projector - expected).max(), 1e-14);
    EXPECT_NEAR(found.singular_values[1], std::sqrt(2.0), 1e-14);
  }
}

TEST(LeastSquares, GivesTheMinimumNormSolution) {
  // Column 2 of a repeats column 1: of all solutions, the one splitting
  // their weight equally; column 3 is all zeros and gets 0.
  const std::vector<double> a = {1, 2, 2, 0, 0, 1, 1, 0, 1, 0, 0, 0, 2, 1, 1, 0};  // 4 × 4
  const arma::mat am = as_matrix(a, 4, 4);
  const arma::vec truth = {1.0, 0.5, 0.5, 0.0};
  const arma::vec b = am * truth;
  std::vector<double> x(4);
  pr::least_squares(a.data(), 4, 4, b.memptr(), 1, x.data());
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(x[i], truth[i], 1e-14) << i;
  // An inconsistent right-hand side: the residual is orthogonal to a's columns.
  const std::vector<double> rhs = {1, 0, 0, 1};
  pr::least_squares(a.data(), 4, 4, rhs.data(), 1, x.data());
  const arma::vec residual = arma::vec(rhs) - am * arma::vec(x);
  EXPECT_LT(arma::abs(am.t() * residual).max(), 1e-14);
  EXPECT_EQ(x[3], 0.0);
}

TEST(CodeWeights, HalfOfEachConnectionGoesToEachOfItsCodes) {
  // Three codes: connections (0,1), (0,2), (1,2); the second row is empty.
  const std::vector<double> rows = {1, 2, 1, 0, 0, 0};
  std::vector<double> out(6, -1.0);
  std::vector<uint8_t> present(2);
  pr::code_weights(rows.data(), 2, 3, out.data(), present.data());
  const std::vector<double> expected = {3.0 / 8, 2.0 / 8, 3.0 / 8, 0, 0, 0};
  EXPECT_EQ(out, expected);
  EXPECT_EQ(present, (std::vector<uint8_t>{1, 0}));
}
