// The result classes: one table per record lists its fields, and drives
// the conversion of the computed record, the properties, and the pickled
// state with its checks. Adding a field is one line in the table.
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
#include <nanobind/stl/string.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <tuple>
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
constexpr const char* kind_text() {
  if constexpr (std::is_same_v<Array, StateVector>) return "a C-contiguous 1-D float64 numpy array";
  if constexpr (std::is_same_v<Array, StateMatrix>) return "a C-contiguous 2-D float64 numpy array";
  return "a C-contiguous 2-D int64 numpy array";
}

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

  int32_t count(size_t index, const char* field) const {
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
  Array array(size_t index, const char* field) const {
    nb::handle value = items_[index];
    Array a;
    if (!value.type().is(ndarray_type_) || !nb::try_cast(value, a, /*convert=*/false))
      throw_type_error(prefix() + "'" + field + "' must be " + kind_text<Array>() +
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

std::string number_text(double v) { return nb::repr(nb::float_(v)).c_str(); }
std::string number_text(int64_t v) { return std::to_string(v); }

// What a computed member becomes in Python: the property's type, the
// conversion, and the reading of its state (type checked, nothing converted).
template <typename Member>
struct Kind;
template <>
struct Kind<int32_t> {
  using Property = nb::typed<nb::object, int>;
  static nb::object convert(int32_t v) { return nb::int_(v); }
  static int32_t read(const StateReader& in, size_t index, const char* name) {
    return in.count(index, name);
  }
  static nb::object keep(const StateReader&, size_t, int32_t v) { return nb::int_(v); }
};
template <typename State, typename Property_>
struct ArrayMember {
  using Property = nb::typed<nb::object, Property_>;
  static State read(const StateReader& in, size_t index, const char* name) {
    return in.array<State>(index, name);
  }
  static nb::object keep(const StateReader& in, size_t index, const State&) {
    return in.object(index);
  }
};
template <>
struct Kind<arma::vec> : ArrayMember<StateVector, OutVector> {
  static nb::object convert(const arma::vec& v) { return nb::cast(array_from_vector(v)); }
};
template <>
struct Kind<arma::mat> : ArrayMember<StateMatrix, OutMatrix> {
  static nb::object convert(const arma::mat& m) { return nb::cast(array_from_matrix(m)); }
};
template <>
struct Kind<arma::Mat<arma::uword>> : ArrayMember<StateIndexMatrix, OutIndexMatrix> {
  static nb::object convert(const arma::Mat<arma::uword>& m) {
    return nb::cast(index_array_from_matrix(m));
  }
};

// A field: its name, its member in the computed record, the check of its
// state's shape (against fields before it) and of its values.
struct Any {
  template <typename... Args>
  void operator()(const Args&...) const {}
};
template <typename Source, typename Member, typename Shape, typename Range>
struct Field {
  const char* name;
  Member Source::*member;
  Shape shape;
  Range range;
};
template <typename Source, typename Member, typename Shape = Any, typename Range = Any>
Field<Source, Member, Shape, Range> field(const char* name, Member Source::*member,
                                          Shape shape = {}, Range range = {}) {
  return {name, member, shape, range};
}

template <typename Fields, typename F>
void for_each_field(const Fields& fields, F&& f) {
  std::apply([&](const auto&... each) {
    size_t index = 0;
    (f(each, index++), ...);
  }, fields);
}

template <typename Array>
void check_range(const StateReader& in, const char* field, const Array& a, double lo, double hi,
                 bool nan_ok, const std::string& expected) {
  for (size_t k = 0; k < a.size(); ++k) {
    const auto v = a.data()[k];
    if (!(nan_ok && std::isnan(static_cast<double>(v))) && !(v >= lo && v <= hi))
      in.range_error(field, expected, number_text(v));
  }
}

// Every entry NaN (where nan_ok) or in [lo, hi].
struct InRange {
  double lo, hi;
  bool nan_ok;
  const char* expected;
  template <typename Array>
  void operator()(const StateReader& in, const char* name, const Array& a) const {
    check_range(in, name, a, lo, hi, nan_ok, expected);
  }
};

constexpr double inf = std::numeric_limits<double>::infinity();

// GroupStatsResult: vectors of n_dims values and 2 × n_dims matrices, n_dims
// taken from 't' as in the record.
struct GroupStatsRecord {
  using Source = modeling::GroupStats;
  using Python = PyGroupStats;
  static constexpr const char* name = "GroupStatsResult";
  static constexpr size_t t_index = 2;

  static size_t n_dims(const StateReader& in) {
    return in.array<StateVector>(t_index, "t").shape(0);
  }
  static void like_t(const StateReader& in, const char* name, size_t index, const StateVector& v) {
    if (v.shape(0) != n_dims(in)) in.shape_error(name, dims_text(n_dims(in)) + " like 't'", index);
  }
  static void two_rows_like_t(const StateReader& in, const char* name, size_t index,
                              const StateMatrix& m) {
    if (m.shape(0) != 2 || m.shape(1) != n_dims(in))
      in.shape_error(name, dims_text(2, n_dims(in)) + " to match 't'", index);
  }
  static void rank_sums(const StateReader& in, const char* name, const StateVector& v) {
    const double pairs = static_cast<double>(in.count(0, "n1")) * in.count(1, "n2");
    check_range(in, name, v, 0.0, pairs, true, "rank sums in [0, n1*n2] or NaN");
  }

  static auto fields() {
    using S = Source;
    const auto shape_v = &like_t;
    const auto shape_m = &two_rows_like_t;
    const InRange p_values{0.0, 1.0, true, "p-values in [0, 1] or NaN"};
    return std::make_tuple(
        field("n1", &S::n1), field("n2", &S::n2),
        field("t", &S::t, shape_v),
        field("df", &S::df, shape_v, InRange{0.0, inf, true, "degrees of freedom >= 0 or NaN"}),
        field("pvalue_t", &S::pvalue_t, shape_v, p_values),
        field("cohens_d", &S::cohens_d, shape_v),
        field("means", &S::means, shape_m),
        field("sds", &S::sds, shape_m, InRange{0.0, inf, true, "standard deviations >= 0 or NaN"}),
        field("U", &S::U, shape_v, &rank_sums),
        field("pvalue_u", &S::pvalue_u, shape_v, p_values),
        field("effect_r", &S::effect_r, shape_v, InRange{-1.0, 1.0, true, "effects in [-1, 1] or NaN"}),
        field("medians", &S::medians, shape_m));
  }

  static std::string repr(const Python& s) {
    return "<GroupStatsResult n1=" + std::to_string(nb::cast<int32_t>(s.fields[0])) +
           " n2=" + std::to_string(nb::cast<int32_t>(s.fields[1])) + ">";
  }
};

// NestingCandidatesResult: counts are never negative, indices name codes,
// containment is a share.
struct NestingCandidatesRecord {
  using Source = nesting::NestingCandidates;
  using Python = PyNestingCandidates;
  static constexpr const char* name = "NestingCandidatesResult";
  static constexpr size_t cooccurrence_index = 0, pairs_index = 1;

  static void square(const StateReader& in, const char* name, size_t index,
                     const StateIndexMatrix& m) {
    if (m.shape(1) != m.shape(0)) in.shape_error(name, "(n_codes, n_codes)", index);
  }
  struct TwoColumns {
    const char* expected;
    void operator()(const StateReader& in, const char* name, size_t index,
                    const StateIndexMatrix& m) const {
      if (m.shape(1) != 2) in.shape_error(name, expected, index);
    }
  };
  static void like_pairs(const StateReader& in, const char* name, size_t index,
                         const StateVector& v) {
    const size_t k = in.array<StateIndexMatrix>(pairs_index, "pairs").shape(0);
    if (v.shape(0) != k) in.shape_error(name, dims_text(k) + " like the rows of 'pairs'", index);
  }
  static void code_indices(const StateReader& in, const char* name, const StateIndexMatrix& m) {
    const size_t n_codes =
        in.array<StateIndexMatrix>(cooccurrence_index, "cooccurrence").shape(0);
    const std::string codes = "[0, " + std::to_string(n_codes) + ")";
    for (size_t k = 0; k < m.size(); ++k) {
      const int64_t index = m.data()[k];
      if (index < 0 || static_cast<uint64_t>(index) >= n_codes)
        in.range_error(name, "code indices in " + codes, std::to_string(index));
    }
  }

  static auto fields() {
    using S = Source;
    return std::make_tuple(
        field("cooccurrence", &S::cooccurrence, &square, InRange{0.0, inf, false, "counts >= 0"}),
        field("pairs", &S::pairs, TwoColumns{"(k, 2)"}, &code_indices),
        field("containment", &S::containment, &like_pairs,
              InRange{0.0, 1.0, false, "shares in [0, 1]"}),
        field("duplicates", &S::duplicates, TwoColumns{"(d, 2)"}, &code_indices));
  }

  static std::string repr(const Python& r) {
    return "<NestingCandidatesResult pairs=" + std::to_string(nb::len(nb::object(r.fields[1]))) +
           " duplicates=" + std::to_string(nb::len(nb::object(r.fields[3]))) + ">";
  }
};

template <typename Record>
constexpr size_t field_count() {
  return std::tuple_size_v<decltype(Record::fields())>;
}

template <typename Member, typename Source, typename Shape, typename Range>
Member member_type(const Field<Source, Member, Shape, Range>&);

template <typename Record>
typename Record::Python convert(const typename Record::Source& s) {
  nb::tuple out = nb::steal<nb::tuple>(PyTuple_New(field_count<Record>()));
  if (!out.is_valid()) throw nb::python_error();
  for_each_field(Record::fields(), [&](const auto& f, size_t index) {
    using Member = decltype(member_type(f));
    PyTuple_SetItem(out.ptr(), index, Kind<Member>::convert(s.*f.member).release().ptr());
  });
  return {std::move(out)};
}

// Checks every field of the state in order, type and shape, then the values;
// builds the record only once all of it passed.
template <typename Record>
void set_state(typename Record::Python& self, nb::handle state) {
  StateReader in(Record::name, state, field_count<Record>());
  const auto fields = Record::fields();
  for_each_field(fields, [&](const auto& f, size_t index) {
    using Member = decltype(member_type(f));
    f.shape(in, f.name, index, Kind<Member>::read(in, index, f.name));
  });
  nb::tuple kept = nb::steal<nb::tuple>(PyTuple_New(field_count<Record>()));
  if (!kept.is_valid()) throw nb::python_error();
  for_each_field(fields, [&](const auto& f, size_t index) {
    using Member = decltype(member_type(f));
    const auto value = Kind<Member>::read(in, index, f.name);
    f.range(in, f.name, value);
    PyTuple_SetItem(kept.ptr(), index, Kind<Member>::keep(in, index, value).release().ptr());
  });
  new (&self) typename Record::Python{std::move(kept)};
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

// The properties, __repr__ and pickling of a result class.
template <typename Record>
void add_record_members(nb::class_<typename Record::Python>& cls) {
  using Python = typename Record::Python;
  for_each_field(Record::fields(), [&](const auto& f, size_t index) {
    using Property = typename Kind<decltype(member_type(f))>::Property;
    cls.def_prop_ro(f.name, [index](const Python& r) { return nb::borrow<Property>(r.fields[index]); });
  });
  cls.def("__repr__", &Record::repr);
  cls.def("__getstate__", [](const Python& r) { return r.fields; })
      .def("__setstate__", &set_state<Record>, nb::arg("state").none(),
           nb::sig("def __setstate__(self, state: tuple) -> None"));
  add_state_constructor<Python, &set_state<Record>>(cls, Record::name);
}

}  // namespace

PyGroupStats to_python(const modeling::GroupStats& s) { return convert<GroupStatsRecord>(s); }

PyNestingCandidates to_python(const nesting::NestingCandidates& r) {
  return convert<NestingCandidatesRecord>(r);
}

void add_members(nb::class_<PyGroupStats>& cls) { add_record_members<GroupStatsRecord>(cls); }

void add_members(nb::class_<PyNestingCandidates>& cls) {
  add_record_members<NestingCandidatesRecord>(cls);
}

}  // namespace norv::bindings
