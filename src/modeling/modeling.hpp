// Group statistics: distribution functions, centring and group intervals,
// and the two-group comparison.
#pragma once

#include <armadillo>

namespace norv::modeling {}  // namespace norv::modeling
