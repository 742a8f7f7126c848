// norv._kernels: the refit permutation inference (norv._inference checks
// every argument first). Designs and statistics are built once per study;
// the loops over relabellings run without the interpreter lock.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "inference/inference.hpp"
#include "package_bindings/arrays.hpp"
#include "package_bindings/bit_generator.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using norv::package_bindings::adopt;
using norv::package_bindings::In;
using Out = norv::package_bindings::Out2<double>;

namespace inf = norv::inference;

// Allocates one row of n_outputs doubles per labelling, so 1000 labellings of a statistic with 4
// outputs take 4000 doubles. The array form of new leaves them uninitialised, so the kernel called
// next has to write every element before the buffer reaches Python. A negative n would wrap to a
// huge size_t here, which is why callers taking a count from Python check it first.
std::unique_ptr<double[]> room(const inf::Statistic& statistic, int64_t n) {
  return std::unique_ptr<double[]>(
      new double[static_cast<size_t>(n) * static_cast<size_t>(statistic.n_outputs())]);
}

Out given(const inf::Statistic& statistic, const In<uint8_t, 2>& labellings, int64_t n_groups) {
  // The kernel below gets a bare pointer and a row count but no column count, so a width other
  // than n_units has to be refused here.
  if (static_cast<int64_t>(labellings.shape(1)) != statistic.n_units())
    throw std::invalid_argument("labellings must have one column per unit");
  const int64_t n = static_cast<int64_t>(labellings.shape(0));
  auto out = room(statistic, n);
  {
    // Only raw pointers and C++ objects are used while the lock is released. The inner scope ends
    // before adopt, which creates Python objects and needs the lock again; if the kernel throws,
    // unwinding retakes the lock and the unique_ptr frees the buffer.
    nb::gil_scoped_release unlocked;
    inf::given_statistics(statistic, labellings.data(), n, n_groups, out.get());
  }
  return adopt(std::move(out), static_cast<size_t>(n), static_cast<size_t>(statistic.n_outputs()));
}

// Relabellings drawn from a numpy bit generator's 32-bit stream (the caller
// holds the bit generator's lock).
Out drawn(const inf::Design& design, const inf::Statistic& statistic, nb::capsule bit_generator,
          int64_t n_draws) {
  // Must come before room, where the count is cast to an unsigned size. Zero passes and gives an
  // array with no rows.
  if (n_draws < 0) throw std::invalid_argument("n_draws must be at least 0");
  // Unpacked from the capsule while the interpreter lock is still held. The by-value capsule
  // argument keeps its own reference for the whole call, including the unlocked part.
  const norv::permutation::WordSource words = norv::package_bindings::word_source(bit_generator);
  auto out = room(statistic, n_draws);
  {
    nb::gil_scoped_release unlocked;
    inf::random_statistics(design, statistic, words, n_draws, out.get());
  }
  return adopt(std::move(out), static_cast<size_t>(n_draws),
               static_cast<size_t>(statistic.n_outputs()));
}

// The same from numpy's PCG64 state (128-bit numbers as high and low
// halves); returns the statistics and the advanced state.
nb::tuple pcg64_drawn(const inf::Design& design, const inf::Statistic& statistic,
                      uint64_t state_high, uint64_t state_low, uint64_t increment_high,
                      uint64_t increment_low, bool has_uint32, uint32_t uinteger,
                      int64_t n_draws) {
  if (n_draws < 0) throw std::invalid_argument("n_draws must be at least 0");
  // A generator local to this call, so no numpy object is touched while drawing. PCG64 yields 64
  // bits at a time; has_uint32 and uinteger carry the unused 32-bit half, without which a resumed
  // stream would skip a word.
  norv::permutation::Pcg64 generator(state_high, state_low, increment_high, increment_low,
                                     has_uint32, uinteger);
  auto out = room(statistic, n_draws);
  {
    nb::gil_scoped_release unlocked;
    inf::random_statistics(design, statistic, generator, n_draws, out.get());
  }
  // The state is read only after all draws are done. The increment is left out because it stays
  // constant for a stream, so the caller passes the same one again to continue.
  return nb::make_tuple(adopt(std::move(out), static_cast<size_t>(n_draws),
                              static_cast<size_t>(statistic.n_outputs())),
                        nb::make_tuple(generator.state_high(), generator.state_low(),
                                       generator.has_word(), generator.word()));
}

}  // namespace

