// The norv package's own kernels: permutation tests of the two-group
// comparison and units' networks from coded lines. Private to the package
// (norv._permutation and norv._networks check every argument first).
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "package_bindings/arrays.hpp"
#include "package_bindings/bit_generator.hpp"
#include "permutation/permutation.hpp"

namespace nb = nanobind;
using namespace nb::literals;

void bind_line_networks(nb::module_& m);  // bind_line_networks.cpp
void bind_inference(nb::module_& m);  // bind_inference.cpp
void bind_omnibus(nb::module_& m);  // bind_omnibus.cpp
void bind_projection(nb::module_& m);  // bind_projection.cpp
void bind_results(nb::module_& m);  // bind_results.cpp
void bind_checks(nb::module_& m);  // bind_checks.cpp

namespace {

using norv::package_bindings::adopt;
using norv::package_bindings::In;
using norv::package_bindings::Out2;

using norv::permutation::NanMode;
using norv::permutation::Study;

Study make_study(const In<double, 2>& values, int64_t n1, bool omit) {
  return Study(values.data(), static_cast<int64_t>(values.shape(0)),
               static_cast<int64_t>(values.shape(1)), n1,
               omit ? NanMode::omit : NanMode::propagate);
}

// t and U of each relabelling (a row of `orders`). The computation runs
// without the interpreter lock: the study owns its data, and `orders` is the
// caller's private array, which nothing else writes while this runs.
std::pair<Out2<double>, Out2<double>> statistics(const Study& study,
                                                 const In<int64_t, 2>& orders) {
  if (static_cast<int64_t>(orders.shape(1)) != study.n_units())
    throw std::invalid_argument("orders must have one column per unit");
  const size_t k = orders.shape(0), d = static_cast<size_t>(study.n_dims());
  std::unique_ptr<double[]> t(new double[k * d]), u(new double[k * d]);
  {
    nb::gil_scoped_release unlocked;
    study.statistics(orders.data(), static_cast<int64_t>(k), t.get(), u.get());
  }
  return {adopt(std::move(t), k, d), adopt(std::move(u), k, d)};
}

// t and U of n_orders relabellings drawn from a numpy bit generator's
// 32-bit stream (the caller holds the bit generator's lock). Runs without
// the interpreter lock, as statistics() does.
std::pair<Out2<double>, Out2<double>> random_statistics(const Study& study,
                                                        nb::capsule bit_generator,
                                                        int64_t n_orders) {
  if (n_orders < 0) throw std::invalid_argument("n_orders must be at least 0");
  const norv::permutation::WordSource words = norv::package_bindings::word_source(bit_generator);
  const size_t k = static_cast<size_t>(n_orders), d = static_cast<size_t>(study.n_dims());
  std::unique_ptr<double[]> t(new double[k * d]), u(new double[k * d]);
  {
    nb::gil_scoped_release unlocked;
    study.random_statistics(words, n_orders, t.get(), u.get());
  }
  return {adopt(std::move(t), k, d), adopt(std::move(u), k, d)};
}

// The same from numpy's PCG64 state (its "state", "inc", "has_uint32" and
// "uinteger" entries, the 128-bit numbers as high and low halves), drawing
// the words its next_uint32 would; returns t, U and the advanced state.
nb::tuple pcg64_statistics(const Study& study, uint64_t state_high, uint64_t state_low,
                           uint64_t increment_high, uint64_t increment_low, bool has_uint32,
                           uint32_t uinteger, int64_t n_orders) {
  if (n_orders < 0) throw std::invalid_argument("n_orders must be at least 0");
  norv::permutation::Pcg64 generator(state_high, state_low, increment_high, increment_low,
                                     has_uint32, uinteger);
  const size_t k = static_cast<size_t>(n_orders), d = static_cast<size_t>(study.n_dims());
  std::unique_ptr<double[]> t(new double[k * d]), u(new double[k * d]);
  {
    nb::gil_scoped_release unlocked;
    study.random_statistics(generator, n_orders, t.get(), u.get());
  }
  return nb::make_tuple(adopt(std::move(t), k, d), adopt(std::move(u), k, d),
                        nb::make_tuple(generator.state_high(), generator.state_low(),
                                       generator.has_word(), generator.word()));
}

std::pair<Out2<double>, Out2<double>> observed(const Study& study) {
  const size_t d = static_cast<size_t>(study.n_dims());
  std::unique_ptr<double[]> t(new double[d]), u(new double[d]);
  study.observed(t.get(), u.get());
  return {adopt(std::move(t), 1, d), adopt(std::move(u), 1, d)};
}

}  // namespace

NB_MODULE(_kernels, m) {
  m.doc() = "Native kernels of the norv package (private: use norv.permutation_test and "
            "norv.unit_networks).";

  nb::class_<Study>(m, "PermutationStudy",
                    "A pooled two-group sample prepared for many relabellings.")
      .def(nb::new_(&make_study), "values"_a, "n1"_a, "omit_nan"_a,
           "values: units × dimensions, group 1 first (n1 units); omit_nan: leave NaN units "
           "out per dimension (else such a dimension gives NaN).")
      .def_prop_ro("n_units", &Study::n_units)
      .def_prop_ro("n_dims", &Study::n_dims)
      .def_prop_ro("n1", &Study::n1)
      .def("statistics", &statistics, "orders"_a,
           "Welch t and rank-sum U (relabellings × dimensions) of each row of orders: "
           "group 1 is the units order[:n1], group 2 the rest, each in that order.")
      .def("random_statistics", &random_statistics, "bit_generator"_a, "n_orders"_a,
           "As statistics, for n_orders relabellings drawn with Generator.permutation's "
           "shuffle from the 32-bit stream of a numpy bit generator's capsule (hold its "
           "lock).")
      .def("pcg64_statistics", &pcg64_statistics, "state_high"_a, "state_low"_a,
           "inc_high"_a, "inc_low"_a, "has_uint32"_a, "uinteger"_a, "n_orders"_a,
           "As random_statistics, drawing from a PCG64 state here; returns (t, U, "
           "(state_high, state_low, has_uint32, uinteger)) with the advanced state.")
      .def("observed", &observed, "t and U (1 × dimensions) of the observed labelling.");

  bind_line_networks(m);
  bind_inference(m);
  bind_omnibus(m);
  bind_projection(m);
  bind_results(m);
  bind_checks(m);
}
