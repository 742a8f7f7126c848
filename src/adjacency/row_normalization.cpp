#include <cmath>
#include <limits>
#include <stdexcept>

#include "adjacency/adjacency.hpp"
#include "adjacency/detail.hpp"

namespace norv::adjacency {

namespace {

constexpr double largest_double = std::numeric_limits<double>::max();

bool usable(double length) { return length <= largest_double; }  // finite (NaN fails too)

void require_same_shape(const arma::mat& m_t, const arma::mat& out_t, const char* what) {
  if (out_t.n_rows != m_t.n_rows || out_t.n_cols != m_t.n_cols)
    throw std::logic_error(std::string(what) + ": output has the wrong shape");
}

}  // namespace

double detail::row_length(const double* x, arma::uword n) {
  // Four partial sums: the order of summation is free, and independent
  // accumulators let the loop run at memory speed.
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  arma::uword k = 0;
  for (; k + 4 <= n; k += 4) {
    s0 += x[k] * x[k];
    s1 += x[k + 1] * x[k + 1];
    s2 += x[k + 2] * x[k + 2];
    s3 += x[k + 3] * x[k + 3];
  }
  for (; k < n; ++k) s0 += x[k] * x[k];
  const double squares = (s0 + s1) + (s2 + s3);
  // A sum of squares among the subnormals has lost significant bits (rows
  // near 1e-160 would come out a few parts in 10^4 off), so it is recomputed
  // like one that underflowed to zero.
  if (squares >= std::numeric_limits<double>::min() && squares <= largest_double)
    return std::sqrt(squares);

  // The plain sum under- or overflowed (or met NaN or infinity): scale by
  // the largest magnitude.
  double largest = 0.0;
  for (arma::uword i = 0; i < n; ++i) {
    const double magnitude = std::abs(x[i]);
    if (std::isnan(magnitude)) return std::numeric_limits<double>::quiet_NaN();
    if (magnitude > largest) largest = magnitude;
  }
  if (largest == 0.0) return 0.0;
  double scaled = 0.0;
  for (arma::uword i = 0; i < n; ++i) {
    const double ratio = x[i] / largest;  // inf / inf is NaN: an infinite row has no length
    scaled += ratio * ratio;
  }
  return std::sqrt(scaled) * largest;
}

void normalize_networks(const arma::mat& m_t, arma::mat& out_t) {
  require_same_shape(m_t, out_t, "normalize_networks");
  const arma::uword width = m_t.n_rows;
  if (width == 0) return;
  for (arma::uword row = 0; row < m_t.n_cols; ++row) {
    const double* x = m_t.colptr(row);
    double* z = out_t.colptr(row);
    const double length = detail::row_length(x, width);
    if (length > 0.0 && usable(length)) {
      for (arma::uword j = 0; j < width; ++j) z[j] = x[j] / length;
    } else {
      for (arma::uword j = 0; j < width; ++j) z[j] = 0.0;
    }
  }
}

void scale_networks(const arma::mat& m_t, arma::mat& out_t) {
  require_same_shape(m_t, out_t, "scale_networks");
  const arma::uword width = m_t.n_rows;
  double largest = 0.0;
  if (width != 0)
    for (arma::uword row = 0; row < m_t.n_cols; ++row) {
      const double length = detail::row_length(m_t.colptr(row), width);
      if (usable(length) && length > largest) largest = length;
    }
  const double* x = m_t.memptr();
  double* z = out_t.memptr();
  const arma::uword n = m_t.n_elem;
  if (largest > 0.0) {
    for (arma::uword k = 0; k < n; ++k) z[k] = x[k] / largest;
  } else {
    for (arma::uword k = 0; k < n; ++k) z[k] = x[k];
  }
}

}  // namespace norv::adjacency
