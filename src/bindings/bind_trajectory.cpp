/*
 * Exposes the curve and track routines of norv::trajectory to Python. Arguments arrive as
 * C-ordered float64 arrays; vectors are read in place and matrices copied into Armadillo's
 * column-major layout. Results leave as plain numbers, as dicts assembled by the helpers in the
 * unnamed namespace, or as arrays the routine fills directly. The templates on_curves and
 * on_tracks take the routine as a template argument, so one wrapper body serves several bindings.
 */
#include <nanobind/stl/string.h>

#include <initializer_list>
#include <utility>

#include "bindings/marshal.hpp"
#include "trajectory/trajectory.hpp"

namespace norv::bindings {

namespace traj = norv::trajectory;
using namespace nb::literals;

namespace {

// The dicts the routines return, keys in the record's order.
nb::dict dict_of(std::initializer_list<std::pair<const char*, nb::object>> items) {
  nb::dict d;
  // Python dicts keep insertion order, so the order of `items` is the order callers see; a
  // repeated key would overwrite the earlier value.
  for (const auto& [key, value] : items) d[key] = value;
  return d;
}

// The vectors and the matrix are copied into fresh arrays, so the dict stays valid after `r`, a
// temporary at the call site, is gone. An empty vector becomes an array of length 0.
nb::dict fit_result_dict(const traj::PolyFitResult& r) {
  return dict_of({{"degree", nb::cast(r.degree)}, {"coeffs_x", array_from_vector(r.coeffs_x)},
                  {"coeffs_y", array_from_vector(r.coeffs_y)}, {"basis", nb::cast(r.basis)},
                  {"basis_alpha", array_from_vector(r.basis_alpha)},
                  {"basis_norm2", array_from_vector(r.basis_norm2)},
                  {"cv_error", nb::cast(r.cv_error)}, {"aic", nb::cast(r.aic)},
                  {"t", array_from_vector(r.t)},
                  {"fitted_points", array_from_matrix(r.fitted_points)}});
}

// The eight vectors are written straight into the returned arrays, keyed in
// the record's order.
nb::dict derivatives_dict(const InVector& coeffs_x, const InVector& coeffs_y,
                          const InVector& t_eval) {
  const size_t m = t_eval.shape(0);
  using Column = ResultArray<double, 1>;
  // ResultArray cannot be copied, so each element is constructed in place. If a later allocation
  // throws, the destructors free the earlier buffers.
  Column out[8] = {Column({m}), Column({m}), Column({m}), Column({m}),
                   Column({m}), Column({m}), Column({m}), Column({m})};
  // Matching is by position: out[k] backs the k-th member of CurveDerivatives and is published
  // under keys[k], so all three orders must change together.
  traj::CurveDerivatives views{out[0].view(), out[1].view(), out[2].view(), out[3].view(),
                               out[4].view(), out[5].view(), out[6].view(), out[7].view()};
  traj::fill_curve_derivatives(vector_view(coeffs_x), vector_view(coeffs_y), vector_view(t_eval),
                               views);
  const char* keys[8] = {"t", "vx", "vy", "speed", "ax", "ay", "heading_rate", "curvature"};
  nb::dict d;
  // release() hands the buffer to a capsule and nulls the column's pointer, so it may run just
  // once per column and only after the fill.
  for (size_t k = 0; k < 8; ++k) d[keys[k]] = out[k].release();
  return d;
}

nb::dict pairing_dict(const traj::LagPairing& r) {
  return dict_of({{"mean_distance", nb::cast(r.mean_distance)},
                  {"valid_count", nb::cast(r.valid_count)}});
}

// array_from_vector takes only arma::vec, so lags and valid_counts are converted to double and
// reach Python as float64 arrays.
nb::dict sweep_dict(const traj::LagSweepResult& r) {
  return dict_of({{"best_lag", nb::cast(r.best_lag)},
                  {"min_mean_distance", nb::cast(r.min_mean_distance)},
                  {"lags", array_from_vector(arma::conv_to<arma::vec>::from(r.lags))},
                  {"mean_distances", array_from_vector(r.mean_distances)},
                  {"valid_counts",
                   array_from_vector(arma::conv_to<arma::vec>::from(r.valid_counts))}});
}

// A distance between two curves, each given by its x and y coefficients,
// with the routine's bounds or lag.
template <auto routine, typename... Scalars>
double on_curves(const InVector& ax, const InVector& ay, const InVector& bx, const InVector& by,
                 Scalars... scalars) {
  return routine(vector_view(ax), vector_view(ay), vector_view(bx), vector_view(by), scalars...);
}

// A following routine on two tracks and their times, with a lag (or the
// largest lag to try).
template <auto routine, auto to_dict>
nb::dict on_tracks(const InMatrix& pts_a, const InMatrix& pts_b, const InVector& times_a,
                   const InVector& times_b, int32_t lag) {
  // The copies and views are temporaries that live until the full expression ends, so they outlast
  // both the routine and to_dict.
  return to_dict(routine(matrix_from_array(pts_a), matrix_from_array(pts_b),
                         vector_view(times_a), vector_view(times_b), lag));
}

}  // namespace

// No binding here releases the interpreter lock: the interrupt check installed in module.cpp calls
// PyErr_CheckSignals during the computation and needs it held.
void bind_trajectory(nb::module_ m) {
  // Curves: fitting, evaluation, distances between curves.
  m.def(
      "fit_poly",
      [](const InMatrix& points, const InVector& t, int32_t max_degree, int32_t fixed_degree,
         const std::string& criterion, const std::string& basis) {
        // None arrives as an invalid ndarray with no shape to read, so it is passed on as an empty
        // vector.
        const arma::vec t_values = t.is_valid() ? vector_view(t) : arma::vec();
        return fit_result_dict(traj::fit_poly_loocv2d(matrix_from_array(points), t_values,
                                                      max_degree, fixed_degree, criterion,
                                                      basis));
      },
      "points"_a, "t"_a = nb::none(), "max_degree"_a = 3, "fixed_degree"_a = 0,
      "criterion"_a = "loocv", "basis"_a = "orthogonal",
      "Fit 2D parametric polynomial curve with R-compatible orthogonal or raw basis.");

  m.def(
      "eval_curve",
      [](const InVector& coeffs_x, const InVector& coeffs_y, const InVector& t_eval) {
        // For 5 evaluation times the array is (5, 2) and points_t is 2 × 5, column i being output
        // row i. The memory starts uninitialised, so the routine must write every entry.
        return result_in_place({t_eval.shape(0), size_t(2)}, [&](arma::mat& points_t) {
          traj::fill_curve_points(vector_view(coeffs_x), vector_view(coeffs_y),
                                  vector_view(t_eval), points_t);
        });
      },
      "coeffs_x"_a, "coeffs_y"_a, "t_eval"_a);

  m.def("eval_derivatives", &derivatives_dict, "coeffs_x"_a, "coeffs_y"_a, "t_eval"_a);

  // The scalar types are spelled out because taking the template's address leaves nothing to
  // deduce them from.
  m.def("integrated_distance", &on_curves<&traj::integrated_distance, double, double>,
        "coeffs_ax"_a, "coeffs_ay"_a, "coeffs_bx"_a, "coeffs_by"_a, "t_start"_a = 0.0,
        "t_end"_a = 1.0);

  m.def("lagged_distance", &on_curves<&traj::lagged_distance, double>, "coeffs_fol_x"_a,
        "coeffs_fol_y"_a, "coeffs_ldr_x"_a, "coeffs_ldr_y"_a, "lag"_a = 0.0);

  // Following: one track's turns against another's.
  m.def("signed_turn_lag", &on_tracks<&traj::lagged_pair_distance, &pairing_dict>, "pts_a"_a,
        "pts_b"_a, "times_a"_a, "times_b"_a, "delta"_a);

  // max_lag lands in on_tracks' int32_t `lag` parameter, whereas lagged_distance takes its lag as
  // a double.
  m.def("sweep_signed_turn_lags", &on_tracks<&traj::sweep_signed_turn_lags, &sweep_dict>,
        "pts_a"_a, "pts_b"_a, "times_a"_a, "times_b"_a, "max_lag"_a = 15);

  m.def(
      "dist_dist_correlation",
      [](const InMatrix& X, const InMatrix& Y) {
        return traj::dist_dist_correlation(matrix_from_array(X), matrix_from_array(Y));
      },
      "X"_a, "Y"_a);
}

}  // namespace norv::bindings
