// The relabellings a design allows, drawn from numpy's streams, and the
// loops that run a statistic over drawn or given labellings.
#include "inference/inference.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(NORV_NO_CLONES)
#include <immintrin.h>
#endif

#include "common/interrupt.hpp"
#include "permutation/partner_runs.hpp"

namespace norv::inference {

Design::Design(std::vector<int64_t> unit_block, std::vector<int64_t> stratum_starts,
               std::vector<int64_t> stratum_blocks, std::vector<int64_t> group_counts,
               int64_t n_groups)
    : unit_block_(std::move(unit_block)),
      stratum_starts_(std::move(stratum_starts)),
      stratum_blocks_(std::move(stratum_blocks)),
      n_groups_(n_groups) {
  if (n_groups < 1 || n_groups > 255)
    throw std::invalid_argument("a design needs 1 … 255 groups, got " + std::to_string(n_groups));
  const int64_t n_blocks = static_cast<int64_t>(stratum_blocks_.size());
  if (n_blocks >= (int64_t(1) << 32))
    throw std::invalid_argument("a design holds fewer than 2^32 blocks");
  const size_t n_strata = stratum_starts_.empty() ? 0 : stratum_starts_.size() - 1;
  if (stratum_starts_.empty() || stratum_starts_.front() != 0 ||
      stratum_starts_.back() != n_blocks)
    throw std::invalid_argument("stratum_starts must run from 0 to the number of blocks");
  if (group_counts.size() != n_strata * static_cast<size_t>(n_groups))
    throw std::invalid_argument("group_counts must hold n_groups counts per stratum");
  std::vector<char> seen(static_cast<size_t>(n_blocks), 0);
  for (int64_t block : stratum_blocks_) {
    if (block < 0 || block >= n_blocks || seen[block])
      throw std::invalid_argument("stratum_blocks must list every block once");
    seen[block] = 1;
  }
  for (int64_t block : unit_block_)
    if (block < 0 || block >= n_blocks)
      throw std::invalid_argument("unit_block holds a block outside 0 … " +
                                  std::to_string(n_blocks - 1));
  position_group_.resize(static_cast<size_t>(n_blocks));
  for (size_t s = 0; s < n_strata; ++s) {
    const int64_t start = stratum_starts_[s], end = stratum_starts_[s + 1];
    if (end < start) throw std::invalid_argument("stratum_starts must not decrease");
    int64_t position = start;
    for (int64_t g = 0; g < n_groups; ++g) {
      const int64_t count = group_counts[s * n_groups + g];
      if (count < 0 || position + count > end)
        throw std::invalid_argument("group_counts of stratum " + std::to_string(s) +
                                    " do not add up to its blocks");
      std::fill(position_group_.begin() + position, position_group_.begin() + position + count,
                static_cast<uint8_t>(g));
      position += count;
    }
    if (position != end)
      throw std::invalid_argument("group_counts of stratum " + std::to_string(s) +
                                  " do not add up to its blocks");
  }
  units_are_blocks_ = static_cast<int64_t>(unit_block_.size()) == n_blocks;
  for (size_t i = 0; units_are_blocks_ && i < unit_block_.size(); ++i)
    units_are_blocks_ = unit_block_[i] == static_cast<int64_t>(i);
  position_block_.assign(stratum_blocks_.begin(), stratum_blocks_.end());
  blocks_in_order_ = true;
  for (int64_t p = 0; blocks_in_order_ && p < n_blocks; ++p)
    blocks_in_order_ = stratum_blocks_[p] == p;
  int64_t most = 0;
  first_run_.resize(n_strata);
  for (size_t s = 0; s < n_strata; ++s) {
    const int64_t start = stratum_starts_[s], end = stratum_starts_[s + 1];
    most = std::max(most, end - start);
    int64_t p = start;
    while (p < end && position_group_[p] == position_group_[start]) ++p;
    first_run_[s] = p - start;
  }
  order_.resize(static_cast<size_t>(most));
  picks_.resize(static_cast<size_t>(most));
  block_group_.resize(static_cast<size_t>(n_blocks) + 3);
  unit_block32_.assign(unit_block_.begin(), unit_block_.end());
}

namespace {

#if defined(__x86_64__) && defined(__GNUC__) && !defined(NORV_NO_CLONES)
// Sixteen units' groups at a time with AVX-512: four bytes gathered from
// each unit's block, the first kept. Returns the units done (a multiple of
// sixteen); the caller does the rest.
__attribute__((target("avx512f"))) size_t spread_sixteen(const uint32_t* unit_block,
                                                         const uint8_t* block_group, size_t n,
                                                         uint8_t* labels) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512i blocks = _mm512_loadu_si512(unit_block + i);
    const __m512i words = _mm512_i32gather_epi32(blocks, block_group, 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(labels + i), _mm512_cvtepi32_epi8(words));
  }
  return i;
}

