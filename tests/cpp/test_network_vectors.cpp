/*
 * Checks three ways of flattening network data into vectors: products of code pairs, a directed
 * square folded onto its upper triangle, and a matrix read in full or above the diagonal. Each
 * helper first asks a length function for the size, allocates the output and then lets the routine
 * fill it, because the routines refuse outputs of another size. Results are compared exactly,
 * against hand-worked values or Armadillo's own indexing. Error cases check messages as well as
 * types.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "adjacency/adjacency.hpp"
#include "adjacency/detail.hpp"

using namespace norv::adjacency;
using namespace norv::adjacency::detail;

namespace {

arma::vec connections_of(const arma::vec& v) {
  arma::vec out(code_connections_length(v.n_elem));
  code_connections(v, out);
  return out;
}

arma::vec fold(const arma::vec& v, bool diagonal) {
  arma::vec out(fold_directed_length(v.n_elem, diagonal));
  fold_directed_network(v, diagonal, out);
  return out;
}

// x given in its natural layout; the routine reads it transposed.
arma::vec flatten(const arma::mat& x, bool full, bool diagonal) {
  const arma::mat x_t = x.t();
  arma::vec out(network_vector_length(x_t, full, diagonal));
  network_to_vector(x_t, full, diagonal, out);
  return out;
}

void expect_same(const arma::vec& actual, const arma::vec& expected) {
  // Stops this helper on a length mismatch, so the loop never reads past the shorter vector.
  ASSERT_EQ(actual.n_elem, expected.n_elem);
  for (arma::uword k = 0; k < actual.n_elem; ++k) EXPECT_EQ(actual[k], expected[k]) << "at " << k;
}

}  // namespace

TEST(CodeConnections, ProductsInConnectionOrder) {
  // The second code of the pair moves slowest: 1·2, then 1·3 and 2·3, then 1·4, 2·4 and 3·4. Fewer
  // than two codes give no pairs.
  expect_same(connections_of({1, 2, 3, 4}), {2, 3, 6, 4, 8, 12});
  EXPECT_EQ(connections_of(arma::vec()).n_elem, 0u);
  EXPECT_EQ(connections_of({5}).n_elem, 0u);
}

TEST(CodeConnections, LengthRefusedBeyondThe32BitPairCount) {
  // 65536 · 65535 still fits in 32 bits before halving, while 65537 · 65536 does not, although
  // half of it would. The largest length tried would shrink to 3 if cut to 32 bits, and must be
  // refused too.
  EXPECT_EQ(code_connections_length(65536), 2147450880u);
  for (const arma::uword n : {arma::uword(65537), arma::uword(1) << 31, (arma::uword(1) << 32) + 3}) {
    try {
      code_connections_length(n);
      FAIL() << "no exception for " << n;
    } catch (const std::length_error& e) {
      EXPECT_EQ(std::string(e.what()), "code_connections: " + std::to_string(n) +
                                           " code values give more pairs than the 32-bit "
                                           "count can hold");
    }
  }
}

TEST(NetworkVectors, WronglySizedOutputsAreRefused) {
  // Three codes give 3 pairs, a side of 3 gives 3 folded cells, and the full matrix gives 9, so
  // two places are too few each time.
  arma::vec short_out(2);
  EXPECT_THROW(code_connections({1, 2, 3}, short_out), std::logic_error);
  EXPECT_THROW(fold_directed_network(arma::vec(9, arma::fill::ones), false, short_out),
               std::logic_error);
  const arma::mat x_t(3, 3, arma::fill::ones);
  EXPECT_THROW(network_to_vector(x_t, true, false, short_out), std::logic_error);
}

TEST(FoldDirectedNetwork, SymmetricPartOfTheSquare) {
  // Column-major [[1, 300], [20, 4000]].
  expect_same(fold({1, 20, 300, 4000}, false), {320});
  expect_same(fold({1, 20, 300, 4000}, true), {1, 320, 4000});
  // Against M + M' on a side spanning several column tiles.
  const arma::uword n = 75;
  arma::arma_rng::set_seed(3);
  const arma::mat m(n, n, arma::fill::randn);
  arma::mat s = m + m.t();
  for (const bool diagonal : {false, true}) {
    // M + M' doubles the diagonal, so the original one is put back before it is compared. The pass
    // without the diagonal never reads those cells.
    if (diagonal) s.diag() = m.diag();
    expect_same(fold(arma::vectorise(m), diagonal), s(arma::trimatu_ind(arma::size(s), diagonal ? 0 : 1)));
  }
}

TEST(FoldDirectedNetwork, LengthsThatAreNotSquares) {
  // The side is the square root rounded to the nearest whole number: 2.236 gives 2 and 2.646 gives
  // 3.
  EXPECT_EQ(folded_side(5), 2u);
  EXPECT_EQ(folded_side(7), 3u);
  EXPECT_EQ(folded_side(6), 2u);   // sqrt(6) = 2.449...
  EXPECT_EQ(folded_side(12), 3u);  // sqrt(12) = 3.464...
  // Five values have side 2, and the fifth is ignored. Seven have side 3, and the two cells beyond
  // the end count as zero.
  expect_same(fold({1, 2, 3, 4, 99}, true), fold({1, 2, 3, 4}, true));
  expect_same(fold({1, 2, 3, 4, 5, 6, 7}, true), fold({1, 2, 3, 4, 5, 6, 7, 0, 0}, true));
}

TEST(FoldDirectedNetwork, SidesBelowTwoWithoutTheDiagonal) {
  expect_same(fold({7}, true), {7});
  EXPECT_EQ(fold(arma::vec(), true).n_elem, 0u);
  // These lengths have sides 0, 1 and 1, as sqrt(2) rounds down, and so no cell lies above the
  // diagonal.
  for (const arma::uword length : {0u, 1u, 2u}) {
    try {
      fold_directed_length(length, false);
      FAIL() << "no exception for " << length;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "trimatu_ind(): requested diagonal is out of bounds");
    }
  }
}

TEST(NetworkToVector, FullIsColumnMajorForAnyShape) {
  arma::arma_rng::set_seed(5);
  // Past the register blocks with every remainder, and past the caches with
  // column starts aligned (1024, 2004 rows) and not (1023).
  for (const auto& [r, c] : {std::pair<int, int>{3, 3}, {2, 70}, {70, 2}, {45, 33}, {0, 4},
                             {16, 4}, {17, 7}, {1024, 520}, {1023, 515}, {2004, 1001}}) {
    const arma::mat x(r, c, arma::fill::randn);
    expect_same(flatten(x, true, false), arma::vectorise(x));
    // The diagonal flag changes nothing when the full matrix is asked for.
    expect_same(flatten(x, true, true), arma::vectorise(x));
  }
}

TEST(NetworkToVector, UpperTriangleAndTrapezoid) {
  arma::arma_rng::set_seed(6);
  const arma::mat square(40, 40, arma::fill::randn);
  expect_same(flatten(square, false, false), square(arma::trimatu_ind(arma::size(square), 1)));
  expect_same(flatten(square, false, true), square(arma::trimatu_ind(arma::size(square), 0)));
  for (const auto& [r, c] : {std::pair<int, int>{3, 2}, {2, 3}, {37, 70}, {70, 37}, {0, 3}}) {
    const arma::mat x(r, c, arma::fill::randn);
    arma::vec expected(network_vector_length(x.t(), false, true));
    arma::uword p = 0;
    for (int j = 0; j < c; ++j)
      for (int i = 0; i <= std::min(j, r - 1); ++i) expected[p++] = x(i, j);
    ASSERT_EQ(p, expected.n_elem);
    expect_same(flatten(x, false, true), expected);
  }
}

TEST(NetworkToVector, ArmadilloShapeChecksWithoutTheDiagonal) {
  const struct {
    arma::uword rows, cols;
    bool square_error;
    const char* message;
  } cases[] = {
      {2, 3, true, "trimatu(): given matrix must be square sized"},
      {3, 2, true, "trimatu(): given matrix must be square sized"},
      {1, 1, false, "trimatu(): requested diagonal is out of bounds"},
      {0, 0, false, "trimatu(): requested diagonal is out of bounds"},
  };
  for (const auto& c : cases) {
    // Built with the sides swapped, since the routine expects the transpose; the table lists the
    // natural shape.
    const arma::mat x_t(c.cols, c.rows, arma::fill::ones);
    // std::out_of_range derives from std::logic_error, so its handler has to come first; the other
    // way round, the bounds errors would land in the branch for matrices that are not square.
    try {
      network_vector_length(x_t, false, false);
      FAIL() << "no exception for " << c.rows << " x " << c.cols;
    } catch (const std::out_of_range& e) {
      EXPECT_FALSE(c.square_error);
      EXPECT_STREQ(e.what(), c.message);
    } catch (const std::logic_error& e) {
      EXPECT_TRUE(c.square_error);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}
