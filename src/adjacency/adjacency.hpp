// Connection layout of code-by-code networks: pair counts, the upper-triangle
// connection order, pair names, network vector conversions and row
// normalisation.
//
// Connection order: pairs (i, j) with i < j (or i <= j with the diagonal),
// column by column: (0,1), (0,2), (1,2), (0,3), ...  Pair (i, j) sits at
// j*(j-1)/2 + i, or j*(j+1)/2 + i with the diagonal.
#pragma once

#include <armadillo>

#include <cstdint>
#include <string>
#include <vector>

#include "common/interrupt.hpp"

namespace norv::adjacency {

// n*(n-1)/2. Exact for every n whose count fits 32 bits; larger counts
// throw std::length_error instead of wrapping around.
int32_t choose_two(int32_t n);

// n*(n-1)/2, or n*(n+1)/2 with the diagonal; same range rule as choose_two.
int32_t n_connections(int32_t n, bool diagonal);

// The same count for the routines built on it: a count that does not fit
// names `caller` in its message.
int32_t connection_count(int32_t n, bool diagonal, const char* caller);

// 2 x k [row; col] table for row == -1, the row indices (row == 0) or column
// indices (row == 1) as 1 x k, and 1 x k zeros for any other row.
arma::Mat<arma::sword> connection_indices(int32_t len, int32_t row, bool diagonal);

// The same table written transposed into `table_t`, which must be k x 2
// (row == -1) or k x 1: column c of table_t is row c of the table, so its
// memory is the table in row-major order.
void fill_connection_indices(int32_t len, int32_t row, bool diagonal,
                             arma::Mat<arma::sword>& table_t);

// "A & B" for every connection of the named codes.
std::vector<std::string> connection_names(const std::vector<std::string>& names, bool diagonal);

// Calls f(i, j) for every connection (i, j) of n codes, in connection order:
// (0, 1), (0, 2), (1, 2), (0, 3), ...; with the diagonal (0, 0), (0, 1),
// (1, 1), (0, 2), ... A long walk stays interruptible (norv::Interrupted).
template <typename F>
void for_each_connection(int32_t n, bool diagonal, F&& f) {
  WorkMeter meter;
  for (int32_t j = 0; j < n; ++j) {
    meter.add(static_cast<uint64_t>(j) + 1);
    const int32_t last = diagonal ? j : j - 1;
    for (int32_t i = 0; i <= last; ++i) f(i, j);
  }
}

// --- Network vectors. Results are written into `out`, which the caller sizes
// with the matching *_length function (so a binding can hand in an
// uninitialised buffer); a wrongly sized `out` is a logic_error.

// Pair count of code_connections for n codes: choose_two(n), refused with
// std::length_error beyond the 32-bit count.
arma::uword code_connections_length(arma::uword n_codes);

// out[p] = v[i] * v[j] for every pair i < j in connection order.
void code_connections(const arma::vec& v, arma::vec& out);

// n*(n-1)/2 or n*(n+1)/2 for the side n = round(sqrt(L)) of the square a flat
// directed network of L values is read into (column-major; surplus values
// ignored, missing ones zero). Without the diagonal a side below 2 reaches
// Armadillo's triangle-index bounds check (std::out_of_range).
arma::uword fold_directed_length(arma::uword flat_length, bool diagonal);

// S = M + M' over the upper triangle, in connection order; with the diagonal
// each self-connection M(i, i) is kept once.
void fold_directed_network(const arma::vec& v, bool diagonal, arma::vec& out);

// Length of network_to_vector's result for the network x, given transposed
// (x_t is cols x rows: column i is row i of x, which is how a row-major
// buffer reads without a copy). Upper-triangle-only mode needs a square x of
// side >= 2 and reaches Armadillo's trimatu checks otherwise.
arma::uword network_vector_length(const arma::mat& x_t, bool full, bool diagonal);

// full: every entry, column-major (x(i, j) at i + j*rows). Otherwise the
// entries with i <= j (diagonal) or i < j, column by column; with the diagonal
// a non-square x gives its upper trapezoid.
void network_to_vector(const arma::mat& x_t, bool full, bool diagonal, arma::vec& out);

// --- Row normalisation. Both read the matrix transposed (column i = row i)
// and write the result the same way into `out_t`, which must have m_t's
// shape; every entry of out_t is written, so it may start uninitialised.

// Each row divided by its Euclidean length when that is finite and positive
// (tiny and huge rows keep a true length); every other row (zero, NaN or
// infinite length) comes out as zeros.
void normalize_networks(const arma::mat& m_t, arma::mat& out_t);

// Every entry divided by the largest finite row length, when that is
// positive; otherwise the values are copied unchanged.
void scale_networks(const arma::mat& m_t, arma::mat& out_t);

}  // namespace norv::adjacency
