#include "projection/projection.hpp"

#include <algorithm>
#include <armadillo>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

namespace norv::projection {

namespace {

// Householder reflections H_j = I − τ_j v_j v_jᵀ (v_j zero before entry j)
// whose product H_0 ⋯ H_{q−1} has the fixed axes, up to sign, as its first q
// columns, so that its other columns span their orthogonal complement.
struct Reflections {
  std::vector<arma::vec> vectors;
  std::vector<double> taus;

  // M ← H_{q−1} ⋯ H_0 M (coordinates in the reflected basis), one column at a
  // time through every reflection, so M is read once.
  void to_basis(arma::mat& m) const {
    for (arma::uword c = 0; c < m.n_cols; ++c)
      for (size_t j = 0; j < vectors.size(); ++j) reflect(m.colptr(c), j);
  }
  // M ← H_0 ⋯ H_{q−1} M (back from the reflected basis).
  void from_basis(arma::mat& m) const {
    for (arma::uword c = 0; c < m.n_cols; ++c)
      for (size_t j = vectors.size(); j-- > 0;) reflect(m.colptr(c), j);
  }

 private:
  void reflect(double* column, size_t j) const {
    const arma::vec& v = vectors[j];
    const arma::uword n = v.n_elem - j;
    double* entries_of_column = column + j;
    const double* entries = v.memptr() + j;
    double w = 0.0;
    for (arma::uword i = 0; i < n; ++i) w += entries[i] * entries_of_column[i];
    w *= taus[j];
    for (arma::uword i = 0; i < n; ++i) entries_of_column[i] -= w * entries[i];
  }
};

Reflections reflections_of(const double* fixed, arma::uword n_cols, arma::uword n_fixed) {
  Reflections out;
  if (n_fixed == 0) return out;
  arma::mat q(n_cols, n_fixed);
  for (arma::uword i = 0; i < n_cols; ++i)
    for (arma::uword j = 0; j < n_fixed; ++j) q(i, j) = fixed[i * n_fixed + j];
  if (!q.is_finite()) throw std::invalid_argument("fixed axes must be finite");
  const arma::mat gram = q.t() * q;
  if (arma::abs(gram - arma::eye(n_fixed, n_fixed)).max() > 1e-8)
    throw std::invalid_argument("fixed axes must be orthonormal");
  for (arma::uword j = 0; j < n_fixed; ++j) {
    arma::vec v(n_cols, arma::fill::zeros);
    v.subvec(j, n_cols - 1) = q.col(j).subvec(j, n_cols - 1);
    const double length = arma::norm(v);
    // The sign that avoids cancellation in v_j's first entry.
    const double alpha = v[j] >= 0 ? -length : length;
    v[j] -= alpha;
    out.taus.push_back(2.0 / arma::dot(v, v));
    out.vectors.push_back(std::move(v));
    // Reflection j applied to the columns not yet reduced.
    for (arma::uword c = j + 1; c < n_fixed; ++c)
      q.col(c) -= (out.taus.back() * arma::dot(out.vectors.back(), q.col(c))) * out.vectors.back();
  }
  return out;
}

// Multiplies every entry by 2^exponent, exactly unless a result is subnormal.
void scale_by_power_of_two(arma::mat& m, int exponent) {
  if (exponent == 0) return;
  // 2^±1022 are normal numbers; larger shifts go in two steps.
  const int first = exponent / 2, second = exponent - first;
  const double a = std::ldexp(1.0, first), b = std::ldexp(1.0, second);
  m *= a;
  m *= b;
}

// An eigenvector of the Gram matrix is off by about ε λ₁ / gap (its
// eigenvalue's distance to the others), a singular vector by about
// ε σ₁ (σⱼ + σₖ) / gap: the same for the leading axes, and at most
// 1 / sqrt(gram_separation) times more for an axis whose λⱼ is at least
// gram_separation · λ₁. Each kept eigenvalue must also stand apart from its
// neighbours by that share of λ₁, so every kept axis is accurate to about
// ε / gram_separation ≈ 2e-11 (and far better for separated axes); otherwise
// the matrix itself is decomposed.
constexpr double gram_separation = 1e-5;

// The leading k left singular vectors (and singular values) of x (m × n) from
// the smaller of its two Gram matrices, when their accuracy check passes;
// false when it does not (the caller then decomposes x itself).
bool gram_axes(const arma::mat& x, arma::uword k, arma::mat& axes, arma::vec& values) {
  const bool tall = x.n_cols >= x.n_rows;  // more rows of data (columns here) than connections
  const arma::mat gram = tall ? arma::mat(x * x.t()) : arma::mat(x.t() * x);
  arma::vec eigenvalues;
  arma::mat eigenvectors;
  if (!arma::eig_sym(eigenvalues, eigenvectors, gram, "dc")) return false;
  const arma::uword size = eigenvalues.n_elem;
  const double largest = eigenvalues[size - 1];
  if (!(largest > 0)) return false;
  const double needed = gram_separation * largest;
  for (arma::uword j = 0; j < k; ++j) {
    const arma::uword at = size - 1 - j;  // ascending order
    const double above = j == 0 ? arma::datum::inf : eigenvalues[at + 1] - eigenvalues[at];
    const double below = at == 0 ? eigenvalues[at] : eigenvalues[at] - eigenvalues[at - 1];
    if (!(above > needed && below > needed && eigenvalues[at] > needed)) return false;
  }
  values.set_size(k);
  for (arma::uword j = 0; j < k; ++j) values[j] = std::sqrt(eigenvalues[size - 1 - j]);
  arma::mat leading = arma::fliplr(eigenvectors.tail_cols(k));
  if (tall) {
    axes = std::move(leading);
    return true;
  }
  // x w / σ, the left vectors of the right ones; made orthonormal again,
  // which only moves them by rounding (Gram-Schmidt, twice).
  axes = x * leading;
  for (arma::uword j = 0; j < k; ++j) {
    for (int pass = 0; pass < 2; ++pass)
      for (arma::uword i = 0; i < j; ++i)
        axes.col(j) -= arma::dot(axes.col(i), axes.col(j)) * axes.col(i);
    axes.col(j) /= arma::norm(axes.col(j));
  }
  return true;
}

// The same by a singular value decomposition of x, decomposed the way round
// in which LAPACK reduces it fastest (a QR of the tall orientation).
void svd_axes(const arma::mat& x, arma::uword k, arma::mat& axes, arma::vec& values) {
  arma::mat u, v;
  bool done;
  if (x.n_cols >= x.n_rows) {
    const arma::mat tall = x.t();
    done = arma::svd_econ(u, values, v, tall, "right");
    if (done) axes = v.cols(0, k - 1);
  } else {
    done = arma::svd_econ(u, values, v, x, "left");
    if (done) axes = u.cols(0, k - 1);
  }
  if (!done) throw std::runtime_error("the singular value decomposition did not converge");
  values = values.head(k);
}

}  // namespace

Axes principal_axes(const double* rows, int64_t n_rows, int64_t n_cols, const double* fixed,
                    int64_t n_fixed, int64_t count) {
  if (n_rows < 0 || n_cols < 0 || n_fixed < 0)
    throw std::invalid_argument("shapes must not be negative");
  if (count < 0) throw std::invalid_argument("count must be at least 0");
  if (count + n_fixed > n_cols)
    throw std::invalid_argument("count plus the fixed axes must be at most the number of columns (" +
                                std::to_string(n_cols) + ")");
  if (count > n_rows)
    throw std::invalid_argument("count must be at most the number of rows (" +
                                std::to_string(n_rows) + ")");
  const auto p = static_cast<arma::uword>(n_cols), n = static_cast<arma::uword>(n_rows),
             q = static_cast<arma::uword>(n_fixed), k = static_cast<arma::uword>(count);
  Reflections basis = reflections_of(fixed, p, q);
  Axes out;
  out.axes.assign(p * k, 0.0);
  out.singular_values.assign(k, 0.0);
  if (k == 0) return out;

  // Each column of `data` is one row of the input (its row-major layout, read as is).
  arma::mat data(p, n, arma::fill::none);
  std::memcpy(data.memptr(), rows, sizeof(double) * p * n);
  if (!data.is_finite()) throw std::invalid_argument("rows must be finite");
  const double largest = arma::abs(data).max();
  const int exponent = largest > 0 ? std::ilogb(largest) : 0;
  scale_by_power_of_two(data, -exponent);
  basis.to_basis(data);

  // The complement's coordinates of the rows, one column per row.
  const arma::mat complement = data.rows(q, p - 1);
  arma::mat found;
  arma::vec s;
  if (!gram_axes(complement, k, found, s)) svd_axes(complement, k, found, s);

  arma::mat axes(p, k, arma::fill::zeros);
  axes.rows(q, p - 1) = found;
  basis.from_basis(axes);
  for (arma::uword j = 0; j < k; ++j) {
    double* column = axes.colptr(j);
    arma::uword at = 0;
    for (arma::uword i = 1; i < p; ++i)
      if (std::fabs(column[i]) > std::fabs(column[at])) at = i;
    if (column[at] < 0)
      for (arma::uword i = 0; i < p; ++i) column[i] = -column[i];
    for (arma::uword i = 0; i < p; ++i) out.axes[i * k + j] = column[i];
    out.singular_values[j] = std::ldexp(s[j], exponent);
  }
  return out;
}

void project_rows(const double* rows, int64_t n_rows, int64_t n_cols, const double* axes,
                  int64_t n_axes, double* out) {
  if (n_rows < 0 || n_cols < 0 || n_axes < 0)
    throw std::invalid_argument("shapes must not be negative");
  const auto p = static_cast<arma::uword>(n_cols), n = static_cast<arma::uword>(n_rows),
             d = static_cast<arma::uword>(n_axes);
  if (n == 0 || d == 0) return;
  if (p == 0) {
    std::memset(out, 0, sizeof(double) * n * d);
    return;
  }
  // Row-major arrays read as their column-major transposes: out' = axes' · rows'.
  const arma::mat data(const_cast<double*>(rows), p, n, false, true);
  const arma::mat weights(const_cast<double*>(axes), d, p, false, true);
  arma::mat result(out, d, n, false, true);
  result = weights * data;
}

void least_squares(const double* a, int64_t n_rows, int64_t n_cols, const double* b,
                   int64_t n_rhs, double* out) {
  if (n_rows < 0 || n_cols < 0 || n_rhs < 0)
    throw std::invalid_argument("shapes must not be negative");
  const auto n = static_cast<arma::uword>(n_rows), c = static_cast<arma::uword>(n_cols),
             d = static_cast<arma::uword>(n_rhs);
  if (c == 0 || d == 0) return;
  if (n == 0) {
    std::memset(out, 0, sizeof(double) * c * d);
    return;
  }
  // Row-major arrays read as their transposes: xᵀ = bᵀ pinv(aᵀ).
  const arma::mat a_t(const_cast<double*>(a), c, n, false, true);
  const arma::mat b_t(const_cast<double*>(b), d, n, false, true);
  if (!a_t.is_finite() || !b_t.is_finite())
    throw std::invalid_argument("least squares needs finite entries");
  // a x ≈ b is aᵀ's transposed problem: solved for x by LAPACK on a itself.
  arma::mat x;
  if (!arma::solve(x, arma::mat(a_t.t()), arma::mat(b_t.t())))
    throw std::runtime_error("the least-squares solution did not converge");
  arma::mat result(out, d, c, false, true);
  result = x.t();
}

void code_weights(const double* rows, int64_t n_rows, int64_t n_codes, double* out,
                  uint8_t* present) {
  if (n_rows < 0 || n_codes < 0) throw std::invalid_argument("shapes must not be negative");
  const int64_t p = n_codes * (n_codes - 1) / 2;
  for (int64_t u = 0; u < n_rows; ++u) {
    const double* w = rows + u * p;
    double* a = out + u * n_codes;
    std::fill(a, a + n_codes, 0.0);
    double total = 0.0;
    int64_t k = 0;
    for (int64_t j = 1; j < n_codes; ++j)
      for (int64_t i = 0; i < j; ++i, ++k) {
        a[i] += w[k];
        a[j] += w[k];
        total += w[k];
      }
    present[u] = total > 0;
    if (total > 0) {
      const double half = 2.0 * total;
      for (int64_t i = 0; i < n_codes; ++i) a[i] /= half;
    } else {
      std::fill(a, a + n_codes, 0.0);
    }
  }
}

}  // namespace norv::projection
