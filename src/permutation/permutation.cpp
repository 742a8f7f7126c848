#include "permutation/permutation.hpp"

#include <armadillo>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

namespace norv::permutation {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Below this pooled size every partial sum of mid-ranks is a multiple of 0.5
// under 2^52, so a group's rank sum is exact whatever order it is taken in.
constexpr int64_t kExactRankSize = int64_t(1) << 25;

// Mid-ranks (1-based, ties sharing the mean of their positions) of the
// `count` values at values[unit * stride], for the listed units.
void mid_ranks(const double* values, int64_t stride, const std::vector<int64_t>& units,
               double* ranks) {
  std::vector<int64_t> order(units);
  std::sort(order.begin(), order.end(),
            [&](int64_t a, int64_t b) { return values[a * stride] < values[b * stride]; });
  const size_t n = order.size();
  for (size_t k = 0; k < n;) {
    size_t e = k;
    while (e + 1 < n && values[order[e + 1] * stride] == values[order[k] * stride]) ++e;
    const double rank = static_cast<double>(k + e) * 0.5 + 1.0;
    for (size_t q = k; q <= e; ++q) ranks[order[q] * stride] = rank;
    k = e + 1;
  }
}

// Welch t from the groups' means and variances, as the two-group comparison
// forms it (s = sqrt(var); NaN unless both groups have two units, finite
// SDs and a positive standard error).
double welch_t(int32_t n1, int32_t n2, double m1, double m2, double s1, double s2) {
  if (n1 < 2 || n2 < 2 || !std::isfinite(s1) || !std::isfinite(s2)) return kNaN;
  const double a1 = s1 * s1 / n1, a2 = s2 * s2 / n2;
  const double se = std::sqrt(a1 + a2);
  return se > 0.0 ? (m1 - m2) / se : kNaN;
}

double rank_sum_u(int32_t n1, double rank_sum) { return rank_sum - (n1 + 1.0) * n1 * 0.5; }

// Mean and SD of a gathered group through Armadillo itself: the path for
// groups whose plain sums overflow, where Armadillo switches to its running
// formulas.
std::pair<double, double> armadillo_mean_sd(std::vector<double>& values) {
  const arma::vec column(values.data(), values.size(), false, true);
  const double mean = arma::mean(column);
  const double sd = values.size() > 1 ? arma::stddev(column, 0) : kNaN;
  return {mean, sd};
}

}  // namespace

struct Study::Scratch {
  std::vector<double> even1, odd1, even2, odd2, mean1, mean2, sq1, lin1, sq2, lin2, rank1;
  std::vector<double> x, y;
  explicit Scratch(int64_t dims)
      : even1(dims), odd1(dims), even2(dims), odd2(dims), mean1(dims), mean2(dims), sq1(dims),
        lin1(dims), sq2(dims), lin2(dims), rank1(dims) {}
};

Study::Study(const double* values, int64_t n_units, int64_t n_dims, int64_t n1, NanMode nan_mode)
    : n_units_(n_units), n_dims_(n_dims), n1_(n1), nan_mode_(nan_mode) {
  if (n_units < 0 || n_dims < 0 || n1 < 0 || n1 > n_units)
    throw std::invalid_argument("group 1 must have between 0 and " + std::to_string(n_units) +
                                " units, got " + std::to_string(n1));
  if (n_units >= kExactRankSize)
    throw std::invalid_argument("the pooled sample must have fewer than 2^25 units, got " +
                                std::to_string(n_units));
  const size_t size = static_cast<size_t>(n_units) * static_cast<size_t>(n_dims);
  values_.assign(values, values + size);
  ranks_.assign(size, 0.0);
  valid_n1_.assign(n_dims, 0);
  valid_n_.assign(n_dims, 0);
  std::vector<int64_t> units;
  for (int64_t d = 0; d < n_dims; ++d) {
    units.clear();
    for (int64_t i = 0; i < n_units; ++i)
      if (!std::isnan(values_[i * n_dims + d])) {
        units.push_back(i);
        if (i < n1) ++valid_n1_[d];
      }
    valid_n_[d] = static_cast<int64_t>(units.size());
    (valid_n_[d] == n_units ? dense_dims_ : nan_dims_).push_back(d);
    mid_ranks(values_.data() + d, n_dims, units, ranks_.data() + d);
  }
}

