/*
 * Checks that key columns turn into ids numbered by first appearance, and that two ways of
 * counting a table in key order agree. The column helpers hand out pointers into vectors they do
 * not own, so those vectors must outlive the call that reads them. The second half builds random
 * mask tables and counts them once through an explicit order and once directly, comparing both the
 * counts and the reported ties. Expected ids come from hand-worked lists or from a std::map filled
 * line by line.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <map>
#include <random>
#include <tuple>
#include <string>
#include <vector>

#include "line_networks/keys.hpp"
#include "line_networks/line_networks.hpp"

namespace ln = norv::line_networks;

namespace {

// Texts as an Arrow string array holds them: bytes, n + 1 offsets, validity bits.
struct Texts {
  std::string bytes;
  std::vector<int32_t> offsets{0};
  std::vector<uint8_t> valid;

  explicit Texts(const std::vector<const char*>& values) {
    // One byte holds the flags of eight lines; the added byte covers a remainder and keeps the
    // vector non-empty when there are no lines.
    valid.assign(values.size() / 8 + 1, 0);
    for (size_t l = 0; l < values.size(); ++l) {
      if (values[l]) {
        bytes += values[l];
        valid[l / 8] |= uint8_t(1) << (l % 8);
      }
      offsets.push_back(static_cast<int32_t>(bytes.size()));
    }
  }
  // The returned column points into this object, which must stay alive and unchanged while the
  // column is in use. Without validity the pointer is null, as for a column that has no missing
  // texts.
  ln::KeyColumn column(bool with_validity) const {
    ln::KeyColumn c;
    c.kind = ln::KeyKind::text32;
    c.values = bytes.data();
    c.offsets = offsets.data();
    c.n_bytes = static_cast<int64_t>(bytes.size());
    c.valid = with_validity ? valid.data() : nullptr;
    return c;
  }
};

// Only the pointer is kept, so the vector passed in must live until line_keys has returned.
ln::KeyColumn integers(const std::vector<int64_t>& values, bool negative_missing = false) {
  ln::KeyColumn c;
  c.kind = ln::KeyKind::int64;
  c.values = values.data();
  c.negative_missing = negative_missing;
  return c;
}

}  // namespace

TEST(LineKeys, IdsFollowFirstAppearanceForIntegersAndTexts) {
  // Short texts (packed into a word), texts differing only by a trailing NUL
  // byte or by length, and long texts (hashed as bytes).
  const std::vector<const char*> short_texts = {"b", "a", "b", "", "a", "ab"};
  const Texts text(short_texts);
  const auto found = ln::line_keys({text.column(false)}, 6);
  EXPECT_EQ(found.ids, (std::vector<int64_t>{0, 1, 0, 2, 1, 3}));
  EXPECT_EQ(found.first_line, (std::vector<int64_t>{0, 1, 3, 5}));
  EXPECT_EQ(found.first_missing, (std::vector<int64_t>{-1}));

  Texts nul({"a", "a", "b"});  // line 1 made the two bytes "a\0"
  nul.offsets = {0, 1, 3, 4};
  nul.bytes = std::string("a", 1) + std::string("a\0", 2) + "b";
  EXPECT_EQ(ln::line_keys({nul.column(false)}, 3).ids, (std::vector<int64_t>{0, 1, 2}));

  const Texts long_texts({"a rather long name", "a rather long name!", "a rather long name", nullptr});
  const auto missing = ln::line_keys({long_texts.column(true)}, 4);
  EXPECT_EQ(missing.ids, (std::vector<int64_t>{0, 1, 0, 2}));
  EXPECT_EQ(missing.first_missing, (std::vector<int64_t>{3}));

  // Compact and wide integer ranges, and negative codes read as missing.
  const std::vector<int64_t> compact = {5, 3, 5, 4, 3}, wide = {1LL << 60, -7, 1LL << 60, 0, -7};
  EXPECT_EQ(ln::line_keys({integers(compact)}, 5).ids, (std::vector<int64_t>{0, 1, 0, 2, 1}));
  EXPECT_EQ(ln::line_keys({integers(wide)}, 5).ids, (std::vector<int64_t>{0, 1, 0, 2, 1}));
  EXPECT_EQ(ln::line_keys({integers(wide)}, 5).first_missing, (std::vector<int64_t>{-1}));
  EXPECT_EQ(ln::line_keys({integers(wide, true)}, 5).first_missing, (std::vector<int64_t>{1}));
}

TEST(LineKeys, SeveralColumnsKeyTheirTuples) {
  const Texts side({"x", "y", "x", "y", "x", "x"});
  const std::vector<int64_t> who = {1, 1, 2, 1, 1, 2};
  const auto found = ln::line_keys({side.column(false), integers(who)}, 6);
  EXPECT_EQ(found.ids, (std::vector<int64_t>{0, 1, 2, 1, 0, 2}));
  EXPECT_EQ(found.first_line, (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(found.first_missing, (std::vector<int64_t>{-1, -1}));
}

TEST(LineKeys, RandomKeysMatchAMapOfTuples) {
  // Many distinct keys (the tables grow), over the compact and hashed paths
  // of each column and of their pairs.
  std::mt19937_64 random(7);
  for (const auto [spread, second] : {std::pair<int64_t, uint64_t>{50, 4},
                                      {int64_t(1) << 40, 4}, {50, 5000}}) {
    const int64_t n = 20000;
    std::vector<int64_t> a(n), b(n);
    for (int64_t l = 0; l < n; ++l) {
      // The factor stretches the range without adding distinct values: a spread of 50 gives a
      // factor of 2 and values up to 5998, while 2^40 gives gaps of about 2.2e10. At most 3000
      // distinct values exist either way.
      a[l] = static_cast<int64_t>(random() % 3000) * (spread / 50 + 1);
      b[l] = static_cast<int64_t>(random() % second);
    }
    const auto found = ln::line_keys({integers(a), integers(b)}, n);
    std::map<std::pair<int64_t, int64_t>, int64_t> ids;
    for (int64_t l = 0; l < n; ++l) {
      const auto key = std::make_pair(a[l], b[l]);
      // emplace leaves a known key's id alone, and the size is taken before the insertion, so a
      // new key gets the next free number. This reproduces numbering by first appearance.
      const auto it = ids.emplace(key, static_cast<int64_t>(ids.size())).first;
      ASSERT_EQ(found.ids[l], it->second) << "line " << l;
    }
    EXPECT_EQ(found.first_line.size(), ids.size());
  }
}

namespace {

// Counts of the lines read through reading_order and unit_counts (the route
// with an order), and through unit_counts_in_order.
struct Ordered {
  std::vector<uint64_t> masks;
  int64_t n_codes;
  std::vector<int64_t> conversations, units;
  int64_t n_conversations, n_units;

  // The struct holds borrowed pointers into this table, and order is left unset for the caller to
  // fill in.
  ln::Lines lines() const {
    ln::Lines l;
    l.masks = masks.data();
    l.n_codes = n_codes;
    l.n_lines = static_cast<int64_t>(units.size());
    l.conversations = conversations.data();
    l.units = units.data();
    l.n_units = n_units;
    return l;
  }
  // Counts the same lines by both routes and checks that they agree on whether a tie exists and on
  // its two lines. With a tie there is nothing to compare, so a pair of empty vectors comes back;
  // otherwise the caller compares the two results.
  template <typename Key>
  std::pair<std::vector<int64_t>, std::vector<int64_t>> both(const std::vector<Key>& keys,
                                                             const ln::Counting& counting) const {
    const int64_t columns = ln::count_columns(n_codes, counting.directed);
    std::vector<int64_t> through(static_cast<size_t>(n_units * columns), 0), fused = through;
    const auto order = ln::reading_order(conversations.data(), n_conversations, keys.data(),
                                         static_cast<int64_t>(keys.size()));
    int64_t first = -1, second = -1;
    const bool counted = ln::unit_counts_in_order(lines(), n_conversations, keys.data(), counting,
                                                  fused.data(), first, second);
    EXPECT_EQ(first, order.tie_first);
    EXPECT_EQ(second, order.tie_second);
    EXPECT_EQ(counted, order.tie_first < 0);
    if (order.tie_first >= 0) return {{}, {}};
    ln::Lines through_order = lines();
    // The order vector must stay alive through unit_counts, which reads it by pointer.
    through_order.order = order.order.data();
    ln::unit_counts(through_order, counting, through.data());
    return {through, fused};
  }
};

Ordered random_table(uint64_t seed, int64_t n_lines, int64_t n_codes) {
  std::mt19937_64 random(seed);
  Ordered t;
  t.n_codes = n_codes;
  t.n_conversations = 9;
  t.n_units = 5;
  const int64_t words = ln::mask_words(n_codes);
  t.masks.resize(static_cast<size_t>(n_lines * words));
  // A bit survives only if it is set in three random words, so a code is present on about one line
  // in eight.
  for (auto& w : t.masks) w = random() & random() & random();
  // Clears the bits of the last word that lie past the final code. With 70 codes, 70 % 64 is 6 and
  // the mask is 63, keeping codes 64 to 69; stray bits above would stand for codes that do not
  // exist.
  if (n_codes % 64)
    for (int64_t l = 0; l < n_lines; ++l) t.masks[l * words + words - 1] &= (uint64_t(1) << (n_codes % 64)) - 1;
  for (int64_t l = 0; l < n_lines; ++l) {
    t.conversations.push_back(static_cast<int64_t>(random() % 9));
    t.units.push_back(static_cast<int64_t>(random() % 5));
  }
  return t;
}

}  // namespace

TEST(LineKeys, CountsInOrderMatchTheRouteThroughAnOrder) {
  for (int64_t n_codes : {6, 70}) {
    const Ordered t = random_table(3 + n_codes, 400, n_codes);
    // Turn numbers within each conversation in a shuffled table (placed
    // without a sort), the same with gaps, and times as floats.
    std::vector<int64_t> turns(t.units.size()), gaps(t.units.size());
    std::vector<int64_t> seen(9, 0);
    // Numbers the lines of each conversation from 0 in table order; the shuffle below then moves
    // these numbers around and adds 1, so each conversation holds 1 to its length without repeats.
    for (size_t l = 0; l < turns.size(); ++l) turns[l] = seen[t.conversations[l]]++;
    std::mt19937_64 random(11);
    for (int64_t c = 0; c < 9; ++c) {  // a permutation of the turns of each conversation
      std::vector<size_t> lines;
      for (size_t l = 0; l < turns.size(); ++l)
        if (t.conversations[l] == c) lines.push_back(l);
      std::vector<int64_t> values;
      for (size_t l : lines) values.push_back(turns[l]);
      std::shuffle(values.begin(), values.end(), random);
      for (size_t k = 0; k < lines.size(); ++k) turns[lines[k]] = values[k] + 1;
    }
    std::vector<double> times(turns.size());
    for (size_t l = 0; l < turns.size(); ++l) {
      // Turns 1, 2, 3 become -997, -994, -991 here, and 0.25, 0.5, 0.75 as times. Both keep the
      // order of the turns, and quarters are exact in binary, so no two times merge.
      gaps[l] = 3 * turns[l] - 1000;
      times[l] = 0.25 * static_cast<double>(turns[l]);
    }
    for (int64_t window : {0, 1, 3}) {
      for (int once = 0; once < 3; ++once) {
        for (bool directed : {false, true}) {
          ln::Counting counting;
          counting.window = window;
          counting.once = static_cast<ln::Once>(once);
          counting.directed = directed;
          auto [a, b] = t.both(turns, counting);
          EXPECT_EQ(a, b);
          std::tie(a, b) = t.both(gaps, counting);
          EXPECT_EQ(a, b);
          std::tie(a, b) = t.both(times, counting);
          EXPECT_EQ(a, b);
        }
      }
    }
    // A repeated turn is the tie the route through an order reports.
    std::vector<int64_t> tied = turns;
    // Turns are unique within a conversation, so changing 2 to 1 in conversation 4 makes exactly
    // one pair of equal keys. The checks run inside both, which is why its result is dropped.
    for (size_t l = 0; l < tied.size(); ++l)
      if (t.conversations[l] == 4 && tied[l] == 2) tied[l] = 1;
    t.both(tied, ln::Counting{});
  }
}
