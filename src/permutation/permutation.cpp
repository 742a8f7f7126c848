// Permutation tests of the two-group comparison: each pooled sample ranked
// once, then every relabelling's Welch t and rank-sum U from gathered sums,
// and relabellings drawn as numpy's Generator.permutation draws them.
#include "permutation/permutation.hpp"
#include "permutation/block_sums.hpp"
#include "permutation/partner_runs.hpp"
#include "common/huge_pages.hpp"
#include "modeling/detail.hpp"
#include "modeling/modeling.hpp"

#include <armadillo>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <numeric>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

namespace norv::permutation {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Below this pooled size every partial sum of mid-ranks is a multiple of 0.5
// under 2^52, so a group's rank sum is exact whatever order it is taken in.
constexpr int64_t kExactRankSize = int64_t(1) << 25;

// Mid-ranks (1-based, ties sharing the mean of their positions) of the
// listed units' values values[unit * stride], written to ranks[unit * stride].
void mid_ranks(const double* values, int64_t stride, const std::vector<int64_t>& units,
               double* ranks) {
  std::vector<int64_t> order(units);
  std::sort(order.begin(), order.end(),
            [&](int64_t a, int64_t b) { return values[a * stride] < values[b * stride]; });
  modeling::detail::for_each_tie_run(
      order.size(),
      [&](size_t a, size_t b) { return values[order[a] * stride] == values[order[b] * stride]; },
      [&](size_t first, size_t last, double rank) {
        for (size_t q = first; q <= last; ++q) ranks[order[q] * stride] = rank;
      });
}

// Welch t as the two-group comparison forms it: NaN unless both groups have
// two units and finite SDs. Where both groups are constant (SD 0), the
// comparison's t is 0/0; the permutation test takes such a split as a
// perfect separation instead, +inf or -inf by the sign of first1 - first2
// (a value of each group), and only a pooled sample constant overall as
// undefined (NaN).
double welch_t(int32_t n1, int32_t n2, double m1, double m2, double s1, double s2,
               double first1, double first2) {
  if (n1 < 2 || n2 < 2 || !std::isfinite(s1) || !std::isfinite(s2)) return kNaN;
  if (s1 == 0.0 && s2 == 0.0) {
    if (first1 == first2) return kNaN;
    return first1 > first2 ? std::numeric_limits<double>::infinity()
                           : -std::numeric_limits<double>::infinity();
  }
  return modeling::welch_t_df(n1, n2, m1, m2, s1, s2).first;
}

// Whether an SD from the summed variance is the one the comparison takes: a
// positive, finite SD whose square kept its precision. Otherwise (a sum that
// overflowed, a spread that underflowed, a constant group) the group is
// gathered and its SD taken as the comparison takes it.
bool plain_sd(double s) {
  return s > 0.0 && std::isfinite(s) && s * s >= std::numeric_limits<double>::min() &&
         std::isfinite(s * s);
}

double rank_sum_u(int32_t n1, double rank_sum) { return rank_sum - (n1 + 1.0) * n1 * 0.5; }

// Mean and SD of a gathered group through the comparison's own routines:
// the path for groups whose plain sums overflow, where Armadillo switches to
// its running formulas, or whose spread leaves the normal range.
std::pair<double, double> armadillo_mean_sd(std::vector<double>& values) {
  const arma::vec column(values.data(), values.size(), false, true);
  const double mean = arma::mean(column);
  const double sd = values.size() > 1 ? modeling::sample_sd(column) : kNaN;
  return {mean, sd};
}

constexpr int kMaxPairs = 8;  // a block of up to 16 dimensions
constexpr int kMaxQuads = 4;

template <int... Vs>
BlockSums pick_block_sums(int pairs, std::integer_sequence<int, Vs...>) {
  BlockSums chosen = nullptr;
  ((pairs == Vs + 1 ? (chosen = &block_sums<Pair, Vs + 1>, 0) : 0), ...);
  return chosen;
}

bool wide_lanes() {
  static const bool available = wide_block_sums(1) != nullptr;
  return available;
}

}  // namespace

struct Study::Scratch {
  std::vector<double> sums;  // 5 rows of the lane stride, written by block_sums
  std::vector<double> x, y;
  explicit Scratch(int64_t stride) : sums(static_cast<size_t>(5 * stride)) {}
};

