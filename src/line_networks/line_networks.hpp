// Connection counts of units' networks from coded lines of conversations.
#pragma once

#include <cstdint>
#include <vector>

namespace norv::line_networks {

// Lines in conversation order, n_lines of them, with n_codes code columns.
struct Lines {
  std::vector<const double*> codes;     // one column of n_lines values per code
  int64_t n_lines = 0;
  const uint8_t* conversation_starts;   // 1 on the first line of each conversation
  const int64_t* units;                 // the unit of each line, 0 … n_units − 1
  int64_t n_units = 0;
};

// Counts per unit and connection, n_units × n_connections row-major, the
// connections in column order of the upper triangle ((0,1), (0,2), (1,2),
// (0,3), …). A code is present on a line when its value is > 0. Line l
// completes the connection {i, j} when one of them is present on l and the
// other on l or on one of the window − 1 lines before it in the same
// conversation (window 0: every earlier line of the conversation); it adds
// 1 to its unit's count of every connection it completes. binary: counts
// above 0 become 1. Throws std::out_of_range for a unit outside
// 0 … n_units − 1, std::invalid_argument for a negative window.
// The first line holding NaN and the first holding a negative value in one
// code column (−1 when there is none), in one pass.
struct ColumnProblems {
  int64_t first_nan = -1, first_negative = -1;
};
ColumnProblems column_problems(const double* values, int64_t n_lines);

std::vector<int64_t> unit_counts(const Lines& lines, int64_t window, bool binary);

}  // namespace norv::line_networks
