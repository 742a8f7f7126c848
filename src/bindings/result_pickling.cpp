// Pickle and copy support for the result classes.
//
// The state is a plain tuple of the record's fields: the counts as ints and
// the arrays as the numpy arrays themselves, which pickle (out of band with
// protocol 5) and deep-copy on their own. The classes keep no constructor:
// pickle and copy make an uninitialised instance with __new__ and hand the
// state to __setstate__, which checks all of it before it builds the record
// in place, so a bad state leaves no half-built object behind.
#include <nanobind/ndarray.h>

#include <cstdint>
#include <limits>
#include <new>
#include <string>

#include "bindings/results.hpp"

namespace nb = nanobind;

namespace norv::bindings {

namespace {

using StateVector = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using StateMatrix = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using StateIndexMatrix = nb::ndarray<const int64_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

[[noreturn]] void throw_type_error(const std::string& message) {
  throw nb::type_error(message.c_str());
}

[[noreturn]] void throw_value_error(const std::string& message) {
  throw nb::value_error(message.c_str());
}

template <typename Array>
struct ArrayKind;
template <>
struct ArrayKind<StateVector> {
  static constexpr const char* text = "a C-contiguous 1-D float64 numpy array";
};
template <>
struct ArrayKind<StateMatrix> {
  static constexpr const char* text = "a C-contiguous 2-D float64 numpy array";
};
template <>
struct ArrayKind<StateIndexMatrix> {
  static constexpr const char* text = "a C-contiguous 2-D int64 numpy array";
};

// Reads a state tuple's fields in order, naming the field in every error.
class StateReader {
 public:
  StateReader(const char* cls, nb::handle state, size_t n_fields) : cls_(cls) {
    if (!nb::isinstance<nb::tuple>(state))
      throw_type_error(prefix() + "expected a tuple of " + std::to_string(n_fields) +
                       " items, got " + type_name(state));
    items_ = nb::borrow<nb::tuple>(state);
    if (items_.size() != n_fields)
      throw_value_error(prefix() + "expected a tuple of " + std::to_string(n_fields) +
                        " items, got " + std::to_string(items_.size()));
    ndarray_type_ = nb::module_::import_("numpy").attr("ndarray");
  }

  int32_t count(size_t index, const char* field) {
    nb::handle value = items_[index];
    if (!nb::isinstance<nb::int_>(value) || nb::isinstance<nb::bool_>(value))
      throw_type_error(prefix() + "'" + field + "' must be an int, got " + type_name(value));
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow != 0 || v < 0 || v > std::numeric_limits<int32_t>::max())
      throw_value_error(prefix() + "'" + field + "' must be in [0, 2147483647], got " +
                        nb::repr(value).c_str());
    return static_cast<int32_t>(v);
  }

  // Only plain numpy arrays of the exact element type and dimensionality
  // pass, as group_stats and nesting_candidates make them; nothing is
  // converted.
  template <typename Array>
  Array array(size_t index, const char* field) {
    nb::handle value = items_[index];
    Array a;
    if (!value.type().is(ndarray_type_) || !nb::try_cast(value, a, /*convert=*/false))
      throw_type_error(prefix() + "'" + field + "' must be " + ArrayKind<Array>::text +
                       ", got " + describe(value));
    return a;
  }

  nb::object object(size_t index) const { return nb::borrow(items_[index]); }

  [[noreturn]] void shape_error(const char* field, const std::string& expected,
                                size_t index) const {
    throw_value_error(prefix() + "'" + field + "' must have shape " + expected + ", got " +
                      nb::repr(items_[index].attr("shape")).c_str());
  }

 private:
  std::string prefix() const { return std::string("invalid ") + cls_ + " state: "; }

  // "list", "numpy.ndarray", "numpy.ma.MaskedArray"
  static std::string type_name(nb::handle value) {
    const nb::object module = value.type().attr("__module__");
    const nb::object name = value.type().attr("__qualname__");
    const std::string qualname = nb::str(nb::handle(name)).c_str();
    const std::string prefix = nb::str(nb::handle(module)).c_str();
    return prefix == "builtins" ? qualname : prefix + "." + qualname;
  }

  std::string describe(nb::handle value) const {
    if (!nb::isinstance(value, ndarray_type_)) return type_name(value);
    const nb::object dtype = value.attr("dtype");  // str() keeps a byte order mark: '>f8'
    return type_name(value) + " of dtype " + nb::str(nb::handle(dtype)).c_str() + " and shape " +
           nb::repr(value.attr("shape")).c_str();
  }

