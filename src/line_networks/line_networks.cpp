#include "line_networks/line_networks.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace norv::line_networks {

ColumnProblems column_problems(const double* values, int64_t n_lines) {
  ColumnProblems found;
  // Blocks of lines without a problem are skipped with branch-free tests.
  constexpr int64_t kBlock = 256;
  for (int64_t begin = 0; begin < n_lines; begin += kBlock) {
    const int64_t end = std::min(n_lines, begin + kBlock);
    bool suspect = false;
    for (int64_t l = begin; l < end; ++l) suspect |= !(values[l] >= 0.0);
    if (!suspect) continue;
    for (int64_t l = begin; l < end; ++l) {
      if (found.first_nan < 0 && std::isnan(values[l])) found.first_nan = l;
      if (found.first_negative < 0 && values[l] < 0.0) found.first_negative = l;
    }
    if (found.first_nan >= 0 && found.first_negative >= 0) break;
  }
  return found;
}

namespace {

// Up to 64 codes: each line's present codes as one bit mask, built column by
// column (a branch-free pass per code), then the window as a mask too.
void counts_by_masks(const Lines& lines, int64_t window, int64_t n_connections, int64_t* counts) {
  const int64_t K = static_cast<int64_t>(lines.codes.size()), L = lines.n_lines;
  std::vector<uint64_t> masks(static_cast<size_t>(L), 0);
  for (int64_t k = 0; k < K; ++k) {
    const double* column = lines.codes[k];
    for (int64_t l = 0; l < L; ++l) masks[l] |= static_cast<uint64_t>(column[l] > 0.0) << k;
  }
  std::vector<int64_t> position(static_cast<size_t>(K * K), 0);
  for (int64_t j = 1; j < K; ++j)
    for (int64_t i = 0; i < j; ++i) position[i * K + j] = position[j * K + i] = j * (j - 1) / 2 + i;

  constexpr int64_t kNever = std::numeric_limits<int64_t>::min() / 2;
  std::vector<int64_t> last_present(static_cast<size_t>(K), kNever);
  int64_t conversation_start = 0;
  for (int64_t l = 0; l < L; ++l) {
    if (lines.conversation_starts[l]) {
      std::fill(last_present.begin(), last_present.end(), kNever);
      conversation_start = l;
    }
    const uint64_t present = masks[l];
    if (present == 0) continue;
    const int64_t oldest =
        window == 0 ? conversation_start : std::max(conversation_start, l - window + 1);
    uint64_t in_window = present;
    for (int64_t k = 0; k < K; ++k) {
      in_window |= static_cast<uint64_t>(last_present[k] >= oldest) << k;
      last_present[k] = (present >> k) & 1 ? l : last_present[k];
    }
    if ((in_window & (in_window - 1)) == 0) continue;  // one code: no pair
    int64_t* row = counts + lines.units[l] * n_connections;
    // {i, j} with i present and j in the window; a pair present on the line
    // at both ends is counted once, from its larger code.
    for (uint64_t rest = present; rest; rest &= rest - 1) {
      const int i = __builtin_ctzll(rest);
      const uint64_t below_or_self = (uint64_t(2) << i) - 1;  // bits 0 … i
      uint64_t partners = in_window & ~(present & ~below_or_self) & ~(uint64_t(1) << i);
      const int64_t* to = position.data() + i * K;
      for (; partners; partners &= partners - 1) ++row[to[__builtin_ctzll(partners)]];
    }
  }
}

}  // namespace

std::vector<int64_t> unit_counts(const Lines& lines, int64_t window, bool binary) {
  if (window < 0) throw std::invalid_argument("window must be at least 0, got " + std::to_string(window));
  const int64_t K = static_cast<int64_t>(lines.codes.size());
  const int64_t n_connections = K * (K - 1) / 2;
  for (int64_t l = 0; l < lines.n_lines; ++l)
    if (lines.units[l] < 0 || lines.units[l] >= lines.n_units)
      throw std::out_of_range("line " + std::to_string(l) + " has the unit " +
                              std::to_string(lines.units[l]) + ", outside 0 … " +
                              std::to_string(lines.n_units - 1));
  std::vector<int64_t> counts(static_cast<size_t>(lines.n_units * n_connections), 0);
  if (K <= 64) {
    counts_by_masks(lines, window, n_connections, counts.data());
    if (binary)
      for (int64_t& c : counts) c = c > 0 ? 1 : 0;
    return counts;
  }

  // The line on which each code was last present in the current
  // conversation; a code is in the window of line l when that line is at
  // least `oldest`.
  constexpr int64_t kNever = std::numeric_limits<int64_t>::min();
  std::vector<int64_t> last_present(K, kNever);
  std::vector<int64_t> present, in_window;
  std::vector<uint8_t> on_line(K, 0);
  present.reserve(K);
  in_window.reserve(K);
  int64_t conversation_start = 0;
  for (int64_t l = 0; l < lines.n_lines; ++l) {
    if (lines.conversation_starts[l]) {
      std::fill(last_present.begin(), last_present.end(), kNever);
      conversation_start = l;
    }
    present.clear();
    for (int64_t k = 0; k < K; ++k)
      if (lines.codes[k][l] > 0.0) present.push_back(k), last_present[k] = l;
    if (present.empty()) continue;
    const int64_t oldest =
        window == 0 ? conversation_start : std::max(conversation_start, l - window + 1);
    in_window.clear();
    for (int64_t k = 0; k < K; ++k)
      if (last_present[k] >= oldest) in_window.push_back(k);
    if (in_window.size() < 2) continue;
    for (int64_t k : present) on_line[k] = 1;
    int64_t* row = counts.data() + lines.units[l] * n_connections;
    // {i, j} with i present and j in the window; a pair present on the line
    // at both ends is counted once, from its larger code.
    for (int64_t i : present)
      for (int64_t j : in_window) {
        if (j == i || (on_line[j] && j > i)) continue;
        const int64_t lo = i < j ? i : j, hi = i < j ? j : i;
        ++row[hi * (hi - 1) / 2 + lo];
      }
    for (int64_t k : present) on_line[k] = 0;
  }
  if (binary)
    for (int64_t& c : counts) c = c > 0 ? 1 : 0;
  return counts;
}

}  // namespace norv::line_networks