Study::Study(const double* values, int64_t n_units, int64_t n_dims, int64_t n1, NanMode nan_mode)
    : n_units_(n_units), n_dims_(n_dims), n1_(n1), nan_mode_(nan_mode) {
  if (n_units < 0 || n_dims < 0 || n1 < 0 || n1 > n_units)
    throw std::invalid_argument("group 1 must have between 0 and " + std::to_string(n_units) +
                                " units, got " + std::to_string(n1));
  if (n_units >= kExactRankSize)
    throw std::invalid_argument("the pooled sample must have fewer than 2^25 units, got " +
                                std::to_string(n_units));
  const size_t size = static_cast<size_t>(n_units) * static_cast<size_t>(n_dims);
  values_.assign(values, values + size);
  ranks_.assign(size, 0.0);
  valid_n1_.assign(n_dims, 0);
  valid_n_.assign(n_dims, 0);
  std::vector<int64_t> units;
  for (int64_t d = 0; d < n_dims; ++d) {
    units.clear();
    for (int64_t i = 0; i < n_units; ++i)
      if (!std::isnan(values_[i * n_dims + d])) {
        units.push_back(i);
        if (i < n1) ++valid_n1_[d];
      }
    valid_n_[d] = static_cast<int64_t>(units.size());
    (valid_n_[d] == n_units ? dense_dims_ : nan_dims_).push_back(d);
    mid_ranks(values_.data() + d, n_dims, units, ranks_.data() + d);
  }
  // The dense path's copies, rows padded to whole vectors of lanes.
  // Four lanes pad one or two dimensions to four: two lanes keep the rows short.
  wide_ = wide_lanes() && n_dims > 2;
  const int64_t lanes = wide_ ? 4 : 2;
  lane_stride_ = (n_dims + lanes - 1) / lanes * lanes;
  constexpr size_t kLine = 64 / sizeof(double);
  rows_.assign(static_cast<size_t>(n_units) * 2 * lane_stride_ + kLine, 0.0);
  rows_start_ = (kLine - reinterpret_cast<uintptr_t>(rows_.data()) / sizeof(double) % kLine) % kLine;
  double* rows = rows_.data() + rows_start_;
  advise_huge_pages(rows, rows_.size() * sizeof(double), size_t(1) << 21);
  for (int64_t i = 0; i < n_units; ++i)
    for (int64_t d = 0; d < n_dims; ++d) {
      rows[i * 2 * lane_stride_ + d] = values_[i * n_dims + d];
      rows[i * 2 * lane_stride_ + lane_stride_ + d] = ranks_[i * n_dims + d];
    }
}

void Study::dense_statistics(const double* rows, const int64_t* order, double* t, double* U,
                             Scratch& s) const {
  const int64_t D = n_dims_, P = lane_stride_, n1 = n1_, n2 = n_units_ - n1_;
  const bool parametric = n1 > 1 && n2 > 1;
  double* sums = s.sums.data();
  const int lanes = wide_ ? 4 : 2, most = wide_ ? kMaxQuads : kMaxPairs;
  for (int64_t b = 0; b < P; b += lanes * most) {
    const int vectors = static_cast<int>(std::min<int64_t>(most, (P - b) / lanes));
    const BlockSums block =
        lanes == 4 ? wide_block_sums(vectors)
                   : pick_block_sums(vectors, std::make_integer_sequence<int, kMaxPairs>{});
    block(rows + b, rows + P + b, 2 * P, order, n1, n2, parametric, sums + b, P);
  }
  const double* mean1 = sums;
  const double* mean2 = sums + P;
  const double* var1 = sums + 2 * P;
  const double* var2 = sums + 3 * P;
  const double* rank1 = sums + 4 * P;
  // Unit i's value in dimension d, from the rows the sums read.
  const auto value = [&](int64_t i, int64_t d) { return rows[i * 2 * P + d]; };

  const int32_t c1 = static_cast<int32_t>(n1), c2 = static_cast<int32_t>(n2);
  for (int64_t d : dense_dims_) {
    U[d] = rank_sum_u(c1, rank1[d]);
    if (!parametric) {
      t[d] = kNaN;
      continue;
    }
    double m1 = mean1[d], m2 = mean2[d];
    double s1 = std::sqrt(var1[d]), s2 = std::sqrt(var2[d]);
    if (!std::isfinite(m1) || !plain_sd(s1)) {
      s.x.resize(n1);
      for (int64_t p = 0; p < n1; ++p) s.x[p] = value(order[p], d);
      std::tie(m1, s1) = armadillo_mean_sd(s.x);
    }
    if (!std::isfinite(m2) || !plain_sd(s2)) {
      s.x.resize(n2);
      for (int64_t p = 0; p < n2; ++p) s.x[p] = value(order[n1 + p], d);
      std::tie(m2, s2) = armadillo_mean_sd(s.x);
    }
    t[d] = welch_t(c1, c2, m1, m2, s1, s2, value(order[0], d), value(order[n1], d));
  }
}

