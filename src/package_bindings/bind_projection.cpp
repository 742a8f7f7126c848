// The projection's decompositions (norv._projection checks every argument
// first): principal axes by a singular value decomposition on the serial
// OpenBLAS, and points on given axes.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/pair.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "package_bindings/arrays.hpp"
#include "projection/projection.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using Rows = norv::package_bindings::In<double, 2>;
template <size_t Dims>
using Out = norv::package_bindings::Out<double, Dims>;
using norv::package_bindings::adopt;

// Returns the axes as columns together with their singular values. How many there are is taken
// from what the core found, not from count.
std::pair<Out<2>, Out<1>> principal_axes(const Rows& rows, const Rows& fixed, int64_t count) {
  const auto n = static_cast<int64_t>(rows.shape(0)), p = static_cast<int64_t>(rows.shape(1));
  // The fixed directions live in the space of the columns of rows: for rows of 6 columns, fixed is
  // 6 × q.
  if (static_cast<int64_t>(fixed.shape(0)) != p)
    throw std::invalid_argument("fixed must have one row per column of rows");
  const auto q = static_cast<int64_t>(fixed.shape(1));
  norv::projection::Axes found;
  {
    nb::gil_scoped_release unlocked;
    // With q = 0 there are no fixed directions to read, and the core gets a null pointer instead
    // of the address of an empty array.
    found = norv::projection::principal_axes(rows.data(), n, p, q > 0 ? fixed.data() : nullptr,
                                             q, count);
  }
  // Read before the moves below, because a vector that has been moved from no longer has a
  // dependable size.
  const size_t k = found.singular_values.size();
  return {adopt(std::move(found.axes), static_cast<size_t>(p), k),
          adopt(std::move(found.singular_values))};
}

// Multiplies n × p rows by p × d axes: 10 units with 6 columns on 2 axes give a 10 × 2 array.
Out<2> project_rows(const Rows& rows, const Rows& axes) {
  const size_t n = rows.shape(0), p = rows.shape(1), d = axes.shape(1);
  if (axes.shape(0) != p) throw std::invalid_argument("axes must have one row per column of rows");
  // Sized up front, because the core writes through the bare pointer and can't grow it.
  std::vector<double> points(n * d);
  {
    nb::gil_scoped_release unlocked;
    norv::projection::project_rows(rows.data(), static_cast<int64_t>(n),
                                   static_cast<int64_t>(p), axes.data(),
                                   static_cast<int64_t>(d), points.data());
  }
  return adopt(std::move(points), n, d);
}

// Solves for the columns of b together: a of 100 × 3 and b of 100 × 2 give a 3 × 2 solution, one
// column per column of b.
Out<2> least_squares(const Rows& a, const Rows& b) {
  const size_t n = a.shape(0), c = a.shape(1), d = b.shape(1);
  if (b.shape(0) != n) throw std::invalid_argument("b must have one row per row of a");
  std::vector<double> solution(c * d);
  {
    nb::gil_scoped_release unlocked;
    norv::projection::least_squares(a.data(), static_cast<int64_t>(n), static_cast<int64_t>(c),
                                    b.data(), static_cast<int64_t>(d), solution.data());
  }
  return adopt(std::move(solution), c, d);
}

std::pair<Out<2>, norv::package_bindings::Out1<uint8_t>> code_weights(const Rows& rows,
                                                                     int64_t n_codes) {
  const size_t n = rows.shape(0);
  // Four codes make 4 * 3 / 2 = 6 pairs, so rows needs 6 columns. The lower bound is needed as
  // well: n_codes = -2 would give 3 pairs and match an array of 3 columns, then become a huge size
  // in the cast below.
  if (n_codes < 2 || static_cast<int64_t>(rows.shape(1)) != n_codes * (n_codes - 1) / 2)
    throw std::invalid_argument("rows must have one column per pair of the n_codes codes");
  const size_t c = static_cast<size_t>(n_codes);
  std::vector<double> weights(n * c);
  // One byte per unit rather than vector<bool>, which packs its bits and has no data() pointer to
  // hand to the core.
  std::vector<uint8_t> present(n);
  {
    nb::gil_scoped_release unlocked;
    norv::projection::code_weights(rows.data(), static_cast<int64_t>(n), n_codes,
                                   weights.data(), present.data());
  }
  return {adopt(std::move(weights), n, c), adopt(std::move(present))};
}

}  // namespace

void bind_projection(nb::module_& m) {
  m.def("principal_axes", &principal_axes, "rows"_a, "fixed"_a, "count"_a,
        "(axes (columns × count), singular values (count)): the leading right singular "
        "vectors of rows in the orthogonal complement of the orthonormal columns of fixed "
        "(columns × q, q may be 0), each with its largest-magnitude entry positive.");
  m.def("project_rows", &project_rows, "rows"_a, "axes"_a,
        "rows (units × columns) times axes (columns × axes), on the serial BLAS.");
  m.def("code_weights", &code_weights, "rows"_a, "n_codes"_a,
        "(weights (units × codes), present (units)): each code's share of the unit's "
        "network's centroid, half its connections' weight over the total.");
  m.def("least_squares", &least_squares, "a"_a, "b"_a,
        "The minimum-norm x (columns of a × columns of b) with a x closest to b.");
}
