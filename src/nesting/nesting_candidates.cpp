#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "nesting/nesting.hpp"
#include "nesting/detail.hpp"
#include "common/interrupt.hpp"
#include "common/simd.hpp"

namespace norv::nesting {

namespace {

// Lines are counted in blocks of 64-bit presence words per code. Within a
// block either every pair of codes present on a line is counted one by one
// (cheap for sparse lines), or whole blocks of presence bits are intersected
// and popcounted pair by pair (cheap for dense lines). Both count the same
// integers, so the choice per block never changes a result.
constexpr arma::uword words_per_block = 16;
constexpr arma::uword lines_per_block = 64 * words_per_block;

// Also built with the processor's popcount instruction (benchmark row:
// nesting_candidates, the dense tables).
NORV_CLONES("popcnt")
uint64_t shared_lines(const uint64_t* a, const uint64_t* b, arma::uword words) {
  uint64_t total = 0;
  for (arma::uword w = 0; w < words; ++w) total += __builtin_popcountll(a[w] & b[w]);
  return total;
}

// Presence of one line's codes as bits: code j is bit j % 64 of word j / 64.
void presence_mask(const double* x, arma::uword n_codes, uint64_t* mask) {
  const arma::uword n_words = (n_codes + 63) / 64;
  for (arma::uword k = 0; k < n_words; ++k) {
    const arma::uword begin = 64 * k, end = std::min(n_codes, begin + 64);
    uint64_t word = 0;
    arma::uword j = begin;
#if defined(__SSE2__)
    // Two values per comparison; NaN fails both tests, as it should
    // (benchmark row: nesting_candidates, the sparse tables).
    const __m128d zero = _mm_setzero_pd();
    const __m128d largest = _mm_set1_pd(std::numeric_limits<double>::max());
    for (; j + 2 <= end; j += 2) {
      const __m128d v = _mm_loadu_pd(x + j);
      const __m128d on = _mm_and_pd(_mm_cmpgt_pd(v, zero), _mm_cmple_pd(v, largest));
      word |= static_cast<uint64_t>(_mm_movemask_pd(on)) << (j - begin);
    }
#endif
    for (; j < end; ++j) word |= static_cast<uint64_t>(detail::present(x[j])) << (j - begin);
    mask[k] = word;
  }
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
        line_codes_(2 * n_codes_),
        line_end_(),
        mask_((n_codes_ + 63) / 64) {
    active_.reserve(n_codes_);
    line_end_.reserve(lines_per_block);
  }

  void add(arma::uword first, arma::uword last) {
    // One pass over the block's cells, collecting what the chosen way of
    // counting needs, and the cost of either way for the next block.
    const arma::uword words = (last - first + 63) / 64;
    uint64_t pair_visits = 0;
    uint64_t* mask = mask_.data();
    if (by_bits_) {
      for (arma::uword w = 0; w < words; ++w) {
        std::fill(group_.begin(), group_.end(), 0);
        const arma::uword group_end = std::min(last, first + 64 * (w + 1));
        for (arma::uword line = first + 64 * w; line < group_end; ++line) {
          presence_mask(codes_t_.colptr(line), n_codes_, mask);
          const uint64_t bit = uint64_t(1) << ((line - first) % 64);
          uint64_t on_line = 0;
          for (arma::uword k = 0; k < mask_.size(); ++k)
            for (uint64_t m = mask[k]; m != 0; m &= m - 1, ++on_line)
              group_[64 * k + __builtin_ctzll(m)] |= bit;
          pair_visits += on_line * (on_line + 1) / 2;
        }
        for (arma::uword j = 0; j < n_codes_; ++j) bits_[j * words_per_block + w] = group_[j];
      }
      add_by_bits(words);
    } else {
      line_end_.clear();
      arma::uword listed = 0;
      for (arma::uword line = first; line < last; ++line) {
        if (line_codes_.size() < listed + n_codes_) line_codes_.resize(2 * (listed + n_codes_));
        uint32_t* listing = line_codes_.data() + listed;
        presence_mask(codes_t_.colptr(line), n_codes_, mask);
        arma::uword on_line = 0;
        for (arma::uword k = 0; k < mask_.size(); ++k)
          for (uint64_t m = mask[k]; m != 0; m &= m - 1)
            listing[on_line++] = static_cast<uint32_t>(64 * k + __builtin_ctzll(m));
        listed += on_line;
        line_end_.push_back(listed);
        pair_visits += uint64_t(on_line) * (on_line + 1) / 2;
      }
      add_by_lines();
    }
    const uint64_t word_visits = uint64_t(n_codes_) * (n_codes_ + 1) / 2 * words;
    by_bits_ = word_visits < pair_visits;
  }

 private:
  void add_by_bits(arma::uword words) {
    active_.clear();
    for (arma::uword j = 0; j < n_codes_; ++j) {
      const uint64_t* b = &bits_[j * words_per_block];
      if (std::any_of(b, b + words, [](uint64_t word) { return word != 0; })) active_.push_back(j);
    }
    for (size_t a = 0; a < active_.size(); ++a) {
      meter_.add((active_.size() - a) * words);
      const arma::uword p = active_[a];
      const uint64_t* bp = &bits_[p * words_per_block];
      for (size_t b = a; b < active_.size(); ++b) {
        const arma::uword q = active_[b];
        counts_.at(p, q) += shared_lines(bp, &bits_[q * words_per_block], words);
      }
    }
  }

  void add_by_lines() {
    const uint32_t* listing = line_codes_.data();
    arma::uword* counts = counts_.memptr();
    arma::uword begin = 0;
    for (const arma::uword end : line_end_) {
      meter_.add((end - begin) * (end - begin + 1) / 2 + 1);
      for (arma::uword a = begin; a < end; ++a) {
        const arma::uword p = listing[a];
        for (arma::uword b = a; b < end; ++b) ++counts[p + listing[b] * n_codes_];  // (p, q), p <= q
      }
      begin = end;
    }
  }

  const arma::mat& codes_t_;
  arma::Mat<arma::uword>& counts_;
  const arma::uword n_codes_;
  std::vector<uint64_t> bits_;   // code j's words at [j * words_per_block, ...)
  std::vector<uint64_t> group_;  // presence of the current 64 lines, per code
  std::vector<arma::uword> active_;      // codes present somewhere in the block
  std::vector<uint32_t> line_codes_;  // present codes of the block's lines, ascending per line
  std::vector<arma::uword> line_end_;    // end of each line's codes in line_codes_
  std::vector<uint64_t> mask_;           // presence bits of one line
  bool by_bits_ = false;  // how the next block is counted
  WorkMeter meter_;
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

arma::Mat<arma::uword> detail::cooccurrence_counts(const arma::mat& codes_t) {
  const arma::uword n_codes = codes_t.n_rows, n_lines = codes_t.n_cols;
  if (n_codes > std::numeric_limits<uint32_t>::max())
    throw std::length_error("nesting_candidates: too many codes");
  arma::Mat<arma::uword> counts(n_codes, n_codes, arma::fill::zeros);
  if (n_codes == 0 || n_lines == 0) return counts;
  BlockCounter counter(codes_t, counts);
  WorkMeter meter;
  for (arma::uword first = 0; first < n_lines; first += lines_per_block) {
    meter.add(n_codes * lines_per_block);
    counter.add(first, std::min(n_lines, first + lines_per_block));
  }
  // Mirror the upper triangle.
  for (arma::uword j = 0; j < n_codes; ++j) {
    meter.add(j + 1);
    for (arma::uword i = 0; i < j; ++i) counts.at(j, i) = counts.at(i, j);
  }
  return counts;
}

NestingCandidates nesting_candidates(const arma::mat& codes_t, double threshold, int32_t min_rows) {
  if (!(threshold > 0.0 && threshold <= 1.0))
    throw std::invalid_argument("nesting_candidates: threshold must be in (0, 1]");
  if (min_rows < 0) throw std::invalid_argument("nesting_candidates: min_rows must be >= 0");

  NestingCandidates result;
  result.cooccurrence = detail::cooccurrence_counts(codes_t);
  const arma::Mat<arma::uword>& counts = result.cooccurrence;
  const arma::uword n_codes = counts.n_rows;

  std::vector<arma::uword> dup_i, dup_j;
  WorkMeter meter;
  for (arma::uword i = 0; i < n_codes; ++i) {
    meter.add(n_codes);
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
    meter.add(n_codes);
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
