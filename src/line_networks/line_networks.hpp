// Connection counts of units' networks from coded lines of conversations.
//
// Three steps, each callable on its own (so a caller may count one part of a
// table at a time and add the parts' counts):
//   1. presence_masks: each line's present codes as bits, read from the code
//      columns in their own element type, with the first NaN and negative
//      value of each column found on the way;
//   2. reading_order (optional): the lines grouped by conversation and sorted
//      by an order key within each; time_window_starts (optional): the first
//      line of each line's window of time;
//   3. unit_counts: the counts per unit and connection.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace norv::line_networks {

// --- 1. Presence ------------------------------------------------------------

enum class ValueKind : int32_t {
  float64, float32, int64, int32, int16, int8, uint64, uint32, uint16, uint8, boolean
};

// One code column of n_lines values of the given kind, `stride` values apart.
struct CodeColumn {
  const void* values;
  ValueKind kind;
  int64_t stride = 1;
};

// The first line holding NaN and the first holding a negative value in one
// code column (−1 when there is none).
struct ColumnProblems {
  int64_t first_nan = -1, first_negative = -1;
};

// 64-bit words per line of a presence mask of n_codes codes.
int64_t mask_words(int64_t n_codes);

// masks (n_lines × mask_words(columns.size()), row-major, written in full):
// bit k of line l is set when code k's value on l is > 0 (NaN is absent).
// problems gets one entry per column.
void presence_masks(const std::vector<CodeColumn>& columns, int64_t n_lines, uint64_t* masks,
                    ColumnProblems* problems);

// --- 2. Order and windows of time -------------------------------------------

// The lines in reading order: grouped by conversation (conversations in the
// order of their ids, 0 … n_conversations − 1), sorted by key within each.
// Two lines of one conversation with the same key are reported in
// tie_first, tie_second (lines of the table, tie_first the earlier in the
// table), and then `order` is left empty. Keys must not be NaN.
//
// With `carried`, the lines' masks (`words` per line) and units come along
// into reading order, packed (per position: its mask words, then its unit),
// with each position's conversation id, to be counted without reading them
// through `order`; `order` itself is then filled only `with_order`. Where
// every conversation's keys are consecutive integers (turn numbers) the
// lines are put in place directly, without a sort.
struct Carried {
  const uint64_t* masks;
  int64_t words;
  const int64_t* units;  // each ≥ 0
};
struct ReadingOrder {
  std::vector<int64_t> order;
  int64_t tie_first = -1, tie_second = -1;
  std::unique_ptr<uint64_t[]> packed;  // with `carried`: words + 1 per position
  std::vector<int64_t> conversations;  // with `carried`: per position
};
ReadingOrder reading_order(const int64_t* conversations, int64_t n_conversations,
                           const int64_t* keys, int64_t n_lines,
                           const Carried* carried = nullptr, bool with_order = true);
ReadingOrder reading_order(const int64_t* conversations, int64_t n_conversations,
                           const double* keys, int64_t n_lines, const Carried* carried = nullptr,
                           bool with_order = true);

// For each reading position p (order: the lines in reading order, nullptr
// for table order), the first position of its window of time: the earliest
// position q ≤ p of the same conversation with times[line(q)] >
// times[line(p)] − span. Times must not decrease within a conversation in
// reading order; the first line where one does is returned in
// first_decrease (a line of the table) and window_starts is left empty.
struct TimeWindows {
  std::vector<int64_t> window_starts;
  int64_t first_decrease = -1;
};
TimeWindows time_window_starts(const int64_t* conversations, const int64_t* order,
                               const int64_t* times, int64_t span, int64_t n_lines);
TimeWindows time_window_starts(const int64_t* conversations, const int64_t* order,
                               const double* times, double span, int64_t n_lines);

// --- 3. Counting ------------------------------------------------------------

struct Lines {
  const uint64_t* masks = nullptr;        // from presence_masks
  int64_t n_codes = 0;
  int64_t n_lines = 0;
  const int64_t* conversations = nullptr; // one id per line; a change between
                                          // consecutive lines (in reading
                                          // order) starts a conversation
  const int64_t* units = nullptr;         // 0 … n_units − 1 per line
  int64_t n_units = 0;
  const int64_t* order = nullptr;         // reading order; nullptr: table order
  const int64_t* window_starts = nullptr; // per reading position (windows of
                                          // time); nullptr: windows of lines
  int64_t mask_stride = 0;                // words from one line's mask to the
                                          // next; 0: mask_words(n_codes)
  int64_t unit_stride = 1;                // from one line's unit to the next
};

enum class Once : int32_t {
  no,                // every line that completes a connection adds 1
  per_unit,          // counts above 0 become 1
  per_conversation,  // a unit's connection counts at most once per conversation
};

struct Counting {
  int64_t window = 4;  // lines per window, the line included; 0: the whole
                       // conversation so far (ignored with window_starts)
  Once once = Once::no;
  bool directed = false;
};

// Columns of the counts: n(n−1)/2 connections in the connection order
// ((0,1), (0,2), (1,2), (0,3), …), or n(n−1) ordered pairs i → j, by source
// then target (0→1, 0→2, …, 1→0, 1→2, …) when directed.
int64_t count_columns(int64_t n_codes, bool directed);

// Counts per unit and column into `counts` (n_units × count_columns, row-major,
// zero on entry). Let C be the codes present on the line at reading position
// p and R those present on one of the positions of its window (p itself
// included: the last `window` positions, or from window_starts[p], never
// before the start of p's conversation). Undirected: p adds 1 to its unit's
// {i, j} (i ≠ j) when one of i, j is in C and the other in R. Directed: p
// adds 1 to i → j (i ≠ j) when j is in C and i in R. Throws
// std::out_of_range for a unit outside 0 … n_units − 1 and
// std::invalid_argument for a negative window.
void unit_counts(const Lines& lines, const Counting& counting, int64_t* counts);

// unit_counts of the lines (in table order, unstrided) read in
// reading_order(lines.conversations, n_conversations, keys): the same counts
// as reading_order followed by unit_counts through its order, with the
// masks and units carried into reading order as the lines are sorted. On a
// tie, false, `counts` untouched and the tied lines in tie_first, tie_second.
bool unit_counts_in_order(const Lines& lines, int64_t n_conversations, const int64_t* keys,
                          const Counting& counting, int64_t* counts, int64_t& tie_first,
                          int64_t& tie_second);
bool unit_counts_in_order(const Lines& lines, int64_t n_conversations, const double* keys,
                          const Counting& counting, int64_t* counts, int64_t& tie_first,
                          int64_t& tie_second);

}  // namespace norv::line_networks
