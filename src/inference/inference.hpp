// Permutation inference on networks whose summaries depend on the group
// labels: every relabelling a design allows is drawn (or listed), and each
// statistic recomputes every label-dependent step for it: the group axis
// refitted from the relabelled group means, the whole-network pseudo-F from
// group sums, the per-connection Welch t and their maximum.
#pragma once

#include <cstdint>
#include <vector>

#include "common/simd.hpp"

#include "permutation/pcg64.hpp"
#include "permutation/permutation.hpp"

namespace norv::inference {

// Which relabellings a study's design allows. Units form blocks (clusters,
// or one unit each) that always share a label; blocks form strata, and a
// relabelling permutes the labels among the blocks of each stratum.
class Design {
 public:
  // unit_block: per unit its block, 0 … n_blocks − 1. stratum_blocks: every
  // block once, stratum after stratum (stratum s holds positions
  // stratum_starts[s] … stratum_starts[s + 1] − 1). group_counts: per
  // stratum, how many of its blocks each of the n_groups groups holds; the
  // stratum's positions are dealt to the groups in that order. Throws
  // std::invalid_argument when these do not fit together.
  Design(std::vector<int64_t> unit_block, std::vector<int64_t> stratum_starts,
         std::vector<int64_t> stratum_blocks, std::vector<int64_t> group_counts,
         int64_t n_groups);

  int64_t n_units() const { return static_cast<int64_t>(unit_block_.size()); }
  int64_t n_blocks() const { return static_cast<int64_t>(stratum_blocks_.size()); }
  int64_t n_groups() const { return n_groups_; }

  // The observed labelling: per unit, its group (0 … n_groups − 1).
  void observed(uint8_t* labels) const;

  // One relabelling drawn from the words: for each stratum in turn, a
  // random order o of its m positions (permutation::random_order, as
  // numpy's Generator.permutation(m)); the block at position o[j] takes the
  // group that position j holds as observed. Writes the units' groups.
  void draw(const permutation::WordSource& source, uint8_t* labels) const;
  void draw(permutation::Pcg64& generator, uint8_t* labels) const;  // the same words, faster

 private:
  template <typename Words>
  void drawn(Words& words, uint8_t* labels) const;
  void spread(uint8_t* labels) const;

  std::vector<int64_t> unit_block_, stratum_starts_, stratum_blocks_;
  std::vector<uint32_t> unit_block32_;  // unit_block_, as spread() gathers by it
  std::vector<uint8_t> position_group_;  // per position, its observed group
  std::vector<uint32_t> position_block_;  // stratum_blocks_, as the draws copy it
  std::vector<int64_t> first_run_;  // per stratum: its positions holding the group of its first
  int64_t n_groups_;
  bool units_are_blocks_ = false;  // unit_block is the identity
  bool blocks_in_order_ = false;   // stratum_blocks is the identity
  // Scratch of draw(); a Design is used by one thread at a time.
  mutable std::vector<uint32_t> order_;  // a stratum's blocks being shuffled
  mutable std::vector<uint32_t> picks_;  // their swap partners
  mutable std::vector<uint8_t> block_group_;  // (three bytes past the last block, for gathers)
};

// A statistic of a labelling: n_outputs() numbers per relabelling.
class Statistic {
 public:
  virtual ~Statistic() = default;
  virtual int64_t n_units() const = 0;
  virtual int64_t n_outputs() const = 0;
  // labels: one group per unit (0 or 1 for the two-group statistics).
  virtual void compute(const uint8_t* labels, double* out) const = 0;
  // compute for n labellings (n × n_units, one after another), writing
  // n_outputs() per labelling: the same numbers, bit for bit. By default one
  // labelling at a time; a statistic that gains from taking several at once
  // overrides it and says how many it takes best (batch()).
  virtual void compute_many(const uint8_t* labellings, int64_t n, double* out) const;
  virtual int64_t batch() const { return 1; }
};

// Welch t (group 0 minus group 1) and rank-sum U of group 0 of fixed points,
// per column: 2 · n_cols outputs, every t then every U. NaN where a group
// has fewer than two units or both groups have no spread (t) or a group is
// empty (U).
class FixedAxes : public Statistic {
 public:
  FixedAxes(const double* points, int64_t n_units, int64_t n_cols);
  int64_t n_units() const override { return n_units_; }
  int64_t n_outputs() const override { return 2 * n_cols_; }
  void compute(const uint8_t* labels, double* out) const override;