bool sixteen_units() {
  static const bool available = __builtin_cpu_supports("avx512f");
  return available;
}
#else
size_t spread_sixteen(const uint32_t*, const uint8_t*, size_t, uint8_t*) { return 0; }
bool sixteen_units() { return false; }
#endif

}  // namespace

void Design::spread(uint8_t* labels) const {
  const size_t n = unit_block_.size();
  size_t i = 0;
  if (sixteen_units()) i = spread_sixteen(unit_block32_.data(), block_group_.data(), n, labels);
  for (; i < n; ++i) labels[i] = block_group_[unit_block_[i]];
}

void Design::observed(uint8_t* labels) const {
  for (size_t p = 0; p < stratum_blocks_.size(); ++p)
    block_group_[stratum_blocks_[p]] = position_group_[p];
  spread(labels);
}

namespace {

// From this bit length on, PCG64's words go sixteen at a time where the
// processor allows (below it, a run of sixteen holds too many words whose
// fate waits on the ones before them; measured on the refit draws).
constexpr uint64_t kSixteenFrom = 256;

// One stratum of m ≥ 2 positions, dealt: random_order's swaps (i = m − 1
// down to 1, with the words random_partners takes) made on the stratum's
// blocks themselves, order[p] the block at position p. Swap i leaves
// position i final, so its block takes position i's group then and there.
// The positions below `first` all hold the stratum's first group, which the
// caller has given every block beforehand: there the words are only
// counted. Above it the partners go to picks first (a rejected word's
// overwritten by the next), so that the swaps meet no rejected word and
// the partners' loop no load that waits on a swap.
template <typename Words>
void deal(Words& words, uint64_t m, uint64_t first, const uint8_t* groups, uint32_t* order,
          uint32_t* picks, uint8_t* target) {
  namespace runs = permutation::runs;
  // Position k's partner at back[-k]: the partners in the order the swaps take them.
  uint32_t* const back = picks + (m - 1);
  uint64_t i = m - 1;
  for (int bits = 64 - __builtin_clzll(i); bits > 0; --bits) {
    const uint64_t low = uint64_t(1) << (bits - 1), mask = (low << 1) - 1;
    // The partners down to `first`, then the words only counted.
    const uint64_t stop = std::max(low, first);
    if constexpr (std::is_same_v<Words, permutation::Pcg64>) {
      if (low >= kSixteenFrom && runs::wide()) {
        i = runs::partners_down_to_wide(words, i, stop, mask, back);
        i = runs::count_down_to_wide(words, i, low, mask);
        continue;
      }
    }
    i = runs::partners_down_to<-1>(words, i, stop, mask, back);
    i = runs::count_down_to(words, i, low, mask);
  }
  // Signed, so that the loop would end even at first = 0 (the caller's
  // first is ≥ 1: a stratum's first position always belongs to its first run).
  for (int64_t k = static_cast<int64_t>(m) - 1; k >= static_cast<int64_t>(first); --k) {
    const uint32_t pick = back[-k];
    const uint32_t at_k = order[k], at_pick = order[pick];
    order[pick] = at_k;
    target[at_pick] = groups[k];
  }
}

}  // namespace

