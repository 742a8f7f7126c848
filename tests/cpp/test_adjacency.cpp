/*
 * Checks that pairs among n items are counted exactly up to the 32-bit limit and refused beyond
 * it, and that indices and names list those pairs in one shared order.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "adjacency/adjacency.hpp"

using namespace norv::adjacency;

TEST(PairCount, ExactWhereverTheCountFits32Bits) {
  EXPECT_EQ(choose_two(4), 6);
  // Negative n goes through n(n-1)/2 like the rest: (-3)(-4)/2 = 6.
  EXPECT_EQ(choose_two(-3), 6);
  EXPECT_EQ(choose_two(0), 0);
  EXPECT_EQ(choose_two(1), 0);
  EXPECT_EQ(n_connections(4, true), 10);
  EXPECT_EQ(n_connections(-1, true), 0);
  // n*(n-1) overflows 32 bits here, the count itself does not.
  EXPECT_EQ(choose_two(50000), 1249975000);
  EXPECT_EQ(choose_two(65536), 2147450880);
}

TEST(PairCount, RefusesCountsBeyond32Bits) {
  try {
    choose_two(65537);
    FAIL() << "no exception";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "choose_two: n = 65537 gives more pairs than the 32-bit count can hold");
  }
  // Self pairs add n to the count: 2147450880 + 65536 = 2147516416, past the 32-bit maximum of
  // 2147483647.
  EXPECT_THROW(n_connections(65536, true), std::length_error);
}

TEST(ConnectionIndices, WalkTheUpperTriangleColumnByColumn) {
  const arma::Mat<arma::sword> expected = {{0, 0, 1, 0, 1, 2}, {1, 2, 2, 3, 3, 3}};
  EXPECT_TRUE(arma::all(arma::vectorise(connection_indices(4, -1, false) == expected)));
  const auto cols = connection_indices(3, 1, true);
  ASSERT_EQ(cols.n_rows, 1u);
  ASSERT_EQ(cols.n_cols, 6u);
  // With self pairs included, columns 0, 2 and 5 are (0,0), (1,1) and (2,2).
  EXPECT_EQ(cols(0, 0), 0);
  EXPECT_EQ(cols(0, 2), 1);
  EXPECT_EQ(cols(0, 5), 2);
  EXPECT_TRUE(arma::all(arma::vectorise(connection_indices(3, 5, false) == 0)));
  // The width follows choose_two(-3) = 6, but the entries stay zero.
  const auto negative = connection_indices(-3, -1, false);
  EXPECT_EQ(negative.n_cols, 6u);
  EXPECT_TRUE(arma::all(arma::vectorise(negative == 0)));
}

TEST(ConnectionNames, FollowTheConnectionOrder) {
  const std::vector<std::string> expected = {"X & X", "X & Y", "Y & Y", "X & Z", "Y & Z", "Z & Z"};
  EXPECT_EQ(connection_names({"X", "Y", "Z"}, true), expected);
  EXPECT_TRUE(connection_names({"X"}, false).empty());
}
