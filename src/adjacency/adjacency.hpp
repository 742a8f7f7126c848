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

namespace norv::adjacency {

// n*(n-1)/2. Exact for every n whose count fits 32 bits; larger counts
// throw std::length_error instead of wrapping around.
int32_t choose_two(int32_t n);

// n*(n-1)/2, or n*(n+1)/2 with the diagonal; same range rule as choose_two.
int32_t n_connections(int32_t n, bool diagonal);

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

}  // namespace norv::adjacency
