#include <nanobind/stl/vector.h>

#include <cstdint>
#include <vector>

#include "bindings/marshal.hpp"
#include "door/door.hpp"

namespace norv::bindings {

using namespace nb::literals;

void bind_door(nb::module_ m) {
  // Both routines read the caller's rows in place (column i of the view is
  // row i) and write the output rows straight into the returned buffer.
  m.def(
      "lookback_block",
      [](const InMatrix& block, int32_t lookback_size, bool aggregate_mean,
         bool weighting_linear, const std::vector<int32_t>& segment_ids) {
        return by_rows(block, [&](const arma::mat& block_t, arma::mat& out_t) {
          door::lookback_pool_transposed(block_t, lookback_size, aggregate_mean,
                                         weighting_linear, segment_ids, out_t);
        });
      },
      "block"_a, "lookback_size"_a = 20, "aggregate_mean"_a = false,
      "weighting_linear"_a = false, "segment_ids"_a = std::vector<int32_t>(),
      "Apply sliding lookback window pool over a block of connection counts.");

  m.def(
      "ema_block",
      [](const InMatrix& block, double alpha, const std::vector<int32_t>& segment_ids) {
        return by_rows(block, [&](const arma::mat& block_t, arma::mat& out_t) {
          door::ema_smooth_transposed(block_t, segment_ids, alpha, out_t);
        });
      },
      "block"_a, "alpha"_a = 0.1, "segment_ids"_a = std::vector<int32_t>(),
      "Apply Exponential Moving Average (EMA) smoothing over a block of connection counts.");
}

}  // namespace norv::bindings
