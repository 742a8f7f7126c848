#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "modeling/modeling.hpp"

namespace norv::modeling {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Linear interpolation between neighbouring order statistics.
double interpolate(double lower, double upper, double g) { return (1.0 - g) * lower + g * upper; }
}  // namespace

arma::mat center_points(const arma::mat& values) {
  const arma::mat means = arma::mean(values, 0);
  return values.each_row() - means;
}

namespace {

// Armadillo's mean of every dimension, for units held as columns: even and
// odd units summed into two accumulators (Armadillo's order along a
// column), vectorised across dimensions; a non-finite result falls back to
// Armadillo's running mean, as its own mean does.
std::vector<double> dimension_means(const arma::mat& units_t) {
  const arma::uword n_dims = units_t.n_rows, n_units = units_t.n_cols;
  std::vector<double> even(n_dims, 0.0), odd(n_dims, 0.0);
  double* e = even.data();
  double* o = odd.data();
  arma::uword k = 1;
  for (; k < n_units; k += 2) {
    const double* a = units_t.colptr(k - 1);
    const double* b = units_t.colptr(k);
    for (arma::uword j = 0; j < n_dims; ++j) {
      e[j] += a[j];
      o[j] += b[j];
    }
  }
  if (k - 1 < n_units) {
    const double* a = units_t.colptr(n_units - 1);
    for (arma::uword j = 0; j < n_dims; ++j) e[j] += a[j];
  }
  const double count = static_cast<double>(n_units);
  for (arma::uword j = 0; j < n_dims; ++j) {
    e[j] = (e[j] + o[j]) / count;
    if (!std::isfinite(e[j])) {
      double r = 0.0;
      for (arma::uword i = 0; i < n_units; ++i)
        r = r + (units_t.at(j, i) - r) / static_cast<double>(i + 1);
      e[j] = r;
    }
  }
  return even;
}

}  // namespace

void center_points_transposed(const arma::mat& units_t, arma::mat& out_t) {
  const arma::uword n_dims = units_t.n_rows, n_units = units_t.n_cols;
  if (n_units == 0) {
    // No units: let the column-wise path raise its size error.
    center_points(arma::mat(0, n_dims));
    return;
  }
  if (n_dims == 0) return;
  const std::vector<double> means = dimension_means(units_t);
  const double* m = means.data();
#if defined(__SSE2__)
  // An output far larger than the caches is written with streaming stores:
  // it skips reading every output line before writing it.
  if (out_t.n_elem * sizeof(double) >= (size_t(32) << 20)) {
    for (arma::uword i = 0; i < n_units; ++i) {
      const double* in = units_t.colptr(i);
      double* out = out_t.colptr(i);
      arma::uword j = 0;
      if (reinterpret_cast<uintptr_t>(out) % 16 != 0) out[0] = in[0] - m[0], j = 1;
      for (; j + 2 <= n_dims; j += 2)
        _mm_stream_pd(out + j, _mm_sub_pd(_mm_loadu_pd(in + j), _mm_loadu_pd(m + j)));
      for (; j < n_dims; ++j) out[j] = in[j] - m[j];
    }
    _mm_sfence();
    return;
  }
#endif
  for (arma::uword i = 0; i < n_units; ++i) {
    const double* in = units_t.colptr(i);
    double* out = out_t.colptr(i);
    for (arma::uword j = 0; j < n_dims; ++j) out[j] = in[j] - m[j];
  }
}

arma::mat mean_ci(const arma::mat& points, double conf_level) {
  const int32_t n_units = static_cast<int32_t>(points.n_rows);
  const int32_t n_dims = static_cast<int32_t>(points.n_cols);
  arma::mat result(n_dims, 3);
  result.fill(kNaN);
  if (n_units == 0) return result;

  const double t = t_quantile(1.0 - (1.0 - conf_level) * 0.5, static_cast<double>(n_units - 1));
  const double root_n = std::sqrt(static_cast<double>(n_units));
  for (int32_t d = 0; d < n_dims; ++d) {
    const arma::vec column = points.col(d);
    const double m = arma::mean(column);
    result(d, 0) = m;
    if (n_units == 1) {
      result(d, 1) = -kInf;
      result(d, 2) = kInf;
      continue;
    }
    const double s = arma::stddev(column, 0);
    const double half = t * (s / root_n);
    result(d, 1) = m - half;
    result(d, 2) = half + m;
  }
  return result;
}

