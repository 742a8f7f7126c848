#include "line_networks/line_networks.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace norv::line_networks {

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
    const int64_t oldest = window == 0 ? conversation_start : l - window + 1;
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
