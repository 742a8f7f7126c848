// Pickle and copy support for the result classes.
//
// The state is a plain tuple of the record's fields: the counts as ints and
// the arrays as the numpy arrays themselves, which pickle (out of band with
// protocol 5) and deep-copy on their own. The classes keep no constructor:
// pickle and copy rebuild an instance with __new__(cls, state), which checks
// all of the state (shapes and value ranges) before it builds the record,
// so unpickling either returns a complete, valid result or raises. There is
// no way to an instance without its state: __new__ refuses to make one, so
// a payload that skips or withholds the state fails instead of handing back
// an empty object.
#include <nanobind/ndarray.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <utility>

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

  [[noreturn]] void range_error(const char* field, const std::string& expected,
                                const std::string& got) const {
    throw_value_error(prefix() + "'" + field + "' must hold " + expected + ", got " + got);
  }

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

std::string number_text(double v) { return nb::repr(nb::float_(v)).c_str(); }

// Every entry of a float64 state array is NaN or lies in [lo, hi].
void check_range(const StateReader& in, const char* field, const double* values, size_t count,
                 double lo, double hi, const char* expected) {
  for (size_t k = 0; k < count; ++k)
    if (!std::isnan(values[k]) && !(values[k] >= lo && values[k] <= hi))
      in.range_error(field, expected, number_text(values[k]));
}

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
  // The entries group_stats could have produced (NaN marks an entry not set).
  constexpr double inf = std::numeric_limits<double>::infinity();
  const double pairs = static_cast<double>(n1) * static_cast<double>(n2);
  const auto values = [&](size_t index) { return in.array<StateVector>(index, "").data(); };
  const auto matrix = [&](size_t index) { return in.array<StateMatrix>(index, "").data(); };
  check_range(in, "df", values(3), n_dims, 0.0, inf, "degrees of freedom >= 0 or NaN");
  check_range(in, "pvalue_t", values(4), n_dims, 0.0, 1.0, "p-values in [0, 1] or NaN");
  check_range(in, "sds", matrix(7), 2 * n_dims, 0.0, inf, "standard deviations >= 0 or NaN");
  check_range(in, "U", values(8), n_dims, 0.0, pairs, "rank sums in [0, n1*n2] or NaN");
  check_range(in, "pvalue_u", values(9), n_dims, 0.0, 1.0, "p-values in [0, 1] or NaN");
  check_range(in, "effect_r", values(10), n_dims, -1.0, 1.0, "effects in [-1, 1] or NaN");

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

  // Counts are never negative, indices name codes, containment is a share.
  const std::string codes = "[0, " + std::to_string(n_codes) + ")";
  for (size_t k = 0; k < n_codes * n_codes; ++k)
    if (cooccurrence.data()[k] < 0)
      in.range_error("cooccurrence", "counts >= 0", std::to_string(cooccurrence.data()[k]));
  for (const auto& [field, table] : {std::pair{"pairs", &pairs}, {"duplicates", &duplicates}})
    for (size_t k = 0; k < 2 * table->shape(0); ++k) {
      const int64_t index = table->data()[k];
      if (index < 0 || static_cast<uint64_t>(index) >= n_codes)
        in.range_error(field, "code indices in " + codes, std::to_string(index));
    }
  for (size_t k = 0; k < containment.shape(0); ++k) {
    const double share = containment.data()[k];
    if (!(share >= 0.0 && share <= 1.0))
      in.range_error("containment", "shares in [0, 1]", number_text(share));
  }

  new (&self) PyNestingCandidates{in.object(0), in.object(1), in.object(2), in.object(3)};
}

// __new__(cls, state), the type's own allocation slot: a complete instance
// built from a checked state. Unpickling (the NEWOBJ opcode), copy and
// cls.__new__ all come here. The slot is replaced after nanobind made the
// class, so calling the class still reports that it has no constructor,
// nanobind's own results are built as before (it allocates directly), and
// object.__new__ still refuses the class.
template <typename Record, void (*SetState)(Record&, nb::handle)>
struct StateConstructor {
  static inline PyTypeObject* type = nullptr;
  static inline const char* name = nullptr;

