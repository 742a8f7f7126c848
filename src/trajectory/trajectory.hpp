// 2-D parametric polynomial curves: bases, fitting, evaluation, distances,
// and the following analysis of timed point tracks.
#pragma once

#include <armadillo>

#include <cstdint>
#include <string>

namespace norv::trajectory {

// ---- Curves: polynomial bases, fitting, evaluation and distances ----

// ---- Following: signed turn lags and distance-distance correlation ----

}  // namespace norv::trajectory
