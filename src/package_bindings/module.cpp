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

#include "line_networks/line_networks.hpp"
#include "permutation/permutation.hpp"

namespace nb = nanobind;
using namespace nb::literals;

void bind_inference(nb::module_& m);  // bind_inference.cpp
void bind_omnibus(nb::module_& m);  // bind_omnibus.cpp
void bind_projection(nb::module_& m);  // bind_projection.cpp

namespace {

template <typename T, int Dims>
using In = nb::ndarray<const T, nb::ndim<Dims>, nb::c_contig, nb::device::cpu>;
template <typename T>
using Out2 = nb::ndarray<nb::numpy, T, nb::ndim<2>>;

// A rows × cols numpy array over `data`, which it then owns.
template <typename T>
Out2<T> adopt(std::unique_ptr<T[]> data, size_t rows, size_t cols) {
  T* raw = data.release();
  nb::capsule owner(raw, [](void* p) noexcept { delete[] static_cast<T*>(p); });
  return Out2<T>(raw, {rows, cols}, owner);
}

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

// The C struct behind a numpy BitGenerator's "BitGenerator" capsule.
struct NumpyBitGenerator {
  void* state;
  uint64_t (*next_uint64)(void*);
  uint32_t (*next_uint32)(void*);
  double (*next_double)(void*);
  uint64_t (*next_raw)(void*);
};

// t and U of n_orders relabellings drawn from a numpy bit generator's
// 32-bit stream (the caller holds the bit generator's lock). Runs without
// the interpreter lock, as statistics() does.
std::pair<Out2<double>, Out2<double>> random_statistics(const Study& study,
                                                        nb::capsule bit_generator,
                                                        int64_t n_orders) {
  if (n_orders < 0) throw std::invalid_argument("n_orders must be at least 0");
  auto* source = static_cast<NumpyBitGenerator*>(
      PyCapsule_GetPointer(bit_generator.ptr(), "BitGenerator"));
  if (source == nullptr) throw nb::python_error();
  const norv::permutation::WordSource words{source->next_uint32, source->state};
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

Out2<int64_t> line_network_counts(const std::vector<In<double, 1>>& codes,
                                  const In<uint8_t, 1>& conversation_starts,
                                  const In<int64_t, 1>& units, int64_t n_units, int64_t window,
                                  bool binary) {
  norv::line_networks::Lines lines;
  lines.n_lines = static_cast<int64_t>(units.shape(0));
  for (const auto& column : codes) {
    if (static_cast<int64_t>(column.shape(0)) != lines.n_lines)
      throw std::invalid_argument("every code column must have one value per line");
    lines.codes.push_back(column.data());
  }
  if (static_cast<int64_t>(conversation_starts.shape(0)) != lines.n_lines)
    throw std::invalid_argument("conversation_starts must have one entry per line");
  lines.conversation_starts = conversation_starts.data();
  lines.units = units.data();
  lines.n_units = n_units;
  std::vector<int64_t> counts = norv::line_networks::unit_counts(lines, window, binary);
  const size_t k = codes.size(), n_connections = k * (k > 0 ? k - 1 : 0) / 2;
  std::unique_ptr<int64_t[]> data(new int64_t[counts.size()]);
  std::copy(counts.begin(), counts.end(), data.get());
  return adopt(std::move(data), static_cast<size_t>(n_units), n_connections);
}

std::pair<int64_t, int64_t> code_column_problems(const In<double, 1>& values) {
  const auto found = norv::line_networks::column_problems(
      values.data(), static_cast<int64_t>(values.shape(0)));
  return {found.first_nan, found.first_negative};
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

  bind_inference(m);

  m.def("code_column_problems", &code_column_problems, "values"_a,
        "(first line with NaN, first line with a negative value), -1 for none.");
  m.def("line_network_counts", &line_network_counts, "codes"_a, "conversation_starts"_a,
        "units"_a, "n_units"_a, "window"_a, "binary"_a,
        "Connection counts (units × connections) of coded lines in conversation order; "
        "window 0: the whole conversation so far.");
  bind_omnibus(m);
  bind_projection(m);
}
