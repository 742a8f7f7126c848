#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "nesting/nesting.hpp"

namespace norv::nesting {

namespace {

// Lines are counted in blocks of 64-bit presence words per code. Within a
// block either every pair of codes present on a line is counted one by one
// (cheap for sparse lines), or whole blocks of presence bits are intersected
// and popcounted pair by pair (cheap for dense lines). Both count the same
// integers, so the choice per block never changes a result.
constexpr arma::uword words_per_block = 16;
constexpr arma::uword lines_per_block = 64 * words_per_block;

using SharedLines = uint64_t (*)(const uint64_t*, const uint64_t*, arma::uword);

uint64_t shared_lines_portable(const uint64_t* a, const uint64_t* b, arma::uword words) {
  uint64_t total = 0;
  for (arma::uword w = 0; w < words; ++w) total += __builtin_popcountll(a[w] & b[w]);
  return total;
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("popcnt"))) uint64_t shared_lines_popcnt(const uint64_t* a,
                                                                const uint64_t* b,
                                                                arma::uword words) {
  uint64_t total = 0;
  for (arma::uword w = 0; w < words; ++w) total += __builtin_popcountll(a[w] & b[w]);
  return total;
}
#endif

SharedLines pick_shared_lines() {
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("popcnt")) return shared_lines_popcnt;
#endif
  return shared_lines_portable;
}

// Adds the block's lines [first, last) to the upper triangle (i <= j) of
// `counts`.
class BlockCounter {
 public:
  BlockCounter(const arma::mat& codes_t, arma::Mat<arma::uword>& counts)
      : codes_t_(codes_t),
        counts_(counts),
        n_codes_(codes_t.n_rows),
        bits_(n_codes_ * words_per_block),
        group_(n_codes_),
        active_(),
        shared_lines_(pick_shared_lines()) {
    active_.reserve(n_codes_);
  }

  void add(arma::uword first, arma::uword last) {
    // One pass over the block's cells: presence bits per code and the cost
    // of counting its pairs line by line.
    const arma::uword words = (last - first + 63) / 64;
    uint64_t pair_visits = 0;
    for (arma::uword w = 0; w < words; ++w) {
      std::fill(group_.begin(), group_.end(), 0);
      const arma::uword group_end = std::min(last, first + 64 * (w + 1));
      for (arma::uword line = first + 64 * w; line < group_end; ++line) {
        const double* x = codes_t_.colptr(line);
        const unsigned bit = static_cast<unsigned>(line - first) % 64;
        uint64_t on_line = 0;
        for (arma::uword j = 0; j < n_codes_; ++j) {
          const uint64_t p = present(x[j]);
          group_[j] |= p << bit;
          on_line += p;
        }
        pair_visits += on_line * (on_line + 1) / 2;
      }
      for (arma::uword j = 0; j < n_codes_; ++j) bits_[j * words_per_block + w] = group_[j];
    }

    active_.clear();
    for (arma::uword j = 0; j < n_codes_; ++j) {
      const uint64_t* b = &bits_[j * words_per_block];
      if (std::any_of(b, b + words, [](uint64_t word) { return word != 0; })) active_.push_back(j);
    }
    const uint64_t n_active = active_.size();
    const uint64_t word_visits = n_active * (n_active + 1) / 2 * words;
    if (word_visits < pair_visits)
      add_by_bits(words);
    else
      add_by_lines(first, last);
  }

 private:
  void add_by_bits(arma::uword words) {
    for (size_t a = 0; a < active_.size(); ++a) {
      const arma::uword p = active_[a];
      const uint64_t* bp = &bits_[p * words_per_block];
      for (size_t b = a; b < active_.size(); ++b) {
        const arma::uword q = active_[b];
        counts_.at(p, q) += shared_lines_(bp, &bits_[q * words_per_block], words);
      }
    }
  }

