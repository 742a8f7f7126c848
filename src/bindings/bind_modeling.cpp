/*
 * Exposes the modeling routines that work on groups of unit points: centering, two kinds of
 * interval and a two-group comparison. Centering and the intervals hand their routine the points
 * transposed, one unit per column, while group_stats converts both groups with matrix_from_array.
 * Centering returns an array through by_rows, the intervals through array_from_matrix, and the
 * comparison returns a result object whose class is registered here too.
 */
#include "bindings/marshal.hpp"
#include "bindings/results.hpp"
#include "modeling/modeling.hpp"

namespace norv::bindings {

namespace mdl = norv::modeling;
using namespace nb::literals;

namespace {

// An interval for each dimension of a group of points, one row per unit.
template <arma::mat (*interval)(const arma::mat& points_t, double parameter)>
OutMatrix intervals(const InMatrix& points, double parameter) {
  // The routine is a template argument, so one wrapper serves both intervals; `parameter` is the
  // confidence level for one and the IQR multiplier for the other. A routine bound this way must
  // expect units in columns and dimensions in rows.
  return array_from_matrix(interval(transposed_view(points), parameter));
}

}  // namespace

void bind_modeling(nb::module_ m) {
  m.def(
      "center_points",
      [](const InMatrix& values) { return by_rows(values, mdl::center_points_transposed); },
      "values"_a, "Subtract column means (center each column to zero).");

  m.def("mean_ci", &intervals<&mdl::mean_ci_transposed>, "points"_a, "conf_level"_a = 0.95,
        "t-based confidence interval for the mean of a group of VELM unit points.\n"
        "\n"
        "For each dimension computes: mean \u00b1 t(\u03b1/2, n-1) \u00d7 (SD / sqrt(n))\n"
        "where \u03b1 = 1 - conf_level.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "points     : ndarray (n_units \u00d7 n_dims)  \u2014 one row per unit in the group\n"
        "conf_level : float  confidence level, e.g. 0.95 (default)\n"
        "\n"
        "Returns (n_dims \u00d7 3) array: columns are [mean, ci_lower, ci_upper].\n"
        "When n_units == 1 the CI bounds are \u00b1inf.");

  // By the formula in the text, a dimension with values 1, 2, 3, 4, 5 has quartiles 2 and 4, so an
  // IQR of 2 and bounds of -3 and +3 at the default factor. The bounds are offsets around zero,
  // not around the median, so they suit points already centered.
  m.def("outlier_ci", &intervals<&mdl::outlier_ci_transposed>, "points"_a, "iqr_factor"_a = 1.5,
        "Outlier interval based on IQR (Tukey fence) for a group of VELM unit points.\n"
        "\n"
        "For each dimension d:\n"
        "  lower[d] = -iqr_factor * IQR(points[:, d])\n"
        "  upper[d] = +iqr_factor * IQR(points[:, d])\n"
        "\n"
        "Symmetric around 0, matching rVELM's formula:\n"
        "  oi = IQR(each dim) * iqr_factor\n"
        "  result = matrix([[\u2212oi], [+oi]])\n"
        "\n"
        "IQR uses type-7 / Hyndman-Fan #7 quantile (R default,\n"
        "identical to numpy's percentile(method='linear')).\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "points     : ndarray (n_units \u00d7 n_dims)  \u2014 one row per unit\n"
        "iqr_factor : float  multiplier applied to IQR (default 1.5)\n"
        "\n"
        "Returns (n_dims \u00d7 2) array: columns are [lower, upper].\n"
        "All entries are NaN when n_units == 0.");

  // Registration runs while the module is set up, so the class exists before any group_stats call
  // has a result to convert. The sign of effect_r follows from its formula: with two units per
  // group, U = 4 (group 1 higher in every pair) gives 1 - 8/4 = -1, and U = 0 gives +1.
  bind_result_class<mdl::GroupStats>(
      m,
      "Two-group comparison statistics returned by group_stats().\n"
      "\n"
      "Attributes\n"
      "----------\n"
      "n1, n2       : int  \u2014 sample sizes\n"
      "Parametric (Welch t-test):\n"
      "  t          : ndarray (n_dims,)  \u2014 t-statistics\n"
      "  df         : ndarray (n_dims,)  \u2014 Welch\u2013Satterthwaite degrees of freedom\n"
      "  pvalue_t   : ndarray (n_dims,)  \u2014 two-tailed p-values\n"
      "  cohens_d   : ndarray (n_dims,)  \u2014 Cohen's d (pooled SD)\n"
      "  means      : ndarray (2 \u00d7 n_dims)  \u2014 row 0 = group1, row 1 = group2\n"
      "  sds        : ndarray (2 \u00d7 n_dims)  \u2014 sample standard deviations\n"
      "Non-parametric (Wilcoxon rank-sum):\n"
      "  U          : ndarray (n_dims,)  \u2014 U for group 1 (= R's W statistic)\n"
      "  pvalue_u   : ndarray (n_dims,)  \u2014 two-tailed p-values (normal approx)\n"
      "  effect_r   : ndarray (n_dims,)  \u2014 rank-biserial: 1 \u2212 2\u00b7U / (n1\u00b7n2)\n"
      "  medians    : ndarray (2 \u00d7 n_dims)  \u2014 row 0 = group1, row 1 = group2");

  m.def(
      "group_stats",
      [](const InMatrix& g1, const InMatrix& g2) {
        // Argument order carries meaning: g1 becomes row 0 of the paired tables and the group U
        // refers to. The routine takes the groups as converted by matrix_from_array, so switching
        // to transposed_view would exchange units and dimensions.
        return to_python(mdl::group_stats(matrix_from_array(g1), matrix_from_array(g2)));
      },
      "g1"_a, "g2"_a,
      "Per-dimension two-group comparison statistics.\n"
      "\n"
      "Computes Welch t-test (t, df, p-value, Cohen's d, means, SDs) and\n"
      "Wilcoxon rank-sum test (U, p-value, rank-biserial effect, medians)\n"
      "for each dimension independently.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "g1 : ndarray (n1 \u00d7 n_dims)  \u2014 unit points for group 1\n"
      "g2 : ndarray (n2 \u00d7 n_dims)  \u2014 unit points for group 2\n"
      "\n"
      "Returns GroupStatsResult.\n"
      "\n"
      "Notes\n"
      "-----\n"
      "Parametric entries are NaN when n < 2 for either group.\n"
      "Wilcoxon p-values use the normal approximation (tie + continuity\n"
      "correction), matching R's wilcox.test(..., exact=FALSE, correct=TRUE).\n"
      "Equivalent to rVELM-api's group.stats().");
}

}  // namespace norv::bindings
