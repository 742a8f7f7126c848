/*
 * Turns tables of code values per line into bit masks, puts the lines into reading order, and
 * counts for each unit which pairs of codes meet within a window of a conversation. The masks
 * written by presence_masks reach unit_counts through Lines, read in table order, through an
 * order, or as packed rows. unit_counts_in_order builds those packed rows itself: order_by places
 * the lines by key where it can and sorts them otherwise, laying each line's mask and unit side by
 * side. Counting notices a new conversation only by a change of id between neighbouring lines, so
 * the lines of one conversation must be adjacent in reading order.
 */
#include "line_networks/line_networks.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "adjacency/adjacency.hpp"

namespace norv::line_networks {

// --- 1. Presence ------------------------------------------------------------

int64_t mask_words(int64_t n_codes) { return n_codes <= 0 ? 1 : (n_codes + 63) / 64; }

namespace {

// Lines are read in blocks so that the block's masks stay in the first-level
// cache while every column ORs its bit into them.
constexpr int64_t kBlock = 2048;

// Values `stride` apart, or next to each other (a loop the compiler widens).
template <typename T, bool kContiguous>
struct Values {
  const T* data;
  int64_t stride;
  // kContiguous is a compile-time constant, so the multiplication by the stride vanishes from
  // loops over adjacent values.
  T operator[](int64_t l) const { return data[kContiguous ? l : l * stride]; }
};

// Sets one code's bit on each line of the block whose value is above 0, then looks for values that
// should not be there. A NaN or a negative value fails the comparison and leaves the bit clear, so
// the masks are well defined even when a problem is reported.
template <typename T, bool kContiguous>
void column_bits(Values<T, kContiguous> values, int64_t begin, int64_t end, int64_t words,
                 int64_t code, uint64_t* masks, ColumnProblems& found) {
  const int bit = static_cast<int>(code % 64);
  uint64_t* out = masks + begin * words + code / 64;
  for (int64_t l = begin; l < end; ++l, out += words)
    *out |= static_cast<uint64_t>(values[l] > T(0)) << bit;
  if constexpr (std::is_floating_point_v<T>) {
    bool suspect = false;
    // Written as !(v >= 0) rather than v < 0 so that NaN, for which each comparison is false, is
    // caught too. The loop has no branch, and the slower search below runs only for a block that
    // holds such a value.
    for (int64_t l = begin; l < end; ++l) suspect |= !(values[l] >= T(0));
    if (!suspect) return;
    for (int64_t l = begin; l < end; ++l) {
      // Blocks arrive in ascending order and a line already found is kept, so each field ends up
      // with the earliest line of the whole column, not of the last block.
      if (found.first_nan < 0 && std::isnan(values[l])) found.first_nan = l;
      if (found.first_negative < 0 && values[l] < T(0)) found.first_negative = l;
    }
  } else if constexpr (std::is_signed_v<T>) {
    // Integers have no NaN to look for, so once a negative value is known the later blocks need no
    // check. Unsigned types compile neither branch.
    if (found.first_negative >= 0) return;
    bool suspect = false;
    for (int64_t l = begin; l < end; ++l) suspect |= values[l] < T(0);
    if (!suspect) return;
    for (int64_t l = begin; l < end; ++l)
      if (values[l] < T(0)) {
        found.first_negative = l;
        return;
      }
  }
}

template <typename T>
void column_bits_of(const CodeColumn& column, int64_t begin, int64_t end, int64_t words,
                    int64_t code, uint64_t* masks, ColumnProblems& found) {
  const T* data = static_cast<const T*>(column.values);
  // The stride is tested once per block and column here, which keeps the test out of the loops
  // over lines.
  if (column.stride == 1)
    column_bits(Values<T, true>{data, 1}, begin, end, words, code, masks, found);
  else
    column_bits(Values<T, false>{data, column.stride}, begin, end, words, code, masks, found);
}

void column_bits_of_kind(const CodeColumn& column, int64_t begin, int64_t end, int64_t words,
                         int64_t code, uint64_t* masks, ColumnProblems& found) {
  switch (column.kind) {
// Each case picks the element type for the untyped values pointer. Booleans are read as bytes, so
// any nonzero byte counts as present.
#define NORV_KIND(kind, type)                                                                 \
  case ValueKind::kind:                                                                       \
    column_bits_of<type>(column, begin, end, words, code, masks, found);                      \
    return;
    NORV_KIND(float64, double)
    NORV_KIND(float32, float)
    NORV_KIND(int64, int64_t)
    NORV_KIND(int32, int32_t)
    NORV_KIND(int16, int16_t)
    NORV_KIND(int8, int8_t)
    NORV_KIND(uint64, uint64_t)
    NORV_KIND(uint32, uint32_t)
    NORV_KIND(uint16, uint16_t)
    NORV_KIND(uint8, uint8_t)
    NORV_KIND(boolean, uint8_t)
#undef NORV_KIND
  }
  // Each case returns, so this is reached only by a kind outside the list.
  throw std::invalid_argument("unknown kind of code column");
}

}  // namespace

// The caller provides n_lines * mask_words(K) words in masks and K entries in problems. Both are
// overwritten, so neither needs clearing beforehand. Problems are recorded rather than thrown, and
// the masks are completed regardless.
void presence_masks(const std::vector<CodeColumn>& columns, int64_t n_lines, uint64_t* masks,
                    ColumnProblems* problems) {
  const int64_t K = static_cast<int64_t>(columns.size()), words = mask_words(K);
  for (int64_t k = 0; k < K; ++k) problems[k] = ColumnProblems{};
  for (int64_t begin = 0; begin < n_lines; begin += kBlock) {
    const int64_t end = std::min(n_lines, begin + kBlock);
    // The bits are ORed in below, so the block has to be zeroed first; doing it per block also
    // brings these words into the cache just before they are used.
    std::fill(masks + begin * words, masks + end * words, uint64_t(0));
    for (int64_t k = 0; k < K; ++k)
      column_bits_of_kind(columns[k], begin, end, words, k, masks, problems[k]);
  }
}

// --- 2. Order and windows of time -------------------------------------------

namespace {

template <typename Key>
ReadingOrder sorted_order(const int64_t* conversations, int64_t n_conversations, const Key* keys,
                      int64_t n_lines) {
  // Counting sort by conversation (stable), carrying each line's key along
  // so that the sort within a conversation reads its keys in place; then a
  // sort by key within each conversation whose keys are not in order. Equal
  // keys in one conversation are refused, so the sort need not be stable.
  std::vector<int64_t> starts(static_cast<size_t>(n_conversations) + 1, 0);
  for (int64_t l = 0; l < n_lines; ++l) {
    // Ids are checked before they index starts, and the first bad line in table order is the one
    // named.
    if (conversations[l] < 0 || conversations[l] >= n_conversations)
      throw std::out_of_range("line " + std::to_string(l) + " has the conversation " +
                              std::to_string(conversations[l]) + ", outside 0 … " +
                              std::to_string(n_conversations - 1));
    // Counting one slot further on makes the running sum below yield starts: conversations 1, 0, 1
    // give the counts 0, 1, 2 and then the starts 0, 1, 3, so conversation 1 fills the places 1
    // and 2.
    ++starts[conversations[l] + 1];
  }
  std::partial_sum(starts.begin(), starts.end(), starts.begin());
  std::vector<std::pair<Key, int64_t>> keyed(static_cast<size_t>(n_lines));
  {
    // A separate cursor per conversation is advanced, because starts is still needed afterwards to
    // delimit the conversations.
    std::vector<int64_t> next(starts.begin(), starts.end() - 1);
    for (int64_t l = 0; l < n_lines; ++l) keyed[next[conversations[l]]++] = {keys[l], l};
  }
  const auto by_key = [](const std::pair<Key, int64_t>& a, const std::pair<Key, int64_t>& b) {
    return a.first < b.first;
  };
  ReadingOrder result;
  std::vector<int64_t> slots;
  for (int64_t c = 0; c < n_conversations; ++c) {
    const auto first = keyed.begin() + starts[c], last = keyed.begin() + starts[c + 1];
    // Equal neighbours pass this test as sorted; the loop after the branches is what finds them.
    if (std::is_sorted(first, last, by_key)) {
    } else if constexpr (std::is_integral_v<Key>) {
      // Integer keys in a compact range (turn or line numbers) are placed
      // by value, which is linear: a slot taken twice is a tie.
      const auto [low, high] = std::minmax_element(first, last, by_key);
      const auto size = static_cast<uint64_t>(last - first);
      // Subtracting as unsigned gives the true distance even when the keys lie too far apart for a
      // signed difference. Keys 7, 5, 6 have range 2 and size 3, and 2 < 12 selects placement by
      // value.
      const uint64_t range = static_cast<uint64_t>(high->first) - static_cast<uint64_t>(low->first);
      if (range < 4 * size) {
        // The smallest key is copied because low points into keyed, whose elements are overwritten
        // when the slots are written back.
        const Key base = low->first;
        slots.assign(range + 1, -1);
        for (auto it = first; it != last; ++it) {
          int64_t& slot = slots[static_cast<uint64_t>(it->first) - static_cast<uint64_t>(base)];
          if (slot >= 0) {
            result.tie_first = std::min(slot, it->second);
            result.tie_second = std::max(slot, it->second);
            return result;
          }
          slot = it->second;
        }
        auto out = first;
        // Walking the slots upwards yields the keys in ascending order. The gaps stay at −1 and
        // are skipped, and since no slot was taken twice, exactly the conversation's own lines are
        // written back.
        for (uint64_t k = 0; k <= range; ++k)
          if (slots[k] >= 0) *out++ = {static_cast<Key>(static_cast<uint64_t>(base) + k), slots[k]};
      } else {
        std::sort(first, last, by_key);
      }
    } else {
      std::sort(first, last, by_key);
    }
    // Equal keys are adjacent by now, so comparing neighbours finds any tie. The pair is reported
    // as line numbers, smaller first, and order stays empty.
    for (auto it = first; it + 1 < last; ++it)
      if (!(it->first < (it + 1)->first)) {
        result.tie_first = std::min(it->second, (it + 1)->second);
        result.tie_second = std::max(it->second, (it + 1)->second);
        return result;
      }
  }
  result.order.resize(static_cast<size_t>(n_lines));
  for (int64_t p = 0; p < n_lines; ++p) result.order[p] = keyed[p].second;
  return result;
}

// Reading order when every conversation's keys are consecutive integers
// (turns 0, 1, 2, … or 1, 2, 3, …, in any row order): each line's place is
// its conversation's start plus its key's offset from the conversation's
// smallest, so the lines are put in place in one pass in table order, with
// their units and masks, and no sort. False (and `result` to be discarded)
// when the keys are not so, or when two lines of one conversation share a
// place (a tie, which sorted_order then reports as it finds it).
template <typename Key>
bool placed_order(const int64_t* conversations, int64_t n_conversations, const Key* keys,
                  int64_t n_lines, const Carried& carried, bool with_order,
                  ReadingOrder& result) {
  if constexpr (!std::is_integral_v<Key>) {
    return false;
  } else {
    const size_t C = static_cast<size_t>(n_conversations);
    std::vector<int64_t> starts(C + 1, 0);
    // The limits are starting values that any key replaces. A conversation without lines keeps
    // them, which is why the range test below skips size 0.
    std::vector<Key> low(C, std::numeric_limits<Key>::max()), high(C, std::numeric_limits<Key>::min());
    for (int64_t l = 0; l < n_lines; ++l) {
      const int64_t c = conversations[l];
      if (c < 0 || c >= n_conversations) return false;  // sorted_order names it
      ++starts[c + 1];
      low[c] = std::min(low[c], keys[l]);
      high[c] = std::max(high[c], keys[l]);
    }
    for (size_t c = 0; c < C; ++c) {
      // Until the running sum is taken, starts[c + 1] still holds the number of lines in
      // conversation c.
      const uint64_t size = static_cast<uint64_t>(starts[c + 1]);
      // This is necessary but not sufficient: keys 3, 3, 5 also have range 2 for 3 lines. The
      // bitmap of taken places catches that case, since distinct keys in a range of this size must
      // fill each place exactly once.
      if (size > 0 && static_cast<uint64_t>(high[c]) - static_cast<uint64_t>(low[c]) != size - 1)
        return false;
    }
    std::partial_sum(starts.begin(), starts.end(), starts.begin());
    const int64_t W = carried.words, R = W + 1;  // words of a packed line: masks, unit
    // The array is left uninitialised, as each row is written exactly once when placement
    // succeeds. The extra word keeps the allocation non-empty when there are no lines.
    result.packed.reset(new uint64_t[static_cast<size_t>(n_lines * R) + 1]);
    std::vector<uint64_t> taken(static_cast<size_t>(n_lines / 64 + 1), 0);  // places taken
    if (with_order) result.order.resize(static_cast<size_t>(n_lines));
    // For a conversation starting at place 10 whose smallest key is 1, a line with key 4 goes to
    // place 13. The range test above guarantees that the place stays inside its own conversation.
    const auto place = [&](int64_t l) {
      const int64_t c = conversations[l];
      return starts[c] + static_cast<int64_t>(static_cast<uint64_t>(keys[l]) -
                                              static_cast<uint64_t>(low[c]));
    };
    // The places are random: their stores are started lines ahead.
    constexpr int64_t kAhead = 16;
    for (int64_t l = 0; l < n_lines; ++l) {
      if (l + kAhead < n_lines) __builtin_prefetch(result.packed.get() + place(l + kAhead) * R, 1);
      const int64_t p = place(l);
      const int64_t unit = carried.units[l];
      uint64_t& bit_word = taken[static_cast<uint64_t>(p) >> 6];
      const uint64_t bit = uint64_t(1) << (p & 63);
      // A second line for the same place is a tie, and a negative unit is not placed either. In
      // both cases the caller drops the partly filled result and goes through sorted_order.
      if ((bit_word & bit) || unit < 0) return false;
      bit_word |= bit;
      uint64_t* to = result.packed.get() + p * R;
      to[W] = static_cast<uint64_t>(unit);
      if (W == 1)
        to[0] = carried.masks[l];
      else
        std::copy(carried.masks + l * W, carried.masks + (l + 1) * W, to);
      if (with_order) result.order[p] = l;
    }
    // Places are grouped by conversation, so the ids in reading order are plain runs and need no
    // look-up per line.
    result.conversations.resize(static_cast<size_t>(n_lines));
    for (size_t c = 0; c < C; ++c)
      std::fill(result.conversations.begin() + starts[c],
                result.conversations.begin() + starts[c + 1], static_cast<int64_t>(c));
    return true;
  }
}

template <typename Key>
ReadingOrder order_by(const int64_t* conversations, int64_t n_conversations, const Key* keys,
                      int64_t n_lines, const Carried* carried, bool with_order) {
  if (carried) {
    // The attempt has its own ReadingOrder, so one abandoned halfway leaves nothing behind in the
    // sorted result.
    ReadingOrder placed;
    if (placed_order(conversations, n_conversations, keys, n_lines, *carried, with_order, placed))
      return placed;
  }
  ReadingOrder result = sorted_order(conversations, n_conversations, keys, n_lines);
  // On a tie there is no order to gather by, so packed and conversations stay unset. Without
  // carried data the order is returned whatever with_order says.
  if (!carried || result.tie_first >= 0) return result;
  // The masks, units and conversation ids gathered in reading order.
  const int64_t W = carried->words, R = W + 1;
  const size_t L = static_cast<size_t>(n_lines);
  result.packed.reset(new uint64_t[L * static_cast<size_t>(R) + 1]);
  result.conversations.resize(L);
  constexpr size_t kAhead = 16;  // lines whose loads are started early
  for (size_t p = 0; p < L; ++p) {
    if (p + kAhead < L) {
      const int64_t ahead = result.order[p + kAhead];
      __builtin_prefetch(carried->units + ahead);
      __builtin_prefetch(conversations + ahead);
      __builtin_prefetch(carried->masks + ahead * W);
    }
    const int64_t l = result.order[p];
    uint64_t* to = result.packed.get() + p * R;
    std::copy(carried->masks + l * W, carried->masks + (l + 1) * W, to);
    to[W] = static_cast<uint64_t>(carried->units[l]);
    result.conversations[p] = conversations[l];
  }
  // The order was needed for the gathering above even when the caller did not ask for it, so it is
  // dropped only here.
  if (!with_order) result.order.clear();
  return result;
}

// Finds, for each position in reading order, the first position of its conversation whose time is
// less than span before it. Times must not decrease within a conversation; a decrease ends the
// work with the offending line's number and no window starts.
template <typename Time>
TimeWindows windows_of_time(const int64_t* conversations, const int64_t* order,
                            const Time* times, Time span, int64_t n_lines) {
  TimeWindows result;
  result.window_starts.resize(static_cast<size_t>(n_lines));
  const auto line = [order](int64_t p) { return order ? order[p] : p; };
  // The window's start only moves forward within a conversation, because times do not decrease, so
  // the whole pass is linear. With span 10 and times 0, 4, 12, the third line drops the first (12
  // − 0 is not below 10) and keeps the second (12 − 4 = 8).
  int64_t first = 0;
  for (int64_t p = 0; p < n_lines; ++p) {
    const int64_t l = line(p);
    if (p == 0 || conversations[l] != conversations[line(p - 1)]) {
      first = p;
    } else if (times[l] < times[line(p - 1)]) {
      result.first_decrease = l;
      result.window_starts.clear();
      return result;
    }
    // q is in the window when times[q] > times[l] − span, written so that
    // no subtraction can overflow: times[l] − times[q] < span.
    if constexpr (std::is_integral_v<Time>) {
      while (first < p && !(static_cast<__int128>(times[l]) - times[line(first)] < span)) ++first;
    } else {
      while (first < p && !(times[l] - times[line(first)] < span)) ++first;
    }
    // Stored by position, not by line number. The bound first < p means that a line is always in
    // its own window, even with a span of 0.
    result.window_starts[p] = first;
  }
  return result;
}

}  // namespace

ReadingOrder reading_order(const int64_t* conversations, int64_t n_conversations,
                           const int64_t* keys, int64_t n_lines, const Carried* carried,
                           bool with_order) {
  return order_by(conversations, n_conversations, keys, n_lines, carried, with_order);
}

ReadingOrder reading_order(const int64_t* conversations, int64_t n_conversations,
                           const double* keys, int64_t n_lines, const Carried* carried,
                           bool with_order) {
  return order_by(conversations, n_conversations, keys, n_lines, carried, with_order);
}

TimeWindows time_window_starts(const int64_t* conversations, const int64_t* order,
                               const int64_t* times, int64_t span, int64_t n_lines) {
  return windows_of_time(conversations, order, times, span, n_lines);
}

TimeWindows time_window_starts(const int64_t* conversations, const int64_t* order,
                               const double* times, double span, int64_t n_lines) {
  return windows_of_time(conversations, order, times, span, n_lines);
}

// --- 3. Counting ------------------------------------------------------------

int64_t count_columns(int64_t n_codes, bool directed) {
  // Three codes give 6 ordered pairs or 3 unordered ones; with 0 or 1 code both formulas give 0.
  return directed ? n_codes * (n_codes - 1) : n_codes * (n_codes - 1) / 2;
}

namespace {

// Where each pair's count goes: column[i * K + j].
std::vector<int64_t> column_table(int64_t K, bool directed) {
  // The diagonal stays at −1, as a code is never paired with itself; the counting loop has to
  // remove such pairs before looking them up.
  std::vector<int64_t> column(static_cast<size_t>(K * K), -1);
  if (directed) {
    int64_t c = 0;
    for (int64_t i = 0; i < K; ++i)
      for (int64_t j = 0; j < K; ++j)
        if (i != j) column[i * K + j] = c++;
  } else {
    int64_t c = 0;
    // The columns of undirected pairs follow the order in which for_each_connection visits them,
    // and both orientations share one column, so a look-up need not sort its two codes.
    adjacency::for_each_connection(static_cast<int32_t>(K), false, [&](int32_t i, int32_t j) {
      column[i * K + j] = column[j * K + i] = c++;
    });
  }
  return column;
}

// Adds 1 to a unit's column, at most once per conversation when `stamps`
// (one per unit and column: the last conversation that added) is given.
struct Tally {
  int64_t* counts;
  int64_t* stamps;
  int64_t n_columns;
  int64_t* row = nullptr;
  int64_t* stamp_row = nullptr;
  int64_t conversation = 0;

