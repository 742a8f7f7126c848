#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "modeling/modeling.hpp"

namespace norv::modeling {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

arma::mat center_points(const arma::mat& values) {
  const arma::mat means = arma::mean(values, 0);
  return values.each_row() - means;
}

void center_points_transposed(const arma::mat& units_t, arma::mat& out_t) {
  const arma::uword n_dims = units_t.n_rows, n_units = units_t.n_cols;
  if (n_units == 0) {
    // No units: let the column-wise path raise its size error.
    center_points(arma::mat(0, n_dims));
    return;
  }
  if (n_dims == 0) return;

  // Column sums in the order of Armadillo's mean of a column: even rows
  // into one accumulator, odd rows into another, added at the end.
  std::vector<double> even(n_dims, 0.0), odd(n_dims, 0.0);
  arma::uword k = 1;
  for (; k < n_units; k += 2) {
    const double* a = units_t.colptr(k - 1);
    const double* b = units_t.colptr(k);
    for (arma::uword j = 0; j < n_dims; ++j) {
      even[j] += a[j];
      odd[j] += b[j];
    }
  }
  if (k - 1 < n_units) {
    const double* a = units_t.colptr(n_units - 1);
    for (arma::uword j = 0; j < n_dims; ++j) even[j] += a[j];
  }
  std::vector<double> means(n_dims);
  const double count = static_cast<double>(n_units);
  for (arma::uword j = 0; j < n_dims; ++j) {
    means[j] = (even[j] + odd[j]) / count;
    if (!std::isfinite(means[j])) {
      // Armadillo's fallback for a non-finite sum: a running mean.
      double r = 0.0;
      for (arma::uword i = 0; i < n_units; ++i)
        r = r + (units_t.at(j, i) - r) / static_cast<double>(i + 1);
      means[j] = r;
    }
  }

  for (arma::uword i = 0; i < n_units; ++i) {
    const double* in = units_t.colptr(i);
    double* out = out_t.colptr(i);
    for (arma::uword j = 0; j < n_dims; ++j) out[j] = in[j] - means[j];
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

double quantile_type7(const arma::vec& sorted, double p) {
  const int32_t n = static_cast<int32_t>(sorted.n_elem);
  if (n == 0) return kNaN;
  if (n == 1) return sorted(0);
  const double h = (n - 1) * p;
  const int32_t i = static_cast<int32_t>(std::floor(h));
  if (i + 1 >= n) return sorted(n - 1);
  const double g = h - i;
  return (1.0 - g) * sorted(i) + g * sorted(i + 1);
}

arma::mat outlier_ci(const arma::mat& points, double iqr_factor) {
  const int32_t n_dims = static_cast<int32_t>(points.n_cols);
  arma::mat result(n_dims, 2);
  if (points.n_rows == 0) {
    result.fill(kNaN);
    return result;
  }
  for (int32_t d = 0; d < n_dims; ++d) {
    const arma::vec sorted = arma::sort(points.col(d));
    const double q3 = quantile_type7(sorted, 0.75);
    const double q1 = quantile_type7(sorted, 0.25);
    const double h = (q3 - q1) * iqr_factor;
    result(d, 0) = -h;
    result(d, 1) = h;
  }
  return result;
}

}  // namespace norv::modeling