// All dimensions of one relabelling at once, unit by unit: the same sums as
// Armadillo's mean and variance of each gathered column (two interleaved
// accumulators for the sum, then the two-pass variance), in the same order
// per dimension, so the results are identical, and the loops over dimensions
// vectorise.
void Study::dense_statistics(const int64_t* order, double* t, double* U, Scratch& s) const {
  const int64_t D = n_dims_, n1 = n1_, n2 = n_units_ - n1_;
  const double* v = values_.data();
  auto row = [&](int64_t position) { return v + order[position] * D; };

  auto sums = [&](int64_t begin, int64_t n, double* even, double* odd, double* mean) {
    std::fill(even, even + D, 0.0);
    std::fill(odd, odd + D, 0.0);
    int64_t j = 1;
    for (; j < n; j += 2) {
      const double* a = row(begin + j - 1);
      const double* b = row(begin + j);
      for (int64_t d = 0; d < D; ++d) even[d] += a[d], odd[d] += b[d];
    }
    if (j - 1 < n) {
      const double* a = row(begin + j - 1);
      for (int64_t d = 0; d < D; ++d) even[d] += a[d];
    }
    const double count = static_cast<double>(n);
    for (int64_t d = 0; d < D; ++d) mean[d] = (even[d] + odd[d]) / count;
  };
  auto variances = [&](int64_t begin, int64_t n, const double* mean, double* sq, double* lin) {
    std::fill(sq, sq + D, 0.0);
    std::fill(lin, lin + D, 0.0);
    int64_t i = 0, j = 1;
    for (; j < n; i += 2, j += 2) {
      const double* a = row(begin + i);
      const double* b = row(begin + j);
      for (int64_t d = 0; d < D; ++d) {
        const double ti = mean[d] - a[d];
        const double tj = mean[d] - b[d];
        sq[d] += ti * ti + tj * tj;
        lin[d] += ti + tj;
      }
    }
    if (i < n) {
      const double* a = row(begin + i);
      for (int64_t d = 0; d < D; ++d) {
        const double ti = mean[d] - a[d];
        sq[d] += ti * ti;
        lin[d] += ti;
      }
    }
    const double count = static_cast<double>(n), norm = static_cast<double>(n - 1);
    for (int64_t d = 0; d < D; ++d) sq[d] = (sq[d] - lin[d] * lin[d] / count) / norm;  // variance
  };

  const bool parametric = n1 > 1 && n2 > 1;
  sums(0, n1, s.even1.data(), s.odd1.data(), s.mean1.data());
  sums(n1, n2, s.even2.data(), s.odd2.data(), s.mean2.data());
  if (parametric) {
    variances(0, n1, s.mean1.data(), s.sq1.data(), s.lin1.data());
    variances(n1, n2, s.mean2.data(), s.sq2.data(), s.lin2.data());
  }
  double* rank1 = s.rank1.data();
  std::fill(rank1, rank1 + D, 0.0);
  const double* r = ranks_.data();
  for (int64_t p = 0; p < n1; ++p) {
    const double* a = r + order[p] * D;
    for (int64_t d = 0; d < D; ++d) rank1[d] += a[d];
  }

  const int32_t c1 = static_cast<int32_t>(n1), c2 = static_cast<int32_t>(n2);
  for (int64_t d : dense_dims_) {
    U[d] = rank_sum_u(c1, rank1[d]);
    if (!parametric) {
      t[d] = kNaN;
      continue;
    }
    double m1 = s.mean1[d], m2 = s.mean2[d];
    double s1 = std::sqrt(s.sq1[d]), s2 = std::sqrt(s.sq2[d]);
    if (!std::isfinite(m1) || !std::isfinite(s1)) {
      s.x.resize(n1);
      for (int64_t p = 0; p < n1; ++p) s.x[p] = v[order[p] * D + d];
      std::tie(m1, s1) = armadillo_mean_sd(s.x);
    }
    if (!std::isfinite(m2) || !std::isfinite(s2)) {
      s.x.resize(n2);
      for (int64_t p = 0; p < n2; ++p) s.x[p] = v[order[n1 + p] * D + d];
      std::tie(m2, s2) = armadillo_mean_sd(s.x);
    }
    t[d] = welch_t(c1, c2, m1, m2, s1, s2);
  }
}

// One dimension holding NaN: its units in relabelled order without the NaN
// ones, the first as many as group 1 has there forming group 1.
void Study::column_statistics(int64_t dim, const int64_t* order, double* t, double* U,
                              std::vector<double>& x, std::vector<double>& y) const {
  if (nan_mode_ == NanMode::propagate) {
    t[dim] = U[dim] = kNaN;
    return;
  }
  const int64_t D = n_dims_, n1 = valid_n1_[dim], n2 = valid_n_[dim] - n1;
  x.clear();
  y.clear();
  double rank_sum = 0.0;
  for (int64_t p = 0; p < n_units_; ++p) {
    const double value = values_[order[p] * D + dim];
    if (std::isnan(value)) continue;
    if (static_cast<int64_t>(x.size()) < n1) {
      x.push_back(value);
      rank_sum += ranks_[order[p] * D + dim];
    } else {
      y.push_back(value);
    }
  }
  if (n1 == 0 || n2 == 0) {
    t[dim] = U[dim] = kNaN;
    return;
  }
  const auto [m1, s1] = armadillo_mean_sd(x);
  const auto [m2, s2] = armadillo_mean_sd(y);
  const int32_t c1 = static_cast<int32_t>(n1), c2 = static_cast<int32_t>(n2);
  t[dim] = welch_t(c1, c2, m1, m2, s1, s2);
  U[dim] = rank_sum_u(c1, rank_sum);
}

void Study::statistics(const int64_t* orders, int64_t n_orders, double* t, double* U) const {
  const int64_t N = n_units_, D = n_dims_;
  for (int64_t k = 0; k < n_orders * N; ++k)
    if (orders[k] < 0 || orders[k] >= N)
      throw std::out_of_range("relabelling " + std::to_string(k / N) + " holds the index " +
                              std::to_string(orders[k]) + ", outside 0 … " +
                              std::to_string(N - 1));
  Scratch scratch(D);
  std::vector<double> y;
  const bool empty_group = n1_ == 0 || n1_ == N;
  for (int64_t k = 0; k < n_orders; ++k) {
    const int64_t* order = orders + k * N;
    double* tk = t + k * D;
    double* uk = U + k * D;
    if (empty_group) {
      std::fill(tk, tk + D, kNaN);
      std::fill(uk, uk + D, kNaN);
      continue;
    }
    if (!dense_dims_.empty()) dense_statistics(order, tk, uk, scratch);
    for (int64_t d : nan_dims_) column_statistics(d, order, tk, uk, scratch.x, y);
  }
}

void Study::observed(double* t, double* U) const {
  std::vector<int64_t> identity(static_cast<size_t>(n_units_));
  std::iota(identity.begin(), identity.end(), int64_t(0));
  statistics(identity.data(), 1, t, U);
}

}  // namespace norv::permutation