  void add_by_lines(arma::uword first, arma::uword last) {
    std::vector<arma::uword>& on_line = active_;  // reused as the line's code list
    for (arma::uword line = first; line < last; ++line) {
      const double* x = codes_t_.colptr(line);
      on_line.clear();
      for (arma::uword j = 0; j < n_codes_; ++j)
        if (present(x[j])) on_line.push_back(j);
      for (size_t a = 0; a < on_line.size(); ++a) {
        arma::uword* column_counts = counts_.memptr();
        const arma::uword p = on_line[a];
        for (size_t b = a; b < on_line.size(); ++b)
          ++column_counts[p + on_line[b] * n_codes_];  // (p, q), p <= q
      }
    }
  }

  const arma::mat& codes_t_;
  arma::Mat<arma::uword>& counts_;
  const arma::uword n_codes_;
  std::vector<uint64_t> bits_;   // code j's words at [j * words_per_block, ...)
  std::vector<uint64_t> group_;  // presence of the current 64 lines, per code
  std::vector<arma::uword> active_;
  const SharedLines shared_lines_;
};

// Codes i and j are on exactly the same (non-empty) set of lines.
bool identical(const arma::Mat<arma::uword>& counts, arma::uword i, arma::uword j) {
  const arma::uword shared = counts.at(i, j);
  return counts.at(i, i) != 0 && shared == counts.at(i, i) && shared == counts.at(j, j);
}

arma::Mat<arma::uword> two_columns(const std::vector<arma::uword>& first,
                                   const std::vector<arma::uword>& second) {
  arma::Mat<arma::uword> table(first.size(), 2);
  for (size_t r = 0; r < first.size(); ++r) {
    table.at(r, 0) = first[r];
    table.at(r, 1) = second[r];
  }
  return table;
}

}  // namespace

arma::Mat<arma::uword> cooccurrence_counts(const arma::mat& codes_t) {
  const arma::uword n_codes = codes_t.n_rows, n_lines = codes_t.n_cols;
  arma::Mat<arma::uword> counts(n_codes, n_codes, arma::fill::zeros);
  if (n_codes == 0 || n_lines == 0) return counts;
  BlockCounter counter(codes_t, counts);
  for (arma::uword first = 0; first < n_lines; first += lines_per_block)
    counter.add(first, std::min(n_lines, first + lines_per_block));
  // Mirror the upper triangle.
  for (arma::uword j = 0; j < n_codes; ++j)
    for (arma::uword i = 0; i < j; ++i) counts.at(j, i) = counts.at(i, j);
  return counts;
}

NestingCandidates nesting_candidates(const arma::mat& codes_t, double threshold, int32_t min_rows) {
  if (!(threshold > 0.0 && threshold <= 1.0))
    throw std::invalid_argument("nesting_candidates: threshold must be in (0, 1]");
  if (min_rows < 0) throw std::invalid_argument("nesting_candidates: min_rows must be >= 0");

  NestingCandidates result;
  result.cooccurrence = cooccurrence_counts(codes_t);
  const arma::Mat<arma::uword>& counts = result.cooccurrence;
  const arma::uword n_codes = counts.n_rows;

  std::vector<arma::uword> dup_i, dup_j;
  for (arma::uword i = 0; i < n_codes; ++i) {
    if (counts.at(i, i) == 0) continue;
    for (arma::uword j = i + 1; j < n_codes; ++j)
      if (identical(counts, i, j)) {
        dup_i.push_back(i);
        dup_j.push_back(j);
      }
  }

  std::vector<arma::uword> subs, parents;
  std::vector<double> containment;
  const arma::uword fewest = static_cast<arma::uword>(min_rows);
  for (arma::uword i = 0; i < n_codes; ++i) {
    const arma::uword n_i = counts.at(i, i);
    if (n_i == 0 || n_i < fewest) continue;
    for (arma::uword j = 0; j < n_codes; ++j) {
      if (j == i || identical(counts, std::min(i, j), std::max(i, j))) continue;
      const arma::uword shared = counts.at(i, j);
      const double ratio = static_cast<double>(shared) / static_cast<double>(n_i);
      if (ratio >= threshold && shared < counts.at(j, j)) {
        subs.push_back(i);
        parents.push_back(j);
        containment.push_back(ratio);
      }
    }
  }

  result.pairs = two_columns(subs, parents);
  result.containment = arma::vec(containment);
  result.duplicates = two_columns(dup_i, dup_j);
  return result;
}

}  // namespace norv::nesting
