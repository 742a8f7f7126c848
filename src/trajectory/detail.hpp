// The trajectory subsystem's own pieces, shared between its source files
// (and open to its unit tests): polynomial bases and the design of a fit,
// evaluation of one polynomial, the quadrature rule and the planar distance.
#pragma once

#include <armadillo>

#include <cmath>
#include <cstdint>
#include <string>

namespace norv::trajectory::detail {

// ---- Polynomial bases

// The design of a fit of degree k. X is n × (k + 1) with the intercept in
// column 0; T is the upper-triangular (k + 1) × (k + 1) matrix for which T·b
// is the power coefficient vector of the curve with basis coefficients b.
// alpha (k values) and norm2 (k + 2 values) describe the orthogonal basis
// and are empty for the raw one.
struct DesignMatrix {
  arma::mat X;
  arma::vec alpha;
  arma::vec norm2;
  arma::mat T;
};

// basis is "orthogonal" or "raw"; anything else is std::invalid_argument.
DesignMatrix design_matrix(const arma::vec& t, int32_t k, const std::string& basis);

// The n × k orthogonal basis at the fitting t (the constant column is not
// part of it); fills alpha and norm2. Throws std::invalid_argument when k is
// not below the number of distinct t or the centred powers are numerically
// rank deficient, std::logic_error for NaN in t. k <= 0 gives n × 0 and
// leaves alpha and norm2 alone.
arma::mat orthogonal_basis(const arma::vec& t, int32_t k, arma::vec& alpha, arma::vec& norm2);

// The same basis for given alpha and norm2, by the three-term recurrence (k >= 1).
arma::mat orthogonal_basis_eval(const arma::vec& t, int32_t k, const arma::vec& alpha,
                                const arma::vec& norm2);

// n × (k + 1) powers t^0 ... t^k as running products; no checks.
arma::mat raw_basis(const arma::vec& t, int32_t k);

// Modified Gram-Schmidt A = Q·R. Returns false as soon as a residual norm is
// at most 1e-12 (an absolute threshold).
bool gram_schmidt_qr(const arma::mat& A, arma::mat& Q, arma::mat& R);

// ---- Evaluation and distances

// Polynomial evaluation: terms summed from the lowest power up with a running
// power (not Horner), so a constant polynomial never meets t. Inline because
// the distance loops call it per value.
inline double poly_value(const double* c, arma::uword len, double t) {
  double sum = 0.0, p = 1.0;
  for (arma::uword i = 0; i < len; ++i) {
    sum = sum + c[i] * p;
    p = p * t;
  }
  return sum;
}

inline double poly_value(const arma::vec& c, double t) {
  return poly_value(c.memptr(), c.n_elem, t);
}

// The 32-point Gauss-Legendre rule on (-1, 1), nodes ascending. Built on
// first use (thread-safe) and read-only for the life of the process.
struct GaussLegendreRule {
  arma::vec nodes;
  arma::vec weights;
};

const GaussLegendreRule& gauss_legendre_rule();

// sqrt(dx² + dy²), and where the sum of squares of finite offsets over- or
// underflows (beyond about 1e154, below about 1e-154) the same length
// without either. NaN and infinite offsets keep the plain arithmetic.
inline double planar_distance(double dx, double dy) {
  const double squares = dx * dx + dy * dy;
  if (squares >= 2.2250738585072014e-308 && squares <= 1.7976931348623157e308)
    return std::sqrt(squares);
  if ((squares == 0.0 && dx == 0.0 && dy == 0.0) || !std::isfinite(dx) || !std::isfinite(dy))
    return std::sqrt(squares);
  return std::hypot(dx, dy);
}

}  // namespace norv::trajectory::detail
