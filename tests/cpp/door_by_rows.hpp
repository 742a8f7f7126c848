// The door routines for a block held as rows (one row per time step), as
// the tests build their blocks: transposed in, pooled, transposed back.
#pragma once

#include <armadillo>

#include <cstdint>
#include <vector>

#include "door/door.hpp"

namespace norv_test {

inline arma::mat lookback_pool(const arma::mat& block, int32_t lookback_size,
                               bool aggregate_mean, bool weighting_linear,
                               const std::vector<int32_t>& segment_ids) {
  const arma::mat block_t = block.t();
  arma::mat out_t(block_t.n_rows, block_t.n_cols, arma::fill::zeros);
  norv::door::lookback_pool_transposed(block_t, lookback_size, aggregate_mean, weighting_linear,
                                       segment_ids, out_t);
  return out_t.t();
}

inline arma::mat ema_smooth(const arma::mat& block, const std::vector<int32_t>& segment_ids,
                            double alpha) {
  const arma::mat block_t = block.t();
  arma::mat out_t(block_t.n_rows, block_t.n_cols, arma::fill::zeros);
  norv::door::ema_smooth_transposed(block_t, segment_ids, alpha, out_t);
  return out_t.t();
}

}  // namespace norv_test