  // Has to be called before add for each line, since add works on the row pointers set here.
  void unit(int64_t u) {
    row = counts + u * n_columns;
    if (stamps) stamp_row = stamps + u * n_columns;
  }
  void add(int64_t c) {
    if (stamps) {
      // Stamps start at −1 and conversations are numbered from 0, so the first add of a pair
      // always counts. One stamp per cell is enough because a conversation's lines are adjacent
      // and its number never returns.
      if (stamp_row[c] == conversation) return;
      stamp_row[c] = conversation;
    }
    ++row[c];
  }
};

// Short windows of lines OR the masks of their lines; longer ones and windows
// of time keep the position where each code was last present.
constexpr int64_t kShortWindow = 16;

template <int kWords>  // words per mask, or 0: given at run time
void count(const Lines& lines, const Counting& counting, int64_t run_words, Tally& tally) {
  const int64_t W = kWords ? kWords : run_words, K = lines.n_codes, L = lines.n_lines;
  const int64_t MS = lines.mask_stride ? lines.mask_stride : W;  // words from line to line
  const std::vector<int64_t> column = column_table(K, counting.directed);
  // A window of 0 means everything in the conversation up to the current line; window_starts, when
  // given, takes precedence over window.
  const bool whole = lines.window_starts == nullptr && counting.window == 0;
  const bool short_window =
      lines.window_starts == nullptr && counting.window > 0 && counting.window <= kShortWindow;
  // Lies below any window start, as those are never less than conversation_start, so a code marked
  // this way is never taken as present.
  constexpr int64_t kNever = std::numeric_limits<int64_t>::min() / 2;
  std::vector<int64_t> last_present(static_cast<size_t>(K), kNever);
  std::vector<uint64_t> seen(W), in_window(W), present_words(W);
  const auto line = [&lines](int64_t p) { return lines.order ? lines.order[p] : p; };

  int64_t conversation_start = 0, conversation = -1;
  for (int64_t p = 0; p < L; ++p) {
    const int64_t l = line(p);
    if (p == 0 || lines.conversations[l] != lines.conversations[line(p - 1)]) {
      conversation_start = p;
      // Numbers the runs of equal ids rather than using the ids themselves, which is what the
      // stamps in Tally rely on.
      ++conversation;
      std::fill(seen.begin(), seen.end(), uint64_t(0));
      if (!whole && !short_window) std::fill(last_present.begin(), last_present.end(), kNever);
    }
    const uint64_t* present = lines.masks + l * MS;
    uint64_t any = 0;
    for (int64_t w = 0; w < W; ++w) any |= present[w];
    // For windows that use last_present, an empty line neither completes a pair nor changes what
    // is remembered.
    if (!whole && !short_window && any == 0) continue;

    if (whole) {
      // The current line is merged into seen before it is used, so codes on the same line also
      // pair with each other.
      for (int64_t w = 0; w < W; ++w) in_window[w] = seen[w] |= present[w];
    } else if (short_window) {
      for (int64_t w = 0; w < W; ++w) in_window[w] = present[w];
      if (any == 0) continue;
      // A window of 3 at position 10 covers positions 8, 9 and 10, cut off at the start of the
      // conversation.
      const int64_t oldest = std::max(conversation_start, p - counting.window + 1);
      for (int64_t q = oldest; q < p; ++q) {
        const uint64_t* earlier = lines.masks + line(q) * MS;
        for (int64_t w = 0; w < W; ++w) in_window[w] |= earlier[w];
      }
    } else {
      const int64_t oldest = lines.window_starts
                                 ? std::max(conversation_start, lines.window_starts[p])
                                 : std::max(conversation_start, p - counting.window + 1);
      for (int64_t w = 0; w < W; ++w) {
        uint64_t bits = present[w];
        // Visits only codes already seen in this conversation, clearing the lowest set bit each
        // round. With a window of 20 at position 50 the oldest position is 31, so a code last
        // present at 30 is out and one at 31 is in.
        for (uint64_t rest = seen[w]; rest; rest &= rest - 1) {
          const int b = __builtin_ctzll(rest);
          bits |= static_cast<uint64_t>(last_present[w * 64 + b] >= oldest) << b;
        }
        in_window[w] = bits;
        seen[w] |= present[w];
        for (uint64_t rest = present[w]; rest; rest &= rest - 1)
          last_present[w * 64 + __builtin_ctzll(rest)] = p;
      }
    }
    if (any == 0) continue;
    int64_t in_count = 0;
    for (int64_t w = 0; w < W; ++w) in_count += __builtin_popcountll(in_window[w]);
    // A single code in the window can only be the one on this line, which leaves it no partner.
    if (in_count < 2) continue;

    tally.conversation = conversation;
    tally.unit(lines.units[l * lines.unit_stride]);
    // One end of each pair must be on the current line and the other may be anywhere in the
    // window, so a pair is counted at the line that completes it and not again at later lines that
    // hold neither code.
    for (int64_t wi = 0; wi < W; ++wi)
      for (uint64_t rest = present[wi]; rest; rest &= rest - 1) {
        const int bi = __builtin_ctzll(rest);
        const int64_t i = wi * 64 + bi;
        const int64_t* to = column.data() + i * K;
        for (int64_t wj = 0; wj < W; ++wj) {
          uint64_t partners = in_window[wj];
          if (wj == wi) partners &= ~(uint64_t(1) << bi);
          if (counting.directed) {
            // i is the target here: every other code of the window is a source.
            for (; partners; partners &= partners - 1)
              tally.add(column[(wj * 64 + __builtin_ctzll(partners)) * K + i]);
          } else {
            // A pair present on the line at both ends counts once, from its
            // larger code: drop present partners above i.
            const uint64_t above = wj > wi ? ~uint64_t(0)
                                   : wj == wi ? ~((uint64_t(2) << bi) - 1)
                                              : uint64_t(0);
            // With codes 1 and 3 both on the line, code 1 drops 3 and code 3 keeps 1, giving one
            // count. If 3 came only from an earlier line it is not in present, so code 1 keeps it.
            // For bit 63 the shift wraps to 0 and above becomes empty, as it should.
            partners &= ~(present[wj] & above);
            for (; partners; partners &= partners - 1)
              tally.add(to[wj * 64 + __builtin_ctzll(partners)]);
          }
        }
      }
  }
}

}  // namespace

// Adds to counts, which holds n_units rows of count_columns entries, without clearing it first.
// Units are checked for all lines before anything is written, because Tally uses them as row
// numbers unchecked.
void unit_counts(const Lines& lines, const Counting& counting, int64_t* counts) {
  if (counting.window < 0)
    throw std::invalid_argument("window must be at least 0, got " + std::to_string(counting.window));
  for (int64_t l = 0; l < lines.n_lines; ++l)
    if (lines.units[l * lines.unit_stride] < 0 || lines.units[l * lines.unit_stride] >= lines.n_units)
      throw std::out_of_range("line " + std::to_string(l) + " has the unit " +
                              std::to_string(lines.units[l * lines.unit_stride]) + ", outside 0 … " +
                              std::to_string(lines.n_units - 1));
  const int64_t n_columns = count_columns(lines.n_codes, counting.directed);
  if (n_columns == 0 || lines.n_lines == 0) return;
  std::vector<int64_t> stamps;
  if (counting.once == Once::per_conversation)
    stamps.assign(static_cast<size_t>(lines.n_units * n_columns), -1);
  Tally tally{counts, stamps.empty() ? nullptr : stamps.data(), n_columns};
  const int64_t words = mask_words(lines.n_codes);
  // Lines in another order are first gathered into reading order: one pass
  // of independent loads, instead of the counting loop waiting on each.
  if (lines.order != nullptr && (lines.mask_stride != 0 || lines.unit_stride != 1))
    throw std::invalid_argument("lines read through an order must be unstrided");
  // A shallow copy whose pointers are redirected to the gathered arrays below. window_starts needs
  // no gathering, as it is already indexed by position in reading order.
  Lines reading = lines;
  std::vector<uint64_t> masks;
  std::vector<int64_t> units, conversations;
  if (lines.order != nullptr) {
    const size_t L = static_cast<size_t>(lines.n_lines);
    masks.resize(L * static_cast<size_t>(words));
    units.resize(L);
    conversations.resize(L);
    constexpr size_t kAhead = 16;  // lines whose loads are started early
    for (size_t p = 0; p < L; ++p) {
      if (p + kAhead < L) {
        const int64_t ahead = lines.order[p + kAhead];
        // The order is validated only as each entry is reached, so entries further ahead are
        // tested here before an address is formed from them.
        if (ahead >= 0 && ahead < lines.n_lines) {
          __builtin_prefetch(lines.units + ahead);
          __builtin_prefetch(lines.conversations + ahead);
          __builtin_prefetch(lines.masks + ahead * words);
        }
      }
      const int64_t l = lines.order[p];
      if (l < 0 || l >= lines.n_lines)
        throw std::out_of_range("order holds the line " + std::to_string(l) + ", outside 0 … " +
                                std::to_string(lines.n_lines - 1));
      units[p] = lines.units[l];
      conversations[p] = lines.conversations[l];
      std::copy(lines.masks + l * words, lines.masks + (l + 1) * words, masks.data() + p * words);
    }
    reading.masks = masks.data();
    reading.units = units.data();
    reading.conversations = conversations.data();
    // With the order removed, positions and line numbers coincide in count.
    reading.order = nullptr;
  }
  if (words == 1)
    count<1>(reading, counting, 1, tally);
  else
    count<0>(reading, counting, words, tally);
  // The cap is applied after counting, so any number of additions becomes 1. It covers the whole
  // array, including values that were there before the call.
  if (counting.once == Once::per_unit)
    for (int64_t c = 0; c < lines.n_units * n_columns; ++c) counts[c] = counts[c] > 0 ? 1 : 0;
}

template <typename Key>
bool unit_counts_in_order_of(const Lines& lines, int64_t n_conversations, const Key* keys,
                             const Counting& counting, int64_t* counts, int64_t& tie_first,
                             int64_t& tie_second) {
  if (lines.order != nullptr || lines.window_starts != nullptr || lines.mask_stride != 0 ||
      lines.unit_stride != 1)
    throw std::invalid_argument("unit_counts_in_order reads unstrided lines in table order");
  // Units are checked here in table order so that an error names the caller's line; the check in
  // unit_counts would name a position in reading order.
  for (int64_t l = 0; l < lines.n_lines; ++l)
    if (lines.units[l] < 0 || lines.units[l] >= lines.n_units)
      throw std::out_of_range("line " + std::to_string(l) + " has the unit " +
                              std::to_string(lines.units[l]) + ", outside 0 … " +
                              std::to_string(lines.n_units - 1));
  const Carried carried{lines.masks, mask_words(lines.n_codes), lines.units};
  ReadingOrder found = order_by(lines.conversations, n_conversations, keys, lines.n_lines,
                                &carried, false);
  tie_first = found.tie_first;
  tie_second = found.tie_second;
  // A tie is reported through the two line numbers, and counts is left untouched.
  if (tie_first >= 0) return false;
  Lines reading = lines;
  reading.masks = found.packed.get();
  reading.mask_stride = carried.words + 1;
  // The unit is the last word of each packed row, so starting at that word and stepping by a whole
  // row reads the units in place. found owns these rows and has to outlive the call to
  // unit_counts.
  reading.units = reinterpret_cast<const int64_t*>(found.packed.get() + carried.words);
  reading.unit_stride = carried.words + 1;
  reading.conversations = found.conversations.data();
  unit_counts(reading, counting, counts);
  return true;
}

bool unit_counts_in_order(const Lines& lines, int64_t n_conversations, const int64_t* keys,
                          const Counting& counting, int64_t* counts, int64_t& tie_first,
                          int64_t& tie_second) {
  return unit_counts_in_order_of(lines, n_conversations, keys, counting, counts, tie_first,
                                 tie_second);
}

bool unit_counts_in_order(const Lines& lines, int64_t n_conversations, const double* keys,
                          const Counting& counting, int64_t* counts, int64_t& tie_first,
                          int64_t& tie_second) {
  return unit_counts_in_order_of(lines, n_conversations, keys, counting, counts, tie_first,
                                 tie_second);
}

}  // namespace norv::line_networks
