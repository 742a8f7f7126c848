#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/ordering.hpp"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// What numpy's (a[1:] < a[:-1]) finds first, written plainly.
int64_t plain_first_descent(const std::vector<double>& a) {
  for (size_t i = 1; i < a.size(); ++i)
    if (a[i] < a[i - 1]) return static_cast<int64_t>(i - 1);
  return -1;
}

}  // namespace

// Ties, infinities, signed zeros and NaN on either side of a step: a descent
// is only a strict fall between two numbers, found at its first place.
TEST(Ordering, FirstDescentMatchesThePairwiseComparison) {
  const std::vector<std::vector<double>> cases = {
      {},
      {3.0},
      {1.0, 1.0, 2.0, 2.0},
      {-kInf, 0.0, kInf},
      {0.0, -0.0, 0.0},
      {1.0, 2.0, 1.5, 0.0},
      {1.0, kNaN, 0.0},
      {kNaN, 2.0, 1.0},
      {5.0, 4.0},
      {1.0, 2.0, 3.0, kInf, 4.0},
  };
  for (const auto& a : cases) {
    const int64_t expected = plain_first_descent(a);
    EXPECT_EQ(norv::first_descent(a.data(), static_cast<int64_t>(a.size())), expected);
  }
  EXPECT_EQ(norv::first_descent(cases[5].data(), 4), 1);
  EXPECT_EQ(norv::first_descent(cases[6].data(), 3), -1);
}

// A strided view (every second value) is read at its own positions only.
TEST(Ordering, FirstDescentFollowsTheStride) {
  const std::vector<double> interleaved = {1.0, 9.0, 2.0, 0.0, 3.0, 8.0, 2.5, 7.0};
  EXPECT_EQ(norv::first_descent(interleaved.data(), 3, 2), -1);  // 1, 2, 3
  EXPECT_EQ(norv::first_descent(interleaved.data(), 4, 2), 2);   // 1, 2, 3, 2.5
  EXPECT_EQ(norv::first_descent(interleaved.data() + 1, 4, 2), 0);  // 9, 0, 8, 7
}
