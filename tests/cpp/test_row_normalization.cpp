/*
 * Checks row lengths and the two scalings built on them against hand-worked values and Armadillo's
 * norm. Matrices are written here with one vector per row, while the routines take each vector as
 * a column, so by_rows transposes the input, runs the routine and transposes the result back.
 * Single rows go straight to the length routine through length_of.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "adjacency/adjacency.hpp"
#include "adjacency/detail.hpp"

using namespace norv::adjacency;
using namespace norv::adjacency::detail;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
const double nan_value = std::numeric_limits<double>::quiet_NaN();

double length_of(const arma::rowvec& row) { return row_length(row.memptr(), row.n_elem); }

// Routines read and write rows as columns; fill the output with garbage first
// so an entry left unwritten shows.
template <void (*Routine)(const arma::mat&, arma::mat&)>
arma::mat by_rows(const arma::mat& m) {
  if (m.is_empty()) {  // (Armadillo's transpose of an empty matrix touches a null pointer)
    arma::mat out_t(m.n_cols, m.n_rows);
    Routine(arma::mat(m.n_cols, m.n_rows), out_t);
    return arma::mat(m.n_rows, m.n_cols);
  }
  const arma::mat m_t = m.t();
  arma::mat out_t(m_t.n_rows, m_t.n_cols);
  out_t.fill(-12345.0);
  Routine(m_t, out_t);
  return out_t.t();
}

}  // namespace

TEST(RowLength, AgreesWithArmadilloNorm) {
  arma::arma_rng::set_seed(1);
  for (const arma::uword n : {1u, 3u, 4u, 7u, 31u, 32u, 1000u}) {
    const arma::rowvec row(n, arma::fill::randn);
    // The tolerance grows with the norm, so it bounds the relative error at each size.
    EXPECT_NEAR(length_of(row), arma::norm(row), 1e-14 * arma::norm(row)) << n;
  }
  EXPECT_EQ(length_of(arma::rowvec()), 0.0);
  EXPECT_EQ(length_of(arma::rowvec{0.0, -0.0}), 0.0);
}

TEST(RowLength, TinyAndHugeRowsKeepTheirTrueLength) {
  for (const double scale : {1e-200, 1e-170, 1e-160, 1e-155, 1e200, 1e300}) {
    // A 3-4-5 triangle at extreme scales: squaring 3e-200 underflows to zero and squaring 3e200
    // overflows, so a plain root of summed squares would fail.
    const arma::rowvec row = {3 * scale, -4 * scale};
    EXPECT_NEAR(length_of(row) / scale, 5.0, 1e-14) << scale;
  }
}

TEST(RowLength, NanOrInfinityGiveNan) {
  // An infinite entry must give NaN, not the infinity a Euclidean norm would.
  for (const arma::rowvec& row : {arma::rowvec{nan_value, 1}, arma::rowvec{1, inf}, arma::rowvec{-inf, inf},
                                  arma::rowvec{nan_value, nan_value}, arma::rowvec{1e300, nan_value}}) {
    EXPECT_TRUE(std::isnan(length_of(row)));
  }
}

TEST(NormalizeNetworks, UsableRowsDividedOthersZero) {
  const arma::mat m = {{3, 4}, {0, 0}, {inf, 1}, {nan_value, 2}, {1e-200, 1e-200}, {1e200, -1e200}};
  const arma::mat z = by_rows<normalize_networks>(m);
  const double half = std::sqrt(0.5);
  const arma::mat expected = {{0.6, 0.8}, {0, 0}, {0, 0}, {0, 0}, {half, half}, {half, -half}};
  EXPECT_LE(arma::abs(z - expected).max(), 1e-15);
  // 3 * 0.2 rounds to 0.6000000000000001, a difference the tolerance above would let through.
  EXPECT_EQ(z(0, 0), 3.0 / 5.0);  // a division, not a multiplication by 1/5
}

TEST(ScaleNetworks, LargestFiniteLength) {
  // The row lengths are NaN, 5 and NaN, so every entry is divided by 5; unlike in
  // normalize_networks, unusable rows are not zeroed.
  const arma::mat m = {{inf, 1}, {3, 4}, {nan_value, 0}};
  const arma::mat z = by_rows<scale_networks>(m);
  EXPECT_EQ(z(0, 0), inf);
  EXPECT_EQ(z(0, 1), 0.2);
  EXPECT_EQ(z(1, 0), 0.6);
  EXPECT_EQ(z(1, 1), 0.8);
  EXPECT_TRUE(std::isnan(z(2, 0)));
  // No usable positive length: the values come back as they are.
  const arma::mat unusable = {{nan_value, 1}, {-inf, 2}, {0, 0}};
  const arma::mat same = by_rows<scale_networks>(unusable);
  EXPECT_TRUE(std::isnan(same(0, 0)));
  EXPECT_EQ(same(1, 0), -inf);
  EXPECT_EQ(same(1, 1), 2.0);
  EXPECT_EQ(same(2, 1), 0.0);
}

TEST(RowNormalization, EmptyShapesAndWrongOutputs) {
  for (const auto& [r, c] : {std::pair<int, int>{0, 3}, {4, 0}, {0, 0}}) {
    const arma::mat m(r, c);
    EXPECT_EQ(arma::size(by_rows<normalize_networks>(m)), arma::size(m));
    EXPECT_EQ(arma::size(by_rows<scale_networks>(m)), arma::size(m));
  }
  // Both shapes hold six elements, so matching element counts alone must not be accepted.
  const arma::mat m_t(3, 2, arma::fill::ones);
  arma::mat wrong(2, 3);
  EXPECT_THROW(normalize_networks(m_t, wrong), std::logic_error);
  EXPECT_THROW(scale_networks(m_t, wrong), std::logic_error);
}
