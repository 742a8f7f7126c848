// Temporal pooling of blocks of connection counts (one row per time step):
// lookback windows and EMA smoothing, restarting at segment boundaries.
// Blocks are held transposed: column i of `block_t` is row i of the block
// (how a row-major buffer reads without a copy), and output row i is
// written into column i of `out_t`, which must have the shape of `block_t`.
// Every element of `out_t` is written.
//
// Segment ids are used only when the list holds at least one id per row
// (extra ids are ignored); a shorter list, or an empty one, makes the whole
// block one segment. Rows share a segment while they form an unbroken run of
// equal ids. NaN marks a missing value.
#pragma once

#include <armadillo>

#include <cstdint>
#include <vector>

namespace norv::door {

// Each output row pools the current row and the rows before it, at most
// `lookback_size` rows (values below 1 act as 1) and never across a change
// of segment id. Every output is its window summed afresh, oldest row first,
// so it does not depend on the rows outside its window (long windows over
// whole-number columns are carried from row to row, with the same bits).
// Missing values are skipped. Linear weights run 1, 2, ... from the
// window's oldest row; mean mode divides by the total weight of the
// non-missing values (NaN when there are none).
void lookback_pool_transposed(const arma::mat& block_t, int32_t lookback_size,
                              bool aggregate_mean, bool weighting_linear,
                              const std::vector<int32_t>& segment_ids, arma::mat& out_t);

// Exponential moving average down each column of the block, restarting from
// the raw row at every segment start: out(i) = (1 - a)·out(i-1) + a·x(i),
// where a is `alpha` clamped to [1e-6, 1] (NaN acts as 1) and a missing x(i)
// is taken as out(i-1).
void ema_smooth_transposed(const arma::mat& block_t, const std::vector<int32_t>& segment_ids,
                           double alpha, arma::mat& out_t);

}  // namespace norv::door
