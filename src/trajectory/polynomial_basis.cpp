// Orthogonal and raw polynomial bases, and the change to power coefficients.
#include <cmath>
#include <stdexcept>

#include "trajectory/detail.hpp"

namespace norv::trajectory::detail {

namespace {

const char* const kTooFewDistinct =
    "orthogonal polynomial degree must be less than number of unique time points.";

}  // namespace

arma::mat raw_basis(const arma::vec& t, int32_t k) {
  const arma::uword n = t.n_elem;
  const arma::uword cols = k >= 0 ? static_cast<arma::uword>(k) + 1 : 0;
  arma::mat V(n, cols, arma::fill::none);
  if (cols == 0) return V;
  // Column by column, each power the running product of the previous one
  // and t: the same products as a row-by-row walk, in cache order.
  double* first = V.colptr(0);
  for (arma::uword i = 0; i < n; ++i) first[i] = 1.0;
  const double* tv = t.memptr();
  for (arma::uword j = 1; j < cols; ++j) {
    const double* prev = V.colptr(j - 1);
    double* col = V.colptr(j);
    for (arma::uword i = 0; i < n; ++i) col[i] = prev[i] * tv[i];
  }
  return V;
}

bool gram_schmidt_qr(const arma::mat& A, arma::mat& Q, arma::mat& R) {
  const arma::uword n = A.n_rows, p = A.n_cols;
  Q.zeros(n, p);
  R.zeros(p, p);
  arma::vec v(n, arma::fill::none);
  for (arma::uword i = 0; i < p; ++i) {
    v = A.col(i);
    for (arma::uword j = 0; j < i; ++j) {
      const double r = arma::dot(Q.col(j), v);
      R(j, i) = r;
      v -= r * Q.col(j);
    }
    const double nu = std::sqrt(arma::dot(v, v));
    if (nu <= 1e-12) return false;  // NaN compares false and goes on
    R(i, i) = nu;
    Q.col(i) = v / nu;
  }
  return true;
}

namespace {

// n × (k + 1) normalised recurrence polynomials P_0 ... P_k at t (k >= 1).
// Column 0 is the constant P_0 / √norm2[1], which the bases drop.
arma::mat orthogonal_recurrence(const arma::vec& t, arma::uword k, const arma::vec& alpha,
                                const arma::vec& norm2) {
  const arma::uword n = t.n_elem;
  arma::mat P(n, k + 1, arma::fill::ones);
  const double* tv = t.memptr();
  {
    const double a0 = alpha(0);
    double* col = P.colptr(1);
    for (arma::uword i = 0; i < n; ++i) col[i] = tv[i] - a0;
  }
  for (arma::uword j = 2; j <= k; ++j) {
    const double a = alpha(j - 1);
    const double ratio = norm2(j) / norm2(j - 1);
    const double* prev = P.colptr(j - 1);
    const double* prev2 = P.colptr(j - 2);
    double* col = P.colptr(j);
    for (arma::uword i = 0; i < n; ++i) col[i] = (tv[i] - a) * prev[i] - ratio * prev2[i];
  }
  for (arma::uword j = 0; j <= k; ++j) P.col(j) /= std::sqrt(norm2(j + 1));
  return P;
}

// alpha and norm2 of the orthogonal basis of degree k >= 1 at t, with the
// checks on distinct values and rank.
void orthogonal_parameters(const arma::vec& t, arma::uword k, arma::vec& alpha,
                           arma::vec& norm2) {
  const arma::vec distinct = arma::unique(t);  // throws "unique(): detected NaN"
  if (k >= distinct.n_elem) throw std::invalid_argument(kTooFewDistinct);

  const double m = arma::mean(t);
  const arma::vec xc = t - m;
  arma::mat Q, R;
  if (!gram_schmidt_qr(raw_basis(xc, static_cast<int32_t>(k)), Q, R))
    throw std::invalid_argument(kTooFewDistinct);

  // Z = Q·diag(R): only the squares of its columns are needed.
  alpha.set_size(k);
  norm2.set_size(k + 2);
  norm2(0) = 1.0;
  arma::vec z2(t.n_elem, arma::fill::none);
  for (arma::uword j = 0; j <= k; ++j) {
    z2 = arma::square(Q.col(j) * R(j, j));
    const double s = arma::accu(z2);
    norm2(j + 1) = s;
    if (j < k) alpha(j) = arma::dot(xc, z2) / s + m;
  }
}

}  // namespace

arma::mat orthogonal_basis_eval(const arma::vec& t, int32_t k, const arma::vec& alpha,
                                const arma::vec& norm2) {
  if (k <= 0) return arma::mat(t.n_elem, 0);
  const arma::uword kk = static_cast<arma::uword>(k);
  return orthogonal_recurrence(t, kk, alpha, norm2).cols(1, kk);
}

arma::mat orthogonal_basis(const arma::vec& t, int32_t k, arma::vec& alpha, arma::vec& norm2) {
  if (k <= 0) return arma::mat(t.n_elem, 0);
  orthogonal_parameters(t, static_cast<arma::uword>(k), alpha, norm2);
  // The fit uses the recurrence evaluated on t, not Z itself.
  return orthogonal_basis_eval(t, k, alpha, norm2);
}

namespace {

// Column j expands the j-th normalised orthogonal polynomial in powers of t.
arma::mat orthogonal_to_power(int32_t k, const arma::vec& alpha, const arma::vec& norm2) {
  const arma::uword kk = k > 0 ? static_cast<arma::uword>(k) : 0;
  arma::mat T(kk + 1, kk + 1, arma::fill::zeros);
  T(0, 0) = 1.0;
  if (kk == 0) return T;
  arma::vec cur = {-alpha(0), 1.0};
  T.submat(0, 1, 1, 1) = cur / std::sqrt(norm2(2));
  arma::vec prev = {1.0};
  for (arma::uword j = 2; j <= kk; ++j) {
    const double a = alpha(j - 1);
    arma::vec q(cur.n_elem + 1, arma::fill::zeros);
    for (arma::uword m = 0; m < cur.n_elem; ++m) {
      q(m) += -a * cur(m);
      q(m + 1) += cur(m);
    }
    arma::vec s(q.n_elem, arma::fill::zeros);
    s.head(prev.n_elem) = prev;
    arma::vec next = q - (norm2(j) / norm2(j - 1)) * s;
    T.submat(0, j, j, j) = next / std::sqrt(norm2(j + 1));
    prev = std::move(cur);
    cur = std::move(next);
  }
  return T;
}

}  // namespace

DesignMatrix design_matrix(const arma::vec& t, int32_t k, const std::string& basis) {
  DesignMatrix d;
  const arma::uword cols = static_cast<arma::uword>(k > 0 ? k : 0) + 1;
  if (basis == "orthogonal") {
    if (cols > 1) {
      // The orthogonal basis with its constant column replaced by the
      // intercept, built in place.
      orthogonal_parameters(t, cols - 1, d.alpha, d.norm2);
      d.X = orthogonal_recurrence(t, cols - 1, d.alpha, d.norm2);
    } else {
      d.X.set_size(t.n_elem, 1);
    }
    d.X.col(0).ones();
    d.T = orthogonal_to_power(k, d.alpha, d.norm2);
  } else if (basis == "raw") {
    d.X = raw_basis(t, k);
    d.T.eye(cols, cols);
  } else {
    throw std::invalid_argument("basis must be 'orthogonal' or 'raw'.");
  }
  return d;
}

}  // namespace norv::trajectory::detail