// The shuffle puts into order[j] the position whose block takes position
// j's group; deal() shuffles the blocks themselves and gives each its group
// as its position becomes final.
template <typename Words>
void Design::drawn(Words& words, uint8_t* labels) const {
  const size_t n_strata = stratum_starts_.size() - 1;
  // Blocks of one unit each, numbered as the units: the groups go to the units directly.
  uint8_t* target = units_are_blocks_ ? labels : block_group_.data();
  for (size_t s = 0; s < n_strata; ++s) {
    const int64_t start = stratum_starts_[s], m = stratum_starts_[s + 1] - start;
    if (m == 0) continue;
    const uint32_t* blocks = position_block_.data() + start;
    if (m == 2) {
      // A pair: one word, whose lowest bit is position 1's partner (a mask
      // of 1 covers 0 … 1, so the word is never rejected); that block takes
      // position 1's group, the other position 0's.
      size_t count;
      uint32_t slot;
      const uint32_t partner = permutation::runs::take(words, slot, &count)[0] & 1u;
      permutation::runs::taken(words, 1);
      target[blocks[1 - partner]] = position_group_[start];
      target[blocks[partner]] = position_group_[start + 1];
      continue;
    }
    const uint8_t first_group = position_group_[start];
    if (blocks_in_order_) {
      std::memset(target + start, first_group, static_cast<size_t>(m));
    } else {
      for (int64_t p = 0; p < m; ++p) target[blocks[p]] = first_group;
    }
    if (m == 1) continue;
    const int64_t first = first_run_[s];
    if (first < m) std::memcpy(order_.data(), blocks, static_cast<size_t>(m) * sizeof(uint32_t));
    deal(words, static_cast<uint64_t>(m), static_cast<uint64_t>(first),
         position_group_.data() + start, order_.data(), picks_.data(), target);
  }
  if (!units_are_blocks_) spread(labels);
}

namespace {

template <typename Words>
void run_drawn(const Design& design, const Statistic& statistic, Words& words, int64_t n_draws,
           double* out) {
  if (design.n_units() != statistic.n_units())
    throw std::invalid_argument("the design and the statistic must have the same units");
  const int64_t n = design.n_units(), width = statistic.n_outputs();
  // As many relabellings drawn at a time as the statistic takes best, in order.
  const int64_t batch = std::max<int64_t>(1, statistic.batch());
  std::vector<uint8_t> labels(static_cast<size_t>(batch * n));
  WorkMeter meter;
  for (int64_t k = 0; k < n_draws; k += batch) {
    const int64_t m = std::min(batch, n_draws - k);
    for (int64_t j = 0; j < m; ++j) design.draw(words, labels.data() + j * n);
    statistic.compute_many(labels.data(), m, out + k * width);
    meter.add(static_cast<uint64_t>(m * n) * static_cast<uint64_t>(width + 8));
  }
}

}  // namespace

void given_statistics(const Statistic& statistic, const uint8_t* labellings,
                      int64_t n_labellings, int64_t n_groups, double* out) {
  const int64_t n = statistic.n_units(), width = statistic.n_outputs();
  for (int64_t k = 0; k < n_labellings * n; ++k)
    if (labellings[k] >= n_groups)
      throw std::invalid_argument("labelling " + std::to_string(k / n) + " holds the group " +
                                  std::to_string(labellings[k]) + ", outside 0 … " +
                                  std::to_string(n_groups - 1));
  const int64_t batch = std::max<int64_t>(1, statistic.batch());
  WorkMeter meter;
  for (int64_t k = 0; k < n_labellings; k += batch) {
    const int64_t m = std::min(batch, n_labellings - k);
    statistic.compute_many(labellings + k * n, m, out + k * width);
    meter.add(static_cast<uint64_t>(m * n) * static_cast<uint64_t>(width + 8));
  }
}

void Statistic::compute_many(const uint8_t* labellings, int64_t n, double* out) const {
  const int64_t units = n_units(), width = n_outputs();
  for (int64_t k = 0; k < n; ++k) compute(labellings + k * units, out + k * width);
}

void random_statistics(const Design& design, const Statistic& statistic,
                       const permutation::WordSource& source, int64_t n_draws, double* out) {
  run_drawn(design, statistic, source, n_draws, out);
}

void random_statistics(const Design& design, const Statistic& statistic,
                       permutation::Pcg64& generator, int64_t n_draws, double* out) {
  run_drawn(design, statistic, generator, n_draws, out);
}

void Design::draw(const permutation::WordSource& source, uint8_t* labels) const {
  drawn(source, labels);
}

void Design::draw(permutation::Pcg64& generator, uint8_t* labels) const {
  drawn(generator, labels);
}

}  // namespace norv::inference
