#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "trajectory/trajectory.hpp"
#include "trajectory/detail.hpp"
#include "common/interrupt.hpp"

namespace norv::trajectory {

namespace {

constexpr arma::uword max_rows = static_cast<arma::uword>(std::numeric_limits<int32_t>::max());

// Largest max_lag whose 2 * max_lag + 1 lags still fit in 32 bits.
constexpr int32_t largest_max_lag = (std::numeric_limits<int32_t>::max() - 1) / 2;

// Reading entry j of a time vector for row j must stay inside it.
void check_track(const arma::mat& pts, const arma::vec& times, const char* pts_name,
                 const char* times_name) {
  if (pts.n_rows > max_rows)
    throw std::length_error(std::string(pts_name) + " has " + std::to_string(pts.n_rows) +
                            " rows; at most " + std::to_string(max_rows) + " are supported");
  if (times.n_elem < pts.n_rows)
    throw std::invalid_argument(std::string(times_name) + " has " +
                                std::to_string(times.n_elem) + " entries but " + pts_name +
                                " has " + std::to_string(pts.n_rows) + " rows");
}

// B's partner lookup. Scanning times_b from the start for a target t stops
// at the first entry that is not <= t, so the scan's count is the number of
// leading running maxima that are <= t. The running maxima are
// nondecreasing, which turns the scan into a search; a NaN time stops every
// scan, so the maxima end before the first NaN.
class PartnerTimes {
 public:
  PartnerTimes(const arma::vec& times_b, arma::uword n_b) {
    ceiling_.reserve(n_b);
    const double* t = times_b.memptr();
    double running = -std::numeric_limits<double>::infinity();
    for (arma::uword k = 0; k < n_b; ++k) {
      if (std::isnan(t[k])) break;
      if (t[k] > running) running = t[k];
      ceiling_.push_back(running);
    }
  }

  // How many leading entries of times_b are <= target. `hint` is the
  // previous answer: consecutive targets usually land a few entries away,
  // so a short walk from it comes first, then doubling steps and bisection
  // (no more than a few dozen comparisons whatever the order of A's times).
  size_t count_at_or_before(double target, size_t hint) const {
    if (std::isnan(target)) return 0;
    constexpr size_t walk = 8;
    const double* p = ceiling_.data();
    const size_t n = ceiling_.size();
    size_t lo, hi;  // the answer lies in [lo, hi]: p[< lo] <= target, p[hi] > target or hi = n
    if (hint < n && p[hint] <= target) {
      size_t c = hint + 1;
      const size_t stop = std::min(n, c + walk);
      while (c < stop && p[c] <= target) ++c;
      if (c < stop || c == n) return c;
      lo = c;
      size_t step = 1;
      hi = std::min(n, lo + step);
      while (hi < n && p[hi] <= target) {
        lo = hi + 1;
        step <<= 1;
        hi = std::min(n, lo + step);
      }
    } else {
      size_t c = hint;
      const size_t stop = c >= walk ? c - walk : 0;
      while (c > stop && p[c - 1] > target) --c;
      if (c > stop || c == 0) return c;
      hi = c;
      size_t step = 1;
      lo = hi >= step ? hi - step : 0;
      while (lo > 0 && p[lo - 1] > target) {
        hi = lo - 1;
        step <<= 1;
        lo = hi >= step ? hi - step : 0;
      }
    }
    return static_cast<size_t>(std::upper_bound(p + lo, p + hi, target) - p);
  }

 private:
  std::vector<double> ceiling_;
};

LagPairing pair_at_lag(const arma::mat& pts_a, const arma::mat& pts_b, const arma::vec& times_a,
                       const PartnerTimes& partners, int32_t lag,
                       std::vector<uint32_t>& partner_counts) {
  LagPairing out;
  if (pts_a.n_rows == 0 || pts_b.n_rows == 0) return out;
  const double shift = static_cast<double>(lag);
  const double* ta = times_a.memptr();
  const int32_t n_a = static_cast<int32_t>(pts_a.n_rows);

  // All partners first, then the distances: the searches' branches then do
  // not hold up the square roots. Points sharing a time share a partner.
  partner_counts.resize(pts_a.n_rows);
  size_t hint = 0;
  double previous_target = std::numeric_limits<double>::quiet_NaN();
  for (int32_t j = 0; j < n_a; ++j) {
    const double target = ta[j] - shift;
    if (!(target == previous_target)) {
      hint = partners.count_at_or_before(target, hint);
      previous_target = target;
    }
    partner_counts[j] = static_cast<uint32_t>(hint);
  }

  int32_t count = 0;
  double sum = 0.0;
  for (int32_t j = 0; j < n_a; ++j) {
    const uint32_t c = partner_counts[j];
    if (c == 0) continue;
    const arma::uword m = c - 1;
    // Checked access: a track without a y column fails here, once a pair exists.
    const double dx = pts_a(j, 0) - pts_b(m, 0);
    const double dy = pts_a(j, 1) - pts_b(m, 1);
    count = count + 1;
    sum = detail::planar_distance(dx, dy) + sum;
  }
  if (count > 0) {
    out.valid_count = count;
    out.mean_distance = sum / static_cast<double>(count);
  }
  return out;
}

}  // namespace

LagPairing lagged_pair_distance(const arma::mat& pts_a, const arma::mat& pts_b,
                                const arma::vec& times_a, const arma::vec& times_b,
                                int32_t lag) {
  check_track(pts_a, times_a, "pts_a", "times_a");
  check_track(pts_b, times_b, "pts_b", "times_b");
  const PartnerTimes partners(times_b, pts_b.n_rows);
  std::vector<uint32_t> partner_counts;
  return pair_at_lag(pts_a, pts_b, times_a, partners, lag, partner_counts);
}

LagSweepResult sweep_signed_turn_lags(const arma::mat& pts_a, const arma::mat& pts_b,
                                      const arma::vec& times_a, const arma::vec& times_b,
                                      int32_t max_lag) {
  check_track(pts_a, times_a, "pts_a", "times_a");
  check_track(pts_b, times_b, "pts_b", "times_b");
  if (max_lag > largest_max_lag)
    throw std::invalid_argument("max_lag is " + std::to_string(max_lag) + " but at most " +
                                std::to_string(largest_max_lag) +
                                " is supported (2*max_lag + 1 lags must fit in 32 bits)");
  const int32_t m = max_lag > 0 ? max_lag : 1;
  const arma::uword n_lags = 2 * static_cast<arma::uword>(m) + 1;

  LagSweepResult out;
  out.lags.set_size(n_lags);
  out.mean_distances.set_size(n_lags);
  out.valid_counts.set_size(n_lags);
  const PartnerTimes partners(times_b, pts_b.n_rows);
  std::vector<uint32_t> partner_counts;
  double best = std::numeric_limits<double>::infinity();
  WorkMeter meter;
  for (arma::uword i = 0; i < n_lags; ++i) {
    meter.add(pts_a.n_rows + 1);
    const int32_t lag = static_cast<int32_t>(i) - m;
    const LagPairing at = pair_at_lag(pts_a, pts_b, times_a, partners, lag, partner_counts);
    out.lags[i] = lag;
    out.mean_distances[i] = at.mean_distance;
    out.valid_counts[i] = at.valid_count;
    if (at.valid_count > 0 && at.mean_distance < best) {
      best = at.mean_distance;
      out.best_lag = lag;
    }
  }
  out.min_mean_distance = std::isinf(best) ? 0.0 : best;
  return out;
}

}  // namespace norv::trajectory