// Statistic is registered before the three classes that name it as their base, as nanobind
// requires. The functions at the end take a Statistic reference, so each accepts any of the three.
void bind_inference(nb::module_& m) {
  nb::class_<inf::Design>(m, "Design",
                          "Which relabellings a design allows: blocks of units permuted "
                          "within strata.")
      .def(nb::init<std::vector<int64_t>, std::vector<int64_t>, std::vector<int64_t>,
                    std::vector<int64_t>, int64_t>(),
           "unit_block"_a, "stratum_starts"_a, "stratum_blocks"_a, "group_counts"_a,
           "n_groups"_a)
      .def_prop_ro("n_units", &inf::Design::n_units)
      .def_prop_ro("n_groups", &inf::Design::n_groups);

  // No constructor is bound, so Python obtains a Statistic only through a derived class.
  nb::class_<inf::Statistic>(m, "Statistic", "A statistic of a labelling of the units.")
      .def_prop_ro("n_units", &inf::Statistic::n_units)
      .def_prop_ro("n_outputs", &inf::Statistic::n_outputs);
  nb::class_<inf::FixedAxes, inf::Statistic>(
      m, "FixedAxes", "Welch t then rank-sum U of group 0 on each fixed column.")
      .def("__init__", [](inf::FixedAxes* self, const In<double, 2>& points) {
        // nanobind hands over allocated but unconstructed storage, hence placement new. The In
        // type admits only C-contiguous arrays, so a pointer and two extents describe the input
        // fully.
        new (self) inf::FixedAxes(points.data(), static_cast<int64_t>(points.shape(0)),
                                  static_cast<int64_t>(points.shape(1)));
      }, "points"_a);
  nb::class_<inf::RefitAxis, inf::Statistic>(
      m, "RefitAxis", "Welch t and rank-sum U of group 0 on the group axis refitted per labelling.")
      .def("__init__", [](inf::RefitAxis* self, const In<double, 2>& centred) {
        new (self) inf::RefitAxis(centred.data(), static_cast<int64_t>(centred.shape(0)),
                                  static_cast<int64_t>(centred.shape(1)));
      }, "centred"_a);
  nb::class_<inf::NetworkTest, inf::Statistic>(
      m, "NetworkTest", "Pseudo-F of the networks; with two groups also each connection's "
      "Welch t and the largest |t|.")
      .def("__init__", [](inf::NetworkTest* self, const In<double, 2>& networks,
                          int64_t n_groups) {
        // Unlike the other two statistics, this one fixes its group count at construction.
        new (self) inf::NetworkTest(networks.data(), static_cast<int64_t>(networks.shape(0)),
                                    static_cast<int64_t>(networks.shape(1)), n_groups);
      }, "networks"_a, "n_groups"_a);

  // The labels are written as bytes into a vector sized to n_units beforehand, then widened and
  // returned as a Python list.
  m.def("design_observed", [](const inf::Design& design) {
    std::vector<uint8_t> labels(static_cast<size_t>(design.n_units()));
    design.observed(labels.data());
    return std::vector<int64_t>(labels.begin(), labels.end());
  }, "design"_a, "The observed group of each unit.");
  m.def("given_statistics", &given, "statistic"_a, "labellings"_a, "n_groups"_a,
        "The statistic (labellings × outputs) of each row of labellings (a group per unit).");
  m.def("drawn_statistics", &drawn, "design"_a, "statistic"_a, "bit_generator"_a, "n_draws"_a,
        "The statistic of n_draws relabellings drawn with Generator.permutation's shuffle per "
        "stratum from a numpy bit generator's capsule (hold its lock).");
  m.def("pcg64_drawn_statistics", &pcg64_drawn, "design"_a, "statistic"_a, "state_high"_a,
        "state_low"_a, "inc_high"_a, "inc_low"_a, "has_uint32"_a, "uinteger"_a, "n_draws"_a,
        "As drawn_statistics, from a PCG64 state here; returns (statistics, (state_high, "
        "state_low, has_uint32, uinteger)).");
}
