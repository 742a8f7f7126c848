#include <algorithm>
#include <cstdint>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "adjacency/adjacency.hpp"
#include "adjacency/detail.hpp"
#include "common/interrupt.hpp"
#include "common/transpose.hpp"

namespace norv::adjacency {

namespace {

// Column tiles of this many keep the strided side of a copy inside the
// first-level cache.
constexpr arma::uword tile = 32;

void require_length(const arma::vec& out, arma::uword expected, const char* what) {
  if (out.n_elem != expected)
    throw std::logic_error(std::string(what) + ": output has the wrong length");
}

// Start of column j of an upper trapezoid over `rows` rows: the columns
// before it hold min(j' + 1, rows) entries each (diagonal included), or j'
// entries (diagonal excluded; square only).
arma::uword column_start(arma::uword j, arma::uword rows, bool diagonal) {
  if (!diagonal) return j * (j - (j > 0)) / 2;
  if (j <= rows) return j * (j + 1) / 2;
  return rows * (rows + 1) / 2 + (j - rows) * rows;
}

}  // namespace

arma::uword code_connections_length(arma::uword n_codes) {
  // 65,536 is the largest n whose pair count n*(n-1)/2 fits 32 bits.
  if (n_codes > 65536)
    throw std::length_error("code_connections: " + std::to_string(n_codes) +
                            " code values give more pairs than the 32-bit count can hold");
  return static_cast<arma::uword>(choose_two(static_cast<int32_t>(n_codes)));
}

void code_connections(const arma::vec& v, arma::vec& out) {
  const arma::uword n = v.n_elem;
  require_length(out, code_connections_length(n), "code_connections");
  const double* values = v.memptr();
  double* result = out.memptr();
  WorkMeter meter;
  for (arma::uword j = 1; j < n; ++j) {
    meter.add(j);
    const double vj = values[j];
    double* column = result + j * (j - 1) / 2;
    for (arma::uword i = 0; i < j; ++i) column[i] = values[i] * vj;
  }
}

arma::uword detail::folded_side(arma::uword flat_length) {
  const double side = std::round(std::sqrt(static_cast<double>(flat_length)));
  if (side > static_cast<double>(std::numeric_limits<int32_t>::max()))
    throw std::length_error("fold_directed_network: the network side does not fit 32 bits");
  return static_cast<arma::uword>(side);
}

arma::uword fold_directed_length(arma::uword flat_length, bool diagonal) {
  const arma::uword n = detail::folded_side(flat_length);
  if (!diagonal && n <= 1) {
    // Armadillo's strict upper-triangle index list needs two columns; reach
    // its bounds check (it throws std::out_of_range here).
    const arma::uvec none = arma::trimatu_ind(arma::size(n, n), 1);
    throw std::logic_error("fold_directed_network: triangle of a side below 2");
  }
  return diagonal ? n * (n + 1) / 2 : n * (n - 1) / 2;
}

void fold_directed_network(const arma::vec& v, bool diagonal, arma::vec& out) {
  const arma::uword length = v.n_elem;
  require_length(out, fold_directed_length(length, diagonal), "fold_directed_network");
  const arma::uword n = detail::folded_side(length);
  // A short input is zero-padded to the square, as reshaping does; a long
  // one only ever has its first n*n values read.
  arma::vec padded;
  const double* m = v.memptr();
  if (length < n * n) {
    padded.zeros(n * n);
    std::copy(m, m + length, padded.memptr());
    m = padded.memptr();
  }
  double* result = out.memptr();
  for (arma::uword j0 = 0; j0 < n; j0 += tile) {
    const arma::uword j1 = std::min(n, j0 + tile);
    for (arma::uword i = 0; i < j1; ++i) {
      const double* row_i = m + i;        // M(i, j) = row_i[j * n]
      const double* column_i = m + i * n;  // M(j, i) = column_i[j]
      for (arma::uword j = std::max(j0, i + 1); j < j1; ++j)
        result[column_start(j, n, diagonal) + i] = row_i[j * n] + column_i[j];
    }
    if (diagonal)
      for (arma::uword j = j0; j < j1; ++j) result[column_start(j, n, true) + j] = m[j + j * n];
  }
}

arma::uword network_vector_length(const arma::mat& x_t, bool full, bool diagonal) {
  const arma::uword rows = x_t.n_cols, cols = x_t.n_rows;
  if (full) return rows * cols;
  if (diagonal) return column_start(cols, rows, true);
  if (rows != cols || cols < 2) {
    // Reach Armadillo's own shape and diagonal checks (they throw here,
    // before any copy is made).
    const arma::mat none = arma::trimatu(x_t, 1);
    throw std::logic_error("network_to_vector: triangle of a side below 2");
  }
  return cols * (cols - 1) / 2;
}

void network_to_vector(const arma::mat& x_t, bool full, bool diagonal, arma::vec& out) {
  require_length(out, network_vector_length(x_t, full, diagonal), "network_to_vector");
  const arma::uword rows = x_t.n_cols, cols = x_t.n_rows;
  const double* x = x_t.memptr();  // x(i, j) = x[j + i * cols]
  double* result = out.memptr();
  if (full) {
    transpose_copy(x, rows, cols, result);
    return;
  }
  // Column j holds rows 0 ... min(j, rows - 1), or 0 ... j - 1 without the
  // diagonal (x is square then).
  const arma::uword skip = diagonal ? 0 : 1;
  arma::uword start[tile];
  for (arma::uword j0 = 0; j0 < cols; j0 += tile) {
    const arma::uword j1 = std::min(cols, j0 + tile);
    for (arma::uword j = j0; j < j1; ++j) start[j - j0] = column_start(j, rows, diagonal);
    const arma::uword row_end = std::min(rows, j1 - skip);
    for (arma::uword i = 0; i < row_end; ++i) {
      const double* row_i = x + i * cols;
      for (arma::uword j = std::max(j0, i + skip); j < j1; ++j) result[start[j - j0] + i] = row_i[j];
    }
  }
}

}  // namespace norv::adjacency
