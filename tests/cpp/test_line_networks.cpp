#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "line_networks/line_networks.hpp"

namespace ln = norv::line_networks;

namespace {

struct Table {
  std::vector<std::vector<double>> columns;  // one per code
  std::vector<uint8_t> starts;
  std::vector<int64_t> units;
  int64_t n_units;

  std::vector<int64_t> counts(int64_t window, bool binary = false) const {
    ln::Lines lines;
    for (const auto& c : columns) lines.codes.push_back(c.data());
    lines.n_lines = static_cast<int64_t>(units.size());
    lines.conversation_starts = starts.data();
    lines.units = units.data();
    lines.n_units = n_units;
    return ln::unit_counts(lines, window, binary);
  }
};

// Codes A, B, C; one conversation of four lines by units 0, 1, 0, 1:
//   line 0 (unit 0): A       line 1 (unit 1): B
//   line 2 (unit 0): C       line 3 (unit 1): A, B
Table small_conversation() {
  return {{{1, 0, 0, 2}, {0, 1, 0, 1}, {0, 0, 1, 0}}, {1, 0, 0, 0}, {0, 1, 0, 1}, 2};
}

}  // namespace

TEST(LineNetworks, EachConnectionCountsOnTheLineThatCompletesIt) {
  const Table table = small_conversation();
  // Connections in order A&B, A&C, B&C.
  // window 2: line 1 completes A&B (unit 1); line 2 completes B&C (unit 0);
  // line 3 completes A&B on its own line and A&C, B&C with line 2 (unit 1).
  EXPECT_EQ(table.counts(2), (std::vector<int64_t>{0, 0, 1, 2, 1, 1}));
  // window 1: only codes on the same line.
  EXPECT_EQ(table.counts(1), (std::vector<int64_t>{0, 0, 0, 1, 0, 0}));
  // whole conversation (0): line 2 also completes A&C with line 0.
  EXPECT_EQ(table.counts(0), (std::vector<int64_t>{0, 1, 1, 2, 1, 1}));
  EXPECT_EQ(table.counts(4), table.counts(0));
}

TEST(LineNetworks, ANewConversationStartsAnEmptyWindow) {
  Table table = small_conversation();
  table.starts = {1, 0, 1, 0};  // lines 2 and 3 form a second conversation
  EXPECT_EQ(table.counts(0), (std::vector<int64_t>{0, 0, 0, 2, 1, 1}));
}

TEST(LineNetworks, BinaryMarksPresence) {
  const Table table = small_conversation();
  EXPECT_EQ(table.counts(0, true), (std::vector<int64_t>{0, 1, 1, 1, 1, 1}));
}

TEST(LineNetworks, OnlyPositiveValuesArePresent) {
  Table table{{{0.0, 0.5}, {-0.0, 1e-300}}, {1, 0}, {0, 0}, 1};
  EXPECT_EQ(table.counts(2), (std::vector<int64_t>{1}));
  table.columns[1][1] = 0.0;
  EXPECT_EQ(table.counts(2), (std::vector<int64_t>{0}));
}

TEST(LineNetworks, EmptyTablesAndSingleCodes) {
  const Table none{{{}, {}}, {}, {}, 3};
  EXPECT_EQ(none.counts(4), (std::vector<int64_t>{0, 0, 0}));
  const Table one_code{{{1, 1}}, {1, 0}, {0, 0}, 1};
  EXPECT_TRUE(one_code.counts(4).empty());
}

TEST(LineNetworks, RefusesUnitsOutsideTheRangeAndNegativeWindows) {
  Table table = small_conversation();
  EXPECT_THROW(table.counts(-1), std::invalid_argument);
  table.units[2] = 2;
  EXPECT_THROW(table.counts(2), std::out_of_range);
}

TEST(LineNetworks, ColumnProblemsFindTheFirstNanAndNegative) {
  std::vector<double> values(1000, 1.0);
  EXPECT_EQ(ln::column_problems(values.data(), 1000).first_nan, -1);
  values[700] = -0.5;
  values[300] = std::nan("");
  values[900] = std::nan("");
  const auto found = ln::column_problems(values.data(), 1000);
  EXPECT_EQ(found.first_nan, 300);
  EXPECT_EQ(found.first_negative, 700);
  values[5] = -0.0;  // not negative
  EXPECT_EQ(ln::column_problems(values.data(), 1000).first_negative, 700);
}

TEST(LineNetworks, MoreThanSixtyFourCodesCountTheSame) {
  const Table small = small_conversation();
  Table wide = small;
  wide.columns.resize(70, std::vector<double>(4, 0.0));
  std::swap(wide.columns[2], wide.columns[68]);  // C becomes code 68
  for (int64_t window : {0, 1, 2, 3}) {
    const auto narrow = small.counts(window), many = wide.counts(window);
    const int64_t n_connections = 70 * 69 / 2;
    ASSERT_EQ(many.size(), static_cast<size_t>(2 * n_connections));
    const int64_t ab = 0, ac = 68 * 67 / 2 + 0, bc = 68 * 67 / 2 + 1;
    for (int64_t unit = 0; unit < 2; ++unit) {
      const int64_t* row = many.data() + unit * n_connections;
      EXPECT_EQ(row[ab], narrow[unit * 3 + 0]);
      EXPECT_EQ(row[ac], narrow[unit * 3 + 1]);
      EXPECT_EQ(row[bc], narrow[unit * 3 + 2]);
      int64_t total = 0;
      for (int64_t c = 0; c < n_connections; ++c) total += row[c];
      EXPECT_EQ(total, narrow[unit * 3] + narrow[unit * 3 + 1] + narrow[unit * 3 + 2]);
    }
  }
}

TEST(LineNetworks, HugeWindowsReachOnlyTheConversationStart) {
  const Table table = small_conversation();
  EXPECT_EQ(table.counts(std::numeric_limits<int64_t>::max()), table.counts(0));
}