 private:
  int64_t n_units_, n_cols_, stride_;
  // Per unit one row: its values less the column means, their squares,
  // their mid-ranks, each part padded to stride_ with zeros.
  std::vector<double> rows_;
  std::vector<double> totals_;  // the rows' sum
};

// The group axis refitted to the labels: the direction from group 0's mean
// network to group 1's (of the given centred networks), the networks
// projected onto it, then the Welch t and rank-sum U of group 0 there
// (2 outputs). The axis is left unscaled: t and U do not depend on its length.
class RefitAxis : public Statistic {
 public:
  RefitAxis(const double* centred, int64_t n_units, int64_t n_connections);
  int64_t n_units() const override { return n_units_; }
  int64_t n_outputs() const override { return 2; }
  void compute(const uint8_t* labels, double* out) const override;
  // kBatch labellings at a time: their group sums from one pass over the
  // rows, and every row projected onto all their axes while it is at hand.
  void compute_many(const uint8_t* labellings, int64_t n, double* out) const override;
  int64_t batch() const override { return kBatch; }
  static constexpr int64_t kBatch = 8;

 private:
  int64_t n_units_, n_connections_, stride_;
  aligned_vector<double> rows_;  // row-major, rows padded to stride_ with zeros
  std::vector<double> total_;    // column sums
  aligned_vector<double> blocks_;  // the rows in blocks of eight units, for compute_many
};

// The whole-network comparison of n_groups groups: PERMANOVA's pseudo-F on
// Euclidean distances, (SS_between / (k − 1)) / (SS_within / (N − k)), from
// the group sums; with two groups also each connection's Welch t (group 0
// minus group 1) and the largest |t| over connections (NaN t left out; NaN
// when every t is NaN). A connection without spread in either group has NaN t.
// Outputs: F, then with two groups t per connection and max |t|.
class NetworkTest : public Statistic {
 public:
  NetworkTest(const double* networks, int64_t n_units, int64_t n_connections, int64_t n_groups);
  int64_t n_units() const override { return n_units_; }
  int64_t n_outputs() const override {
    return n_groups_ == 2 ? 2 + n_connections_ : 1;
  }
  void compute(const uint8_t* labels, double* out) const override;

 private:
  int64_t n_units_, n_connections_, n_groups_, stride_;
  aligned_vector<double> rows_;  // centred, row-major, padded to stride_
  std::vector<double> squares_;  // per connection: sum of squares of the centred rows
  double total_ss_ = 0.0;
  std::vector<double> wide_;         // two groups: each row, then its squares
  std::vector<double> wide_totals_;  // their sums over the units
};

// The statistic of n_labellings given labellings (n_labellings × n_units),
// written n_outputs() per labelling. Throws std::invalid_argument for a
// group outside the statistic's range before computing anything.
void given_statistics(const Statistic& statistic, const uint8_t* labellings,
                      int64_t n_labellings, int64_t n_groups, double* out);

// The statistic of n_draws relabellings drawn one after another from the
// words with design.draw; out as given_statistics writes it.
void random_statistics(const Design& design, const Statistic& statistic,
                       const permutation::WordSource& source, int64_t n_draws, double* out);
void random_statistics(const Design& design, const Statistic& statistic,
                       permutation::Pcg64& generator, int64_t n_draws, double* out);

}  // namespace norv::inference
