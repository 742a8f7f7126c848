/*
 * Counts, per unit, how often pairs of codes meet within a window of lines, on tables small enough
 * to work out by hand. A Table passes its columns through presence_masks, derives conversation ids
 * from its start flags and hands both to unit_counts, which fills one row of connections per unit.
 * Many tests change one setting on the same four-line conversation, so their expected numbers can
 * be compared with each other. Others call presence_masks, reading_order or time_window_starts
 * directly.
 */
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
  std::vector<uint8_t> starts;               // 1 on each conversation's first line
  std::vector<int64_t> units;
  int64_t n_units;

  // Shorthand for undirected counts in table order; binary caps each connection at one per unit.
  std::vector<int64_t> counts(int64_t window, bool binary = false) const {
    ln::Counting counting;
    counting.window = window;
    counting.once = binary ? ln::Once::per_unit : ln::Once::no;
    return count(counting);
  }

  // Runs the whole path from values to counts. A null order reads the lines as they stand in the
  // table, and null window_starts leave the reach to counting.window.
  std::vector<int64_t> count(const ln::Counting& counting, const int64_t* order = nullptr,
                             const int64_t* window_starts = nullptr) const {
    const int64_t L = static_cast<int64_t>(units.size()), K = static_cast<int64_t>(columns.size());
    std::vector<ln::CodeColumn> codes;
    for (const auto& c : columns) codes.push_back({c.data(), ln::ValueKind::float64});
    // The extra word keeps the vector non-empty for a table without lines or codes.
    std::vector<uint64_t> masks(static_cast<size_t>(L * ln::mask_words(K)) + 1);
    std::vector<ln::ColumnProblems> problems(columns.size());
    ln::presence_masks(codes, L, masks.data(), problems.data());
    std::vector<int64_t> conversations(static_cast<size_t>(L));
    // A running sum of the start flags: 1, 0, 1, 0 gives ids 0, 0, 1, 1. The first flag must be 1,
    // or the first lines would get id -1.
    for (int64_t l = 0, id = -1; l < L; ++l) conversations[l] = id += starts[l];
    ln::Lines lines;
    lines.masks = masks.data();
    lines.n_codes = K;
    lines.n_lines = L;
    lines.conversations = conversations.data();
    lines.units = units.data();
    lines.n_units = n_units;
    lines.order = order;
    lines.window_starts = window_starts;
    std::vector<int64_t> out(static_cast<size_t>(n_units * ln::count_columns(K, counting.directed)), 0);
    ln::unit_counts(lines, counting, out.data());
    return out;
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
  // The conversation has four lines, so a window of 4 already reaches its start from the last
  // line.
  EXPECT_EQ(table.counts(4), table.counts(0));
}

TEST(LineNetworks, ANewConversationStartsAnEmptyWindow) {
  Table table = small_conversation();
  table.starts = {1, 0, 1, 0};  // lines 2 and 3 form a second conversation
  EXPECT_EQ(table.counts(0), (std::vector<int64_t>{0, 0, 0, 2, 1, 1}));
}

TEST(LineNetworks, BinaryMarksPresence) {
  const Table table = small_conversation();
  // Only A&B of unit 1 differs from the plain counts, falling from 2 to 1.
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
  // Two codes make one connection, so three units give three zeros even without lines. A single
  // code makes no connection, so its result has no entries at all.
  EXPECT_EQ(none.counts(4), (std::vector<int64_t>{0, 0, 0}));
  const Table one_code{{{1, 1}}, {1, 0}, {0, 0}, 1};
  EXPECT_TRUE(one_code.counts(4).empty());
}

TEST(LineNetworks, RefusesUnitsOutsideTheRangeAndNegativeWindows) {
  Table table = small_conversation();
  EXPECT_THROW(table.counts(-1), std::invalid_argument);
  // Valid units are 0 and 1 here, so 2 is the first number out of range.
  table.units[2] = 2;
  EXPECT_THROW(table.counts(2), std::out_of_range);
}

