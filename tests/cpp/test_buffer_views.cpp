/*
 * Checks that raw row-ordered doubles become Armadillo objects with the right shape and values,
 * sharing the caller's memory where alignment allows and copying otherwise.
 */
#include <gtest/gtest.h>

#include <armadillo>

#include <cstring>
#include <vector>

#include "common/buffer_views.hpp"

namespace {

// Rows 0..2 of 4 values, k = 10 * row + column, in C order.
std::vector<double> c_ordered() {
  std::vector<double> v(12);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j) v[i * 4 + j] = 10.0 * i + j;
  return v;
}

}  // namespace

// An aligned buffer is viewed in place; one at an odd byte offset is copied,
// with the same values either way.
TEST(BufferViews, ViewsInPlaceAndCopiesMisalignedData) {
  const std::vector<double> values = c_ordered();
  // The spare byte leaves room to start the doubles one byte in, where they cannot be aligned.
  std::vector<char> bytes(values.size() * sizeof(double) + 1);
  std::memcpy(bytes.data() + 1, values.data(), values.size() * sizeof(double));
  const auto* odd = reinterpret_cast<const double*>(bytes.data() + 1);
  for (const double* data : {values.data(), odd}) {
    const bool aligned = data == values.data();
    // A row is contiguous in C order, as a column is in Armadillo, so the 3 × 4 block reads as 4 ×
    // 3 without reordering.
    const arma::mat rows_t = norv::rows_as_columns(data, 3, 4);
    ASSERT_EQ(rows_t.n_rows, 4u);
    ASSERT_EQ(rows_t.n_cols, 3u);
    EXPECT_EQ(rows_t.memptr() == data, aligned);
    const arma::mat m = norv::matrix_copy(data, 3, 4);
    // Keeping the 3 × 4 shape means reordering the values, so even aligned input must get its own
    // memory.
    EXPECT_NE(m.memptr(), data);
    const arma::vec v = norv::vector_over(data, 12);
    EXPECT_EQ(v.memptr() == data, aligned);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 4; ++j) {
        EXPECT_EQ(rows_t(j, i), 10.0 * i + j);
        EXPECT_EQ(m(i, j), 10.0 * i + j);
        EXPECT_EQ(v(i * 4 + j), 10.0 * i + j);
      }
  }
}

TEST(BufferViews, EmptyShapesKeepTheirExtents) {
  // A null pointer is accepted with zero elements, and the extents still swap: 0 × 5 becomes 5 ×
  // 0.
  const arma::mat none = norv::rows_as_columns(nullptr, 0, 5);
  EXPECT_EQ(none.n_rows, 5u);
  EXPECT_EQ(none.n_cols, 0u);
  const arma::mat m = norv::matrix_copy(nullptr, 4, 0);
  EXPECT_EQ(m.n_rows, 4u);
  EXPECT_EQ(m.n_cols, 0u);
  EXPECT_EQ(norv::vector_over(nullptr, 0).n_elem, 0u);
}
