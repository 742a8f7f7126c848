// Permutation tests of the two-group comparison: Welch t and rank-sum U of
// many relabellings of one pooled sample, each identical to what
// modeling::group_stats gives on the relabelled pair.
#pragma once

#include <cstdint>
#include <vector>

#include "permutation/pcg64.hpp"

namespace norv::permutation {

// How a dimension holding NaN is treated.
enum class NanMode {
  propagate,  // its t and U are NaN for every relabelling
  omit,       // its NaN units are left out; the others keep their relative order
};

// A stream of uniformly random 32-bit words: next(state) gives the next one.
struct WordSource {
  uint32_t (*next)(void* state);
  void* state;
};

// A uniform integer in 0 … max from the stream: the smallest all-ones mask
// covering max, and words masked by it until one is ≤ max. max < 2^32.
uint64_t random_interval(const WordSource& source, uint64_t max);

// A uniformly random order of 0 … n − 1 into order: the identity shuffled
// from the back (Fisher–Yates), swapping position i with random_interval(i)
// for i = n − 1 down to 1. (The same draws and swaps as numpy's
// Generator.permutation(n) on the same stream.)
void random_order(const WordSource& source, int64_t n, int64_t* order);
// The same shuffle with scratch room for n swap partners (picks), from a
// word source or from numpy's PCG64 itself: the same orders, faster.
void random_order(const WordSource& source, int64_t n, int64_t* order, uint32_t* picks);
void random_order(Pcg64& generator, int64_t n, int64_t* order, uint32_t* picks);
// The shuffle's swap partners alone, the words taken as random_order takes
// them: picks[i] for i = n − 1 down to 1 (picks[0] is left alone).
void random_partners(const WordSource& source, int64_t n, uint32_t* picks);
void random_partners(Pcg64& generator, int64_t n, uint32_t* picks);

// One pooled sample, prepared once: the values by unit, and every unit's
// mid-rank within its dimension.
class Study {
 public:
  // values: n_units × n_dims, row-major (unit i's dimensions at
  // values[i * n_dims ...]); units 0 … n1 − 1 form group 1 as observed.
  // Throws std::invalid_argument when n1 is outside 0 … n_units or the
  // pooled sample reaches 2^25 units (beyond that, sums of ranks are no
  // longer exact in every order).
  Study(const double* values, int64_t n_units, int64_t n_dims, int64_t n1, NanMode nan_mode);

  int64_t n_units() const { return n_units_; }
  int64_t n_dims() const { return n_dims_; }
  int64_t n1() const { return n1_; }

  // For each of `n_orders` relabellings: order (n_units indices, a
  // permutation of the units) puts the units order[0 … n1 − 1] into group 1
  // and the rest into group 2, each in that order. Writes t and U
  // (n_orders × n_dims, row-major). Throws std::out_of_range for an index
  // outside 0 … n_units − 1 before writing anything.
  void statistics(const int64_t* orders, int64_t n_orders, double* t, double* U) const;

  // n_orders relabellings drawn one after another with random_order from
  // `source`, each used at once; writes t and U as statistics() does.
  void random_statistics(const WordSource& source, int64_t n_orders, double* t,
                         double* U) const;
  // The same from numpy's PCG64 itself (the same words as from its stream),
  // advancing `generator` as the draws do.
  void random_statistics(Pcg64& generator, int64_t n_orders, double* t, double* U) const;

  // From this many units on, drawn relabellings without NaN shuffle a copy
  // of the units' rows rather than an order of indices, where a row (values
  // and ranks) is at most a cache line: up to four dimensions.
  static constexpr int64_t kShuffledRowsUnits = 1 << 17;
  static constexpr int64_t kShuffledRowLength = 8;

  // The observed labelling: the identity order.
  void observed(double* t, double* U) const;

 private:
  struct Scratch;
  template <typename OrderOf>
  void relabelled_statistics(int64_t n_orders, OrderOf&& order_of, double* t, double* U) const;
  template <typename Words>
  void drawn_statistics(Words& words, int64_t n_orders, double* t, double* U) const;
  void dense_statistics(const double* rows, const int64_t* order, double* t, double* U,
                        Scratch& scratch) const;
  void column_statistics(int64_t dim, const int64_t* order, double* t, double* U,
                         std::vector<double>& x, std::vector<double>& y) const;

  int64_t n_units_, n_dims_, n1_;
  NanMode nan_mode_;
  std::vector<double> values_;      // n_units × n_dims, row-major
  std::vector<double> ranks_;       // mid-ranks, same layout (NaN units: 0)
  bool wide_ = false;               // four lanes (AVX2) rather than two
  int64_t lane_stride_ = 0;         // n_dims rounded up to whole vectors
  // The dense path's copy: per unit a row of its values, then its ranks,
  // lane_stride_ each (zero padding), rows from a 64-byte boundary (at
  // rows_start_), so that a gathered unit is as few cache lines as can be.
  std::vector<double> rows_;
  size_t rows_start_ = 0;
  std::vector<int64_t> dense_dims_; // dimensions without NaN
  std::vector<int64_t> nan_dims_;   // dimensions with NaN
  std::vector<int64_t> valid_n1_;   // per dimension: non-NaN units of group 1
  std::vector<int64_t> valid_n_;    // per dimension: non-NaN units
};

}  // namespace norv::permutation