// One dimension holding NaN: its units in relabelled order without the NaN
// ones, the first as many as group 1 has there forming group 1.
void Study::column_statistics(int64_t dim, const int64_t* order, double* t, double* U,
                              std::vector<double>& x, std::vector<double>& y) const {
  if (nan_mode_ == NanMode::propagate) {
    t[dim] = U[dim] = kNaN;
    return;
  }
  const int64_t D = n_dims_, n1 = valid_n1_[dim], n2 = valid_n_[dim] - n1;
  x.clear();
  y.clear();
  double rank_sum = 0.0;
  for (int64_t p = 0; p < n_units_; ++p) {
    const double value = values_[order[p] * D + dim];
    if (std::isnan(value)) continue;
    if (static_cast<int64_t>(x.size()) < n1) {
      x.push_back(value);
      rank_sum += ranks_[order[p] * D + dim];
    } else {
      y.push_back(value);
    }
  }
  if (n1 == 0 || n2 == 0) {
    t[dim] = U[dim] = kNaN;
    return;
  }
  const auto [m1, s1] = armadillo_mean_sd(x);
  const auto [m2, s2] = armadillo_mean_sd(y);
  const int32_t c1 = static_cast<int32_t>(n1), c2 = static_cast<int32_t>(n2);
  t[dim] = welch_t(c1, c2, m1, m2, s1, s2, x.front(), y.front());
  U[dim] = rank_sum_u(c1, rank_sum);
}

// Every relabelling's t and U; order_of(k) gives relabelling k's order
// (drawn ones are drawn even where a group is empty, consuming the stream).
template <typename OrderOf>
void Study::relabelled_statistics(int64_t n_orders, OrderOf&& order_of, double* t,
                                  double* U) const {
  Scratch scratch(lane_stride_);
  std::vector<double> y;
  const int64_t D = n_dims_;
  const bool empty_group = n1_ == 0 || n1_ == n_units_;
  for (int64_t k = 0; k < n_orders; ++k) {
    const int64_t* order = order_of(k);
    double* tk = t + k * D;
    double* uk = U + k * D;
    if (empty_group) {
      std::fill(tk, tk + D, kNaN);
      std::fill(uk, uk + D, kNaN);
      continue;
    }
    if (!dense_dims_.empty()) dense_statistics(rows_.data() + rows_start_, order, tk, uk, scratch);
    for (int64_t d : nan_dims_) column_statistics(d, order, tk, uk, scratch.x, y);
  }
}

void Study::statistics(const int64_t* orders, int64_t n_orders, double* t, double* U) const {
  const int64_t N = n_units_;
  for (int64_t k = 0; k < n_orders * N; ++k)
    if (orders[k] < 0 || orders[k] >= N)
      throw std::out_of_range("relabelling " + std::to_string(k / N) + " holds the index " +
                              std::to_string(orders[k]) + ", outside 0 … " +
                              std::to_string(N - 1));
  relabelled_statistics(n_orders, [&](int64_t k) { return orders + k * N; }, t, U);
}

namespace {

uint32_t next_word(const WordSource& source) { return source.next(source.state); }
uint32_t next_word(Pcg64& generator) { return generator.next32(); }

template <typename Words>
uint64_t interval(Words& words, uint64_t max) {
  if (max == 0) return 0;
  uint64_t mask = max;
  for (int shift : {1, 2, 4, 8, 16, 32}) mask |= mask >> shift;
  // Orders of fewer than 2^25 units never need more than one word.
  if (max > 0xffffffffu) throw std::invalid_argument("random_interval: max must fit 32 bits");
  uint64_t value;
  while ((value = (next_word(words) & mask)) > max) {
  }
  return value;
}

template <typename Words>
void shuffled_identity(Words& words, int64_t n, int64_t* order) {
  std::iota(order, order + n, int64_t(0));
  for (int64_t i = n - 1; i > 0; --i) {
    const int64_t j = static_cast<int64_t>(interval(words, static_cast<uint64_t>(i)));
    std::swap(order[i], order[j]);
  }
}

// The same shuffle in two passes (benchmark row: permutation_test 500+500 x
// 10, 10k): first every swap partner, words taken as interval() takes them,
// then the swaps. Positions with the same bit length share a mask, so a
// word's fate is one comparison: a rejected word's partner is overwritten by
// the next word's, and the loop has no branch that depends on the words.
// picks holds n values.
template <typename Words>
void draw_partners(Words& words, int64_t n, uint32_t* picks) {
  uint64_t i = n > 1 ? static_cast<uint64_t>(n - 1) : 0;
  for (int bits = i ? 64 - __builtin_clzll(i) : 0; bits > 0; --bits) {
    const uint64_t low = uint64_t(1) << (bits - 1), mask = (low << 1) - 1;
    i = runs::partners_down_to(words, i, low, mask, picks);
  }
}

template <typename Words>
void shuffled_identity(Words& words, int64_t n, int64_t* order, uint32_t* picks) {
  draw_partners(words, n, picks);
  std::iota(order, order + n, int64_t(0));
  // The partners are known ahead: asking for them early keeps many misses
  // under way once the order outgrows the caches.
  constexpr int64_t kAhead = 48;
  for (int64_t k = n - 1; k > 0; --k) {
    if (k >= kAhead) __builtin_prefetch(order + picks[k - kAhead], 1);
    std::swap(order[k], order[picks[k]]);
  }
}

}  // namespace