TEST(LineNetworks, PresenceMasksReadEveryKindAndFindTheFirstNanAndNegative) {
  std::vector<double> values(5000, 1.0);
  // The problems sit far apart and out of order by kind, with a second NaN after the first, so the
  // test shows that the earliest line of each kind is reported.
  values[4700] = -0.5;
  values[3000] = std::nan("");
  values[4900] = std::nan("");
  values[5] = -0.0;  // not negative, not present
  const std::vector<int8_t> small = {0, 3, -1, 0};
  const std::vector<uint8_t> flags = {1, 0, 1, 0};
  const std::vector<float> singles = {0.f, 0.25f, std::nanf(""), 2.f};
  std::vector<ln::CodeColumn> columns = {{values.data(), ln::ValueKind::float64}};
  std::vector<uint64_t> masks(5000);
  std::vector<ln::ColumnProblems> problems(1);
  ln::presence_masks(columns, 5000, masks.data(), problems.data());
  EXPECT_EQ(problems[0].first_nan, 3000);
  EXPECT_EQ(problems[0].first_negative, 4700);
  // The OR is zero only if none of the three lines has its bit set, so a negative zero, a NaN and
  // a negative value count as absent.
  EXPECT_EQ(masks[5] | masks[3000] | masks[4700], 0u);
  EXPECT_EQ(masks[6], 1u);

  columns = {{small.data(), ln::ValueKind::int8}, {flags.data(), ln::ValueKind::boolean},
             {singles.data(), ln::ValueKind::float32}};
  problems.resize(3);
  ln::presence_masks(columns, 4, masks.data(), problems.data());
  EXPECT_EQ((std::vector<uint64_t>(masks.begin(), masks.begin() + 4)),
            (std::vector<uint64_t>{0b010, 0b101, 0b010, 0b100}));
  EXPECT_EQ(problems[0].first_negative, 2);
  EXPECT_EQ(problems[0].first_nan, -1);
  EXPECT_EQ(problems[1].first_negative, -1);
  EXPECT_EQ(problems[2].first_nan, 2);
}

TEST(LineNetworks, DirectedCountsEveryOrderedPairFromTheWindowToTheLine) {
  const Table table = small_conversation();
  ln::Counting counting;
  counting.window = 2;
  counting.directed = true;
  // Columns A→B, A→C, B→A, B→C, C→A, C→B. Line 1 (unit 1): A→B. Line 2
  // (unit 0): B→C. Line 3 (unit 1, A and B with C before): A→B, C→A, B→A, C→B.
  EXPECT_EQ(table.count(counting),
            (std::vector<int64_t>{0, 0, 0, 1, 0, 0, /* unit 1 */ 2, 0, 1, 0, 1, 1}));
}

TEST(LineNetworks, OncePerConversationCountsEachConversationOnce) {
  // One unit, codes A and B together on every line, two conversations of
  // two lines: 4 lines complete A&B, twice per conversation.
  const Table table{{{1, 1, 1, 1}, {1, 1, 1, 1}}, {1, 0, 1, 0}, {0, 0, 0, 0}, 1};
  ln::Counting counting;
  counting.window = 1;
  EXPECT_EQ(table.count(counting), (std::vector<int64_t>{4}));
  counting.once = ln::Once::per_conversation;
  EXPECT_EQ(table.count(counting), (std::vector<int64_t>{2}));
  counting.once = ln::Once::per_unit;
  EXPECT_EQ(table.count(counting), (std::vector<int64_t>{1}));
}

TEST(LineNetworks, ReadingOrderGroupsConversationsAndSortsByKey) {
  const std::vector<int64_t> conversations = {1, 0, 1, 0, 1};
  const std::vector<int64_t> keys = {30, 5, 10, 2, 20};
  auto found = ln::reading_order(conversations.data(), 2, keys.data(), 5);
  EXPECT_EQ(found.order, (std::vector<int64_t>{3, 1, 2, 4, 0}));
  const std::vector<double> tied = {3.0, 1.0, 2.0, 0.5, 3.0};
  found = ln::reading_order(conversations.data(), 2, tied.data(), 5);
  EXPECT_TRUE(found.order.empty());
  EXPECT_EQ(found.tie_first, 0);
  EXPECT_EQ(found.tie_second, 4);
  // The same key in two conversations is no tie.
  const std::vector<int64_t> shared = {1, 1, 2, 2, 3};
  EXPECT_EQ(ln::reading_order(conversations.data(), 2, shared.data(), 5).tie_first, -1);
}

