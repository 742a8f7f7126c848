#include "adjacency/adjacency.hpp"
#include "common/interrupt.hpp"

#include <limits>
#include <stdexcept>

namespace norv::adjacency {

namespace {

// The count is formed in 64 bits so that it is exact wherever the 32-bit
// result can hold it, and refused where it cannot.
int32_t pair_count(int32_t n, int32_t offset, const char* what) {
  const int64_t count = (static_cast<int64_t>(n) * (static_cast<int64_t>(n) + offset)) / 2;
  if (count > std::numeric_limits<int32_t>::max())
    throw std::length_error(std::string(what) + ": n = " + std::to_string(n) +
                            " gives more pairs than the 32-bit count can hold");
  return static_cast<int32_t>(count);
}

}  // namespace

int32_t choose_two(int32_t n) { return pair_count(n, -1, "choose_two"); }

int32_t n_connections(int32_t n, bool diagonal) {
  return connection_count(n, diagonal, "n_connections");
}

int32_t connection_count(int32_t n, bool diagonal, const char* caller) {
  return pair_count(n, diagonal ? 1 : -1, caller);
}

void fill_connection_indices(int32_t len, int32_t row, bool diagonal,
                             arma::Mat<arma::sword>& table_t) {
  const arma::uword k =
      static_cast<arma::uword>(connection_count(len, diagonal, "connection_indices"));
  const bool both = row == -1;
  if (table_t.n_rows != k || table_t.n_cols != (both ? 2u : 1u))
    throw std::logic_error("fill_connection_indices: table has the wrong shape");
  // A negative len has a positive count but no pairs to walk: all zeros.
  if (len < 0 || (!both && row != 0 && row != 1)) {
    table_t.zeros();
    return;
  }
  // For len >= 0 the loops below enumerate exactly the k pairs the count
  // describes, so every entry is written once and no write leaves the table.
  arma::sword* rows = table_t.colptr(0);
  arma::sword* cols = both ? table_t.colptr(1) : nullptr;
  arma::uword p = 0;
  WorkMeter meter;
  for (int32_t j = 0; j < len; ++j) {
    const int32_t last = diagonal ? j : j - 1;
    meter.add(static_cast<arma::uword>(j) + 1);
    if (both) {
      for (int32_t i = 0; i <= last; ++i, ++p) {
        rows[p] = i;
        cols[p] = j;
      }
    } else {
      for (int32_t i = 0; i <= last; ++i, ++p) rows[p] = row == 0 ? i : j;
    }
  }
}

arma::Mat<arma::sword> connection_indices(int32_t len, int32_t row, bool diagonal) {
  const arma::uword k =
      static_cast<arma::uword>(connection_count(len, diagonal, "connection_indices"));
  arma::Mat<arma::sword> table_t(k, row == -1 ? 2 : 1);
  fill_connection_indices(len, row, diagonal, table_t);
  return table_t.t();
}

std::vector<std::string> connection_names(const std::vector<std::string>& names, bool diagonal) {
  if (names.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    throw std::length_error("connection_names: too many names for a 32-bit count");
  const int32_t n = static_cast<int32_t>(names.size());
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(connection_count(n, diagonal, "connection_names")));
  for_each_connection(n, diagonal, [&](int32_t i, int32_t j) {
    std::string& name = out.emplace_back();
    name.reserve(names[i].size() + 3 + names[j].size());
    name.append(names[i]).append(" & ").append(names[j]);
  });
  return out;
}

}  // namespace norv::adjacency
