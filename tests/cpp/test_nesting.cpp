/*
 * Compares the co-occurrence counts with a plain line-by-line pass, then checks how those counts
 * become nested pairs and duplicates. Random tables cover different sizes and densities, while
 * small tables give results that can be worked out by hand. The tables are written with lines as
 * rows and transposed on the way in, because the routines read one code per row and one line per
 * column.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "nesting/detail.hpp"
#include "nesting/nesting.hpp"

using namespace norv::nesting;
using namespace norv::nesting::detail;

namespace {

// The co-occurrence pass as described: a list of present codes per line, and
// every pair on it counted.
arma::Mat<arma::uword> counted_line_by_line(const arma::mat& codes) {
  arma::Mat<arma::uword> counts(codes.n_cols, codes.n_cols, arma::fill::zeros);
  std::vector<arma::uword> on;
  for (arma::uword i = 0; i < codes.n_rows; ++i) {
    on.clear();
    for (arma::uword j = 0; j < codes.n_cols; ++j)
      if (std::isfinite(codes(i, j)) && codes(i, j) > 0) on.push_back(j);
    for (size_t a = 0; a < on.size(); ++a) {
      // The diagonal holds the number of lines a code is present on; each pair is added on both
      // sides, so the matrix stays symmetric.
      ++counts(on[a], on[a]);
      for (size_t b = a + 1; b < on.size(); ++b) {
        ++counts(on[a], on[b]);
        ++counts(on[b], on[a]);
      }
    }
  }
  return counts;
}

arma::mat random_codes(arma::uword lines, arma::uword codes, double density, int seed) {
  arma::arma_rng::set_seed(seed);
  arma::mat u(lines, codes, arma::fill::randu);
  // Present cells get 1 + u, a value of at least 1, and the others 0. About 2% of the cells then
  // become NaN and 2% infinite, which both passes must treat as absent.
  arma::mat x = arma::conv_to<arma::mat>::from(u < density) % (1 + u);
  const arma::mat odd(lines, codes, arma::fill::randu);
  x.elem(arma::find(odd < 0.02)).fill(std::numeric_limits<double>::quiet_NaN());
  x.elem(arma::find(odd > 0.98)).fill(std::numeric_limits<double>::infinity());
  return x;
}

void expect_equal(const arma::Mat<arma::uword>& a, const arma::Mat<arma::uword>& b) {
  // The sizes must match before the element-wise comparison, so a mismatch ends this helper here.
  ASSERT_EQ(arma::size(a), arma::size(b));
  EXPECT_TRUE(arma::all(arma::vectorise(a == b)));
}

}  // namespace

TEST(Cooccurrence, SameCountsAsTheLineByLinePass) {
  // Sparse, dense and mixed tables, blocks of 1,024 lines with a partial one.
  const struct {
    arma::uword lines, codes;
    double density;
  } cases[] = {{1, 5, 0.5}, {63, 3, 0.5}, {4100, 60, 0.05}, {4100, 60, 0.5},
               {2049, 9, 0.95}, {3000, 130, 0.3}, {100, 1, 0.5}};
  int seed = 1;
  for (const auto& c : cases) {
    const arma::mat codes = random_codes(c.lines, c.codes, c.density, seed++);
    expect_equal(cooccurrence_counts(codes.t()), counted_line_by_line(codes));
  }
  const arma::mat mixed = arma::join_cols(random_codes(3000, 20, 0.9, 8), random_codes(3000, 20, 0.03, 9),
                                          random_codes(500, 20, 0.9, 10));
  expect_equal(cooccurrence_counts(mixed.t()), counted_line_by_line(mixed));
}

TEST(NestingCandidates, WorkedExample) {
  const arma::mat codes = {{1, 1, 0}, {1, 1, 0}, {0, 1, 1}, {1, 1, 0}, {0, 1, 0}};
  const NestingCandidates found = nesting_candidates(codes.t(), 0.95, 1);
  expect_equal(found.cooccurrence, arma::Mat<arma::uword>{{3, 3, 0}, {3, 5, 1}, {0, 1, 1}});
  // Code 0 is on 3 lines and code 2 on 1, and code 1 is on all of them, so both have containment
  // 1.0. Code 1 lies in code 0 on only 3 of its 5 lines, 0.6, below 0.95. Each row names the
  // contained code first.
  expect_equal(found.pairs, arma::Mat<arma::uword>{{0, 1}, {2, 1}});
  ASSERT_EQ(found.containment.n_elem, 2u);
  EXPECT_EQ(found.containment[0], 1.0);
  EXPECT_EQ(found.duplicates.n_rows, 0u);
  EXPECT_EQ(found.duplicates.n_cols, 2u);
  // Codes 0 and 2 have fewer than 5 lines, so no contained code is left.
  EXPECT_EQ(nesting_candidates(codes.t(), 0.95, 5).pairs.n_rows, 0u);
}

TEST(NestingCandidates, DuplicatesAreNeverPairs) {
  // Codes 0 and 2 are present on the same lines with different values, so presence alone makes
  // them duplicates. Code 1 lies in code 0 on 3 of 4 lines, above the threshold, yet the expected
  // pairs run only from the rarer code to the commoner. Code 3 is never present and appears
  // nowhere, even with min_rows 0.
  const arma::mat codes = {{1, 1, 2, 0}, {0, 1, 0, 0}, {1, 1, 5, 0}, {1, 1, 1, 0}};
  const NestingCandidates found = nesting_candidates(codes.t(), 0.5, 0);
  expect_equal(found.duplicates, arma::Mat<arma::uword>{{0, 2}});
  expect_equal(found.pairs, arma::Mat<arma::uword>{{0, 1}, {2, 1}});
}

TEST(NestingCandidates, ArgumentsCheckedInOrderBeforeAnyWork) {
  // The row with both arguments wrong must give the threshold message. 1.0000000000000002 is the
  // next double above 1, and a NaN has to be refused although every ordered comparison with it is
  // false.
  const struct {
    double threshold;
    int32_t min_rows;
    const char* message;
  } cases[] = {
      {0.0, 5, "nesting_candidates: threshold must be in (0, 1]"},
      {1.0000000000000002, 5, "nesting_candidates: threshold must be in (0, 1]"},
      {std::numeric_limits<double>::quiet_NaN(), 5, "nesting_candidates: threshold must be in (0, 1]"},
      {-1.0, -1, "nesting_candidates: threshold must be in (0, 1]"},
      {0.5, -1, "nesting_candidates: min_rows must be >= 0"},
  };
  for (const auto& c : cases) {
    try {
      nesting_candidates(arma::mat(3, 4, arma::fill::ones), c.threshold, c.min_rows);
      FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_NO_THROW(nesting_candidates(arma::mat(3, 4, arma::fill::ones), 1.0, 0));
}

TEST(NestingCandidates, Presence) {
  const double tiny = std::numeric_limits<double>::denorm_min();
  const double inf = std::numeric_limits<double>::infinity();
  // The smallest subnormal counts as present, so the test must be against zero and not against
  // some small tolerance.
  for (const double v : {2.5, 7.0, tiny, std::numeric_limits<double>::max()}) EXPECT_TRUE(present(v)) << v;
  for (const double v : {0.0, -0.0, -1.0, inf, -inf, std::numeric_limits<double>::quiet_NaN()})
    EXPECT_FALSE(present(v)) << v;
}
