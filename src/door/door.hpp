// Temporal pooling of blocks of connection counts (one row per time step):
// lookback windows and EMA smoothing, restarting at segment boundaries.
#pragma once

#include <armadillo>

namespace norv::door {}  // namespace norv::door