  const char* cls_;
  nb::tuple items_;
  nb::object ndarray_type_;
};

std::string dims_text(size_t rows, size_t cols) {
  return "(" + std::to_string(rows) + ", " + std::to_string(cols) + ")";
}

std::string dims_text(size_t length) { return "(" + std::to_string(length) + ",)"; }

// The ten arrays in state order (after n1 and n2): vectors of n_dims
// values and 2 × n_dims matrices, n_dims taken from 't' as in the record.
struct ArrayField {
  const char* name;
  bool matrix;
};
constexpr ArrayField kGroupStatsArrays[] = {
    {"t", false},        {"df", false},  {"pvalue_t", false}, {"cohens_d", false},
    {"means", true},     {"sds", true},  {"U", false},        {"pvalue_u", false},
    {"effect_r", false}, {"medians", true}};

void set_group_stats_state(PyGroupStats& self, nb::handle state) {
  StateReader in("GroupStatsResult", state, 12);
  const int32_t n1 = in.count(0, "n1");
  const int32_t n2 = in.count(1, "n2");
  const size_t n_dims = in.array<StateVector>(2, "t").shape(0);
  for (size_t k = 0; k < 10; ++k) {
    const ArrayField& field = kGroupStatsArrays[k];
    const size_t index = 2 + k;
    if (field.matrix) {
      const StateMatrix m = in.array<StateMatrix>(index, field.name);
      if (m.shape(0) != 2 || m.shape(1) != n_dims)
        in.shape_error(field.name, dims_text(2, n_dims) + " to match 't'", index);
    } else if (in.array<StateVector>(index, field.name).shape(0) != n_dims) {
      in.shape_error(field.name, dims_text(n_dims) + " like 't'", index);
    }
  }

  new (&self) PyGroupStats{n1,           n2,           in.object(2),  in.object(3),
                           in.object(4), in.object(5), in.object(6),  in.object(7),
                           in.object(8), in.object(9), in.object(10), in.object(11)};
}

void set_nesting_candidates_state(PyNestingCandidates& self, nb::handle state) {
  StateReader in("NestingCandidatesResult", state, 4);
  const StateIndexMatrix cooccurrence = in.array<StateIndexMatrix>(0, "cooccurrence");
  const StateIndexMatrix pairs = in.array<StateIndexMatrix>(1, "pairs");
  const StateVector containment = in.array<StateVector>(2, "containment");
  const StateIndexMatrix duplicates = in.array<StateIndexMatrix>(3, "duplicates");

  const size_t n_codes = cooccurrence.shape(0);
  if (cooccurrence.shape(1) != n_codes)
    in.shape_error("cooccurrence", "(n_codes, n_codes)", 0);
  if (pairs.shape(1) != 2) in.shape_error("pairs", "(k, 2)", 1);
  if (containment.shape(0) != pairs.shape(0))
    in.shape_error("containment", dims_text(pairs.shape(0)) + " like the rows of 'pairs'", 2);
  if (duplicates.shape(1) != 2) in.shape_error("duplicates", "(d, 2)", 3);

  new (&self) PyNestingCandidates{in.object(0), in.object(1), in.object(2), in.object(3)};
}

}  // namespace

void add_pickling(nb::class_<PyGroupStats>& cls) {
  cls.def("__getstate__",
          [](const PyGroupStats& s) {
            return nb::make_tuple(s.n1, s.n2, s.t, s.df, s.pvalue_t, s.cohens_d, s.means, s.sds,
                                  s.U, s.pvalue_u, s.effect_r, s.medians);
          })
      .def("__setstate__", &set_group_stats_state, nb::arg("state").none(),
           nb::sig("def __setstate__(self, state: tuple) -> None"));
}

void add_pickling(nb::class_<PyNestingCandidates>& cls) {
  cls.def("__getstate__",
          [](const PyNestingCandidates& s) {
            return nb::make_tuple(s.cooccurrence, s.pairs, s.containment, s.duplicates);
          })
      .def("__setstate__", &set_nesting_candidates_state, nb::arg("state").none(),
           nb::sig("def __setstate__(self, state: tuple) -> None"));
}

}  // namespace norv::bindings
