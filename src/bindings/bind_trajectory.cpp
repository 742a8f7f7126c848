#include "bindings/marshal.hpp"
#include "bindings/submodules.hpp"

namespace norv::bindings {

// Functions 16 to 20: fit_poly, eval_curve, eval_derivatives,
// integrated_distance, lagged_distance.
static void bind_curves(nb::module_& m) { (void)m; }

// Functions 21 to 23: signed_turn_lag, sweep_signed_turn_lags,
// dist_dist_correlation.
static void bind_following(nb::module_& m) { (void)m; }

void bind_trajectory(nb::module_& m) {
  bind_curves(m);
  bind_following(m);
}

}  // namespace norv::bindings
