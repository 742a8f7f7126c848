// Omnibus tests of k groups (Welch's analysis of variance, Kruskal-Wallis)
// and the F and chi-square upper tails, for norv._pairwise.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "arrays.hpp"
#include "omnibus/omnibus.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using norv::package_bindings::In;
using Out1 = norv::package_bindings::Out1<double>;

// Applies a scalar tail function to each element and returns a new array of the same length, empty
// for empty input. It holds the interpreter lock throughout.
template <typename Tail>
Out1 each(const In<double, 1>& x, Tail tail) {
  std::vector<double> out(x.shape(0));
  for (size_t i = 0; i < out.size(); ++i) out[i] = tail(x.data()[i]);
  return norv::package_bindings::adopt(std::move(out));
}

// Runs both tests on each column of values in one core call and returns a dict of arrays. The
// group codes must lie in [0, n_groups); only their number is checked here, not their range.
nb::dict omnibus(const In<double, 2>& values, const In<int64_t, 1>& groups, int64_t n_groups) {
  if (groups.shape(0) != values.shape(0))
    throw std::invalid_argument("groups must have one code per row of values");
  // Positional initialisation: rows come before columns, and swapping the two would compile
  // without complaint.
  const norv::omnibus::Groups study{values.data(), static_cast<int64_t>(values.shape(0)),
                                    static_cast<int64_t>(values.shape(1)), groups.data(),
                                    n_groups};
  norv::omnibus::OmnibusResult result;
  {
    // The arrays are the caller's private copies, which nothing writes meanwhile.
    nb::gil_scoped_release unlocked;
    result = norv::omnibus::omnibus(study);
  }
  // Built after the block, since creating Python objects needs the lock. Each vector is moved out
  // of result, which is not read again.
  nb::dict out;
  out["F_welch"] = norv::package_bindings::adopt(std::move(result.F_welch));
  out["df1"] = norv::package_bindings::adopt(std::move(result.df1));
  out["df2"] = norv::package_bindings::adopt(std::move(result.df2));
  out["pvalue_F_welch"] = norv::package_bindings::adopt(std::move(result.pvalue_F_welch));
  out["H"] = norv::package_bindings::adopt(std::move(result.H));
  out["pvalue_H"] = norv::package_bindings::adopt(std::move(result.pvalue_H));
  return out;
}

}  // namespace

void bind_omnibus(nb::module_& m) {
  m.def("omnibus", &omnibus, "values"_a, "groups"_a, "n_groups"_a,
        "Per column of values (units × dimensions): Welch's F with df1, df2 and its p, and "
        "the tie-corrected Kruskal-Wallis H with its p; groups holds one code in "
        "[0, n_groups) per unit.");
  m.def(
      "f_upper_tail",
      [](const In<double, 1>& f, double d1, double d2) {
        // Capturing d1 and d2 by reference is fine because each calls the lambda before it returns
        // and doesn't store it.
        return each(f, [&](double v) { return norv::omnibus::f_upper_tail(v, d1, d2); });
      },
      "f"_a, "d1"_a, "d2"_a, "P(F > f) for each f, F with d1 and d2 degrees of freedom.");
  m.def(
      "chi_square_upper_tail",
      [](const In<double, 1>& x, double df) {
        return each(x, [&](double v) { return norv::omnibus::chi_square_upper_tail(v, df); });
      },
      "x"_a, "df"_a, "P(X > x) for each x, X chi-square with df degrees of freedom.");
}