  static PyObject* make(PyTypeObject* cls, PyObject* args, PyObject* kwargs) noexcept {
    try {
      if (cls != type)
        throw nb::type_error((std::string(name) + ".__new__(X): X is not " + name).c_str());
      if (PyTuple_Size(args) != 1 || (kwargs != nullptr && PyDict_Size(kwargs) != 0))
        throw nb::type_error((std::string(name) +
                              " has no constructor: instances come from its function, "
                              "or from unpickling with their state")
                                 .c_str());
      nb::object self = nb::inst_alloc(nb::handle(reinterpret_cast<PyObject*>(cls)));
      SetState(*nb::inst_ptr<Record>(self), PyTuple_GetItem(args, 0));  // raises before building
      nb::inst_mark_ready(self);
      return self.release().ptr();
    } catch (nb::python_error& e) {
      e.restore();
    } catch (const nb::builtin_exception& e) {
      PyErr_SetString(e.type() == nb::exception_type::value_error ? PyExc_ValueError
                                                                  : PyExc_TypeError,
                      e.what());
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
    } catch (const std::exception& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
  }
};

// Points the type's allocation slot at `make`. The stable ABI hides the
// slot's place in the type object (as a Python-level __new__ it would let
// object.__new__ build an instance with no state), so there the slot is
// found by the function it holds now, among the words of the type object.
void set_new_slot(PyTypeObject* type, newfunc make) {
#ifdef Py_LIMITED_API
  void* current = PyType_GetSlot(type, Py_tp_new);
  nb::handle metatype(reinterpret_cast<PyObject*>(Py_TYPE(reinterpret_cast<PyObject*>(type))));
  const size_t words = nb::cast<size_t>(metatype.attr("__basicsize__")) / sizeof(void*);
  void** slots = reinterpret_cast<void**>(type);
  size_t found = words;
  for (size_t k = 0; k < words; ++k) {
    if (slots[k] != current) continue;
    if (found != words) throw std::runtime_error("set_new_slot: the allocation slot is ambiguous");
    found = k;
  }
  if (found == words || current == nullptr)
    throw std::runtime_error("set_new_slot: the allocation slot was not found");
  slots[found] = reinterpret_cast<void*>(make);
#else
  type->tp_new = make;
#endif
  PyType_Modified(type);
}

template <typename Record, void (*SetState)(Record&, nb::handle)>
void add_state_constructor(nb::class_<Record>& cls, const char* name) {
  using Constructor = StateConstructor<Record, SetState>;
  Constructor::type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  Constructor::name = name;
  set_new_slot(Constructor::type, &Constructor::make);

  // Protocol 2 and later rebuild through __new__ with the state (the
  // NEWOBJ opcode); 0 and 1 would need a constructor.
  nb::object newobj = nb::module_::import_("copyreg").attr("__newobj__");
  cls.def(
      "__reduce_ex__",
      [newobj, name](nb::handle self, int protocol) {
        if (protocol < 2)
          throw nb::type_error(("cannot pickle '" + std::string(name) +
                                "' object with protocol " + std::to_string(protocol))
                                   .c_str());
        return nb::make_tuple(newobj, nb::make_tuple(self.type(), self.attr("__getstate__")()));
      },
      nb::arg("protocol"));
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
  add_state_constructor<PyGroupStats, &set_group_stats_state>(cls, "GroupStatsResult");
}

void add_pickling(nb::class_<PyNestingCandidates>& cls) {
  cls.def("__getstate__",
          [](const PyNestingCandidates& s) {
            return nb::make_tuple(s.cooccurrence, s.pairs, s.containment, s.duplicates);
          })
      .def("__setstate__", &set_nesting_candidates_state, nb::arg("state").none(),
           nb::sig("def __setstate__(self, state: tuple) -> None"));
  add_state_constructor<PyNestingCandidates, &set_nesting_candidates_state>(
      cls, "NestingCandidatesResult");
}

}  // namespace norv::bindings