TEST(LineNetworks, WindowsOfTimeReachBackLessThanTheSpan) {
  const std::vector<int64_t> conversations = {0, 0, 0, 0, 1, 1};
  const std::vector<int64_t> times = {0, 10, 30, 40, 41, 41};
  auto found = ln::time_window_starts(conversations.data(), nullptr, times.data(), 30, 6);
  EXPECT_EQ(found.window_starts, (std::vector<int64_t>{0, 0, 1, 2, 4, 4}));
  const std::vector<double> seconds = {0, 10, 30, 40, 41, 41};
  EXPECT_EQ(ln::time_window_starts(conversations.data(), nullptr, seconds.data(), 30.0, 6)
                .window_starts, found.window_starts);
  const std::vector<int64_t> back = {0, 10, 5, 40, 0, 1};
  EXPECT_EQ(ln::time_window_starts(conversations.data(), nullptr, back.data(), 30, 6)
                .first_decrease, 2);
  const std::vector<int64_t> extreme = {std::numeric_limits<int64_t>::min(),
                                        std::numeric_limits<int64_t>::max(), 0, 0, 0, 0};
  const std::vector<int64_t> two = {0, 0, 1, 2, 3, 4};
  EXPECT_EQ(ln::time_window_starts(two.data(), nullptr, extreme.data(),
                                   std::numeric_limits<int64_t>::max(), 6).window_starts[1], 1);

  // Window starts in place of a window of lines: the same counts.
  const Table table = small_conversation();
  // Each line starts one line back, or at 0 for the first, which is what a window of 2 means.
  const std::vector<int64_t> starts = {0, 0, 1, 2};
  ln::Counting counting;
  counting.window = 2;
  EXPECT_EQ(table.count(counting, nullptr, starts.data()), table.counts(2));
}

TEST(LineNetworks, ReadingOrderCountsAsTheReorderedTable) {
  const Table table = small_conversation();
  // The table reversed, read back in its original order.
  Table reversed = table;
  for (auto& c : reversed.columns) std::reverse(c.begin(), c.end());
  std::reverse(reversed.units.begin(), reversed.units.end());
  const std::vector<int64_t> order = {3, 2, 1, 0};
  for (int64_t window : {0, 1, 2, 20}) {
    ln::Counting counting;
    counting.window = window;
    EXPECT_EQ(reversed.count(counting, order.data()), table.counts(window));
  }
  const std::vector<int64_t> outside = {3, 2, 1, 4};
  EXPECT_THROW(reversed.count(ln::Counting{}, outside.data()), std::out_of_range);
}

TEST(LineNetworks, MoreThanSixtyFourCodesCountTheSame) {
  const Table small = small_conversation();
  Table wide = small;
  wide.columns.resize(70, std::vector<double>(4, 0.0));
  // Code 68 lies past the 64 bits of one mask word, so A&C and B&C now join codes held in
  // different words.
  std::swap(wide.columns[2], wide.columns[68]);  // C becomes code 68
  for (int64_t window : {0, 1, 2, 3}) {
    const auto narrow = small.counts(window), many = wide.counts(window);
    const int64_t n_connections = 70 * 69 / 2;
    ASSERT_EQ(many.size(), static_cast<size_t>(2 * n_connections));
    // Codes i < j have connection j(j-1)/2 + i, so A&C is 2278 and B&C is 2279 out of 2415.
    const int64_t ab = 0, ac = 68 * 67 / 2 + 0, bc = 68 * 67 / 2 + 1;
    for (int64_t unit = 0; unit < 2; ++unit) {
      const int64_t* row = many.data() + unit * n_connections;
      EXPECT_EQ(row[ab], narrow[unit * 3 + 0]);
      EXPECT_EQ(row[ac], narrow[unit * 3 + 1]);
      EXPECT_EQ(row[bc], narrow[unit * 3 + 2]);
      int64_t total = 0;
      for (int64_t c = 0; c < n_connections; ++c) total += row[c];
      // The three named connections must account for the whole row; a larger total would mean
      // counts landed on codes that never occur.
      EXPECT_EQ(total, narrow[unit * 3] + narrow[unit * 3 + 1] + narrow[unit * 3 + 2]);
    }
  }
}

TEST(LineNetworks, HugeWindowsReachOnlyTheConversationStart) {
  const Table table = small_conversation();
  // Subtracting such a window from a line number must not wrap; the result has to equal window 0,
  // the whole conversation.
  EXPECT_EQ(table.counts(std::numeric_limits<int64_t>::max()), table.counts(0));
}