uint64_t random_interval(const WordSource& source, uint64_t max) { return interval(source, max); }

void random_order(const WordSource& source, int64_t n, int64_t* order) {
  shuffled_identity(source, n, order);
}

void random_order(const WordSource& source, int64_t n, int64_t* order, uint32_t* picks) {
  shuffled_identity(source, n, order, picks);
}

void random_order(Pcg64& generator, int64_t n, int64_t* order, uint32_t* picks) {
  shuffled_identity(generator, n, order, picks);
}

void random_partners(const WordSource& source, int64_t n, uint32_t* picks) {
  draw_partners(source, n, picks);
}

void random_partners(Pcg64& generator, int64_t n, uint32_t* picks) {
  draw_partners(generator, n, picks);
}

template <typename Words>
void Study::drawn_statistics(Words& words, int64_t n_orders, double* t, double* U) const {
  const int64_t n = n_units_;
  std::vector<uint32_t> picks(static_cast<size_t>(n));
  if (nan_dims_.empty() && n >= kShuffledRowsUnits && 2 * lane_stride_ <= kShuffledRowLength &&
      n1_ > 0 && n1_ < n) {
    // Past the caches, gathering each unit's row by a shuffled index costs a
    // miss per unit and pass. The same swaps applied to a copy of the rows
    // leave the relabelled rows in order instead, which every pass then
    // reads front to back: one miss per unit (the swap), the same sums.
    const int64_t row = 2 * lane_stride_;
    const size_t bytes = static_cast<size_t>(n * row) * sizeof(double);
    // In 2 MiB pages (so aligned to cache lines): the random swaps then miss
    // the TLB far less.
    const std::unique_ptr<double, void (*)(void*)> copy(
        static_cast<double*>(allocate_huge(bytes)), std::free);
    if (!copy) throw std::bad_alloc();
    double* work = copy.get();
    const double* rows = rows_.data() + rows_start_;
    std::vector<int64_t> identity(static_cast<size_t>(n));
    std::iota(identity.begin(), identity.end(), int64_t(0));
    Scratch scratch(lane_stride_);
    constexpr int64_t kAhead = 48;
    for (int64_t k = 0; k < n_orders; ++k) {
      draw_partners(words, n, picks.data());
      std::memcpy(work, rows, bytes);
      for (int64_t i = n - 1; i > 0; --i) {
        if (i >= kAhead) __builtin_prefetch(work + picks[i - kAhead] * row, 1);
        std::swap_ranges(work + i * row, work + (i + 1) * row, work + picks[i] * row);
      }
      dense_statistics(work, identity.data(), t + k * n_dims_, U + k * n_dims_, scratch);
    }
    return;
  }
  // In 2 MiB pages once large, as the swaps jump about in it.
  const std::unique_ptr<int64_t, void (*)(void*)> order(
      static_cast<int64_t*>(allocate_huge(static_cast<size_t>(n) * sizeof(int64_t))), std::free);
  if (!order) throw std::bad_alloc();
  relabelled_statistics(n_orders, [&](int64_t) {
    shuffled_identity(words, n_units_, order.get(), picks.data());
    return static_cast<const int64_t*>(order.get());
  }, t, U);
}

void Study::random_statistics(const WordSource& source, int64_t n_orders, double* t,
                              double* U) const {
  drawn_statistics(source, n_orders, t, U);
}

void Study::random_statistics(Pcg64& generator, int64_t n_orders, double* t, double* U) const {
  drawn_statistics(generator, n_orders, t, U);
}

void Study::observed(double* t, double* U) const {
  std::vector<int64_t> identity(static_cast<size_t>(n_units_));
  std::iota(identity.begin(), identity.end(), int64_t(0));
  statistics(identity.data(), 1, t, U);
}

}  // namespace norv::permutation