arma::mat mean_ci_transposed(const arma::mat& points_t, double conf_level) {
  const int32_t n_units = static_cast<int32_t>(points_t.n_cols);
  const int32_t n_dims = static_cast<int32_t>(points_t.n_rows);
  arma::mat result(n_dims, 3);
  result.fill(kNaN);
  if (n_units == 0 || n_dims == 0) return result;

  const double t = t_quantile(1.0 - (1.0 - conf_level) * 0.5, static_cast<double>(n_units - 1));
  const double root_n = std::sqrt(static_cast<double>(n_units));
  const std::vector<double> means = dimension_means(points_t);
  if (n_units == 1) {
    for (int32_t d = 0; d < n_dims; ++d) {
      result(d, 0) = means[d];
      result(d, 1) = -kInf;
      result(d, 2) = kInf;
    }
    return result;
  }

  // Armadillo's variance sums: deviations from the mean taken in pairs of
  // consecutive units, squares and plain deviations in two accumulators.
  std::vector<double> squares(n_dims, 0.0), deviations(n_dims, 0.0);
  const double* m = means.data();
  double* sq = squares.data();
  double* dev = deviations.data();
  arma::uword j = 1;
  for (; j < points_t.n_cols; j += 2) {
    const double* a = points_t.colptr(j - 1);
    const double* b = points_t.colptr(j);
    for (int32_t d = 0; d < n_dims; ++d) {
      const double ti = m[d] - a[d], tj = m[d] - b[d];
      sq[d] += ti * ti + tj * tj;
      dev[d] += ti + tj;
    }
  }
  if (j - 1 < points_t.n_cols) {
    const double* a = points_t.colptr(n_units - 1);
    for (int32_t d = 0; d < n_dims; ++d) {
      const double ti = m[d] - a[d];
      sq[d] += ti * ti;
      dev[d] += ti;
    }
  }
  const double n = static_cast<double>(n_units), norm = static_cast<double>(n_units - 1);
  for (int32_t d = 0; d < n_dims; ++d) {
    const double variance = (sq[d] - dev[d] * dev[d] / n) / norm;
    // A non-finite variance takes Armadillo's robust route on the column.
    const double s = std::isfinite(variance) ? std::sqrt(variance)
                                             : arma::stddev(arma::vec(points_t.row(d).t()), 0);
    const double half = t * (s / root_n);
    result(d, 0) = m[d];
    result(d, 1) = m[d] - half;
    result(d, 2) = half + m[d];
  }
  return result;
}

double quantile_type7(const arma::vec& sorted, double p) {
  const int32_t n = static_cast<int32_t>(sorted.n_elem);
  if (n == 0) return kNaN;
  if (n == 1) return sorted(0);
  const double h = (n - 1) * p;
  const int32_t i = static_cast<int32_t>(std::floor(h));
  if (i + 1 >= n) return sorted(n - 1);
  return interpolate(sorted(i), sorted(i + 1), h - i);
}

namespace {

// Both quartiles of a column by selection instead of a full sort. The order
// statistics are the same numbers whichever way they are found, except for
// the arbitrary order of -0 and +0; a zero among them, a NaN, or fewer than
// two values leave the column to the sorting path (false).
bool select_quartiles(const double* column, arma::uword n, std::vector<double>& work,
                      double& q1, double& q3) {
  if (n < 2) return false;
  work.resize(n);
  double* w = work.data();
  bool has_nan = false;
  for (arma::uword k = 0; k < n; ++k) {
    w[k] = column[k];
    has_nan |= std::isnan(column[k]);
  }
  if (has_nan) return false;
  const int32_t count = static_cast<int32_t>(n);
  const double h1 = (count - 1) * 0.25, h3 = (count - 1) * 0.75;
  const int32_t i1 = static_cast<int32_t>(std::floor(h1));
  const int32_t i3 = static_cast<int32_t>(std::floor(h3));  // i1 <= i3, i3 + 1 < n

  std::nth_element(w, w + i1, w + n);
  const double a1 = w[i1];
  const double b1 = *std::min_element(w + i1 + 1, w + n);
  double a3 = a1, b3 = b1;
  if (i3 > i1) {
    std::nth_element(w + i1 + 1, w + i3, w + n);
    a3 = w[i3];
    b3 = *std::min_element(w + i3 + 1, w + n);
  }
  if (a1 == 0.0 || b1 == 0.0 || a3 == 0.0 || b3 == 0.0) return false;
  q1 = interpolate(a1, b1, h1 - i1);
  q3 = interpolate(a3, b3, h3 - i3);
  return true;
}

}  // namespace

arma::mat outlier_ci(const arma::mat& points, double iqr_factor) {
  const int32_t n_dims = static_cast<int32_t>(points.n_cols);
  arma::mat result(n_dims, 2);
  if (points.n_rows == 0) {
    result.fill(kNaN);
    return result;
  }
  std::vector<double> work;
  for (int32_t d = 0; d < n_dims; ++d) {
    double q1, q3;
    if (!select_quartiles(points.colptr(d), points.n_rows, work, q1, q3)) {
      const arma::vec sorted = arma::sort(points.col(d));  // a NaN raises here
      q3 = quantile_type7(sorted, 0.75);
      q1 = quantile_type7(sorted, 0.25);
    }
    const double h = (q3 - q1) * iqr_factor;
    result(d, 0) = -h;
    result(d, 1) = h;
  }
  return result;
}

}  // namespace norv::modeling
