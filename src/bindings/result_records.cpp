// The result classes: one table per record lists its fields and the shape
// each must have, and drives the conversion of the computed record, the
// properties, and the reading of the pickled state; the record's value checks
// follow. Adding a field is one line in the table.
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
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bindings/results.hpp"

namespace nb = nanobind;

namespace norv::bindings {

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

// A computed member as its property returns it.
using Count = nb::typed<nb::object, int>;
Count exported(int32_t v) { return nb::borrow<Count>(nb::int_(v)); }
OutVector exported(const arma::vec& v) { return array_from_vector(v); }
OutMatrix exported(const arma::mat& m) { return array_from_matrix(m); }
OutIndexMatrix exported(const arma::Mat<arma::uword>& m) { return index_array_from_matrix(m); }

// What the state holds for a member: an int (no dimensions), or a numpy array.
struct Kind {
  size_t ndim;
  bool integers;
};
template <typename Member> constexpr Kind kind_of = {0, true};
template <> constexpr Kind kind_of<arma::vec> = {1, false};
template <> constexpr Kind kind_of<arma::mat> = {2, false};
template <> constexpr Kind kind_of<arma::Mat<arma::uword>> = {2, true};

// The shape a field's array must have: each extent a number, `any`, or
// `like`, the first extent of the field at index `of` (an earlier one, or the
// field itself). `text` names the shape in errors, "%s" standing for the
// expected extents.
constexpr long any = -1, like = -2;
struct Shape {
  long extent[2] = {any, any};
  size_t of = 0;
  const char* text = "";
};

template <typename Source, typename Member>
struct Field {
  const char* name;
  Member Source::*member;
  Kind kind;
  Shape shape;
};
template <typename Source, typename Member>
Field<Source, Member> field(const char* name, Member Source::*member, Shape shape = {}) {
  return {name, member, kind_of<Member>, shape};
}

template <typename Fields, typename F>
void for_each_field(const Fields& fields, F&& f) {
  std::apply([&](const auto&... each) {
    size_t index = 0;
    (f(each, index++), ...);
  }, fields);
}

std::string number_text(double v) { return nb::repr(nb::float_(v)).c_str(); }
std::string number_text(int64_t v) { return std::to_string(v); }

std::string dims_text(const size_t* extent, size_t ndim) {
  return ndim == 1 ? "(" + std::to_string(extent[0]) + ",)"
                   : "(" + std::to_string(extent[0]) + ", " + std::to_string(extent[1]) + ")";
}

std::string str_text(nb::handle value) { return nb::str(value).c_str(); }

// "list", "numpy.ndarray", "numpy.ma.MaskedArray"
std::string type_text(nb::handle value) {
  const std::string module = str_text(value.type().attr("__module__"));
  const std::string name = str_text(value.type().attr("__qualname__"));
  return module == "builtins" ? name : module + "." + name;
}

using StateArray = nb::ndarray<nb::ro, nb::c_contig, nb::device::cpu>;

// A pickled state, read field by field in the table's order. Only ints and
// plain numpy arrays of the exact element type and dimensionality pass, as
// the computations make them; nothing is converted. Every error names the
// class and the field.
class State {
 public:
  State(const char* cls, nb::handle state, size_t n_fields) : cls_(cls) {
    if (!nb::isinstance<nb::tuple>(state))
      fail(PyExc_TypeError, "expected a tuple of " + std::to_string(n_fields) + " items, got " +
                                type_text(state));
    items_ = nb::borrow<nb::tuple>(state);
    if (items_.size() != n_fields)
      fail(PyExc_ValueError, "expected a tuple of " + std::to_string(n_fields) + " items, got " +
                                 std::to_string(items_.size()));
    ndarray_type_ = nb::module_::import_("numpy").attr("ndarray");
  }

  // The next field: its type, then its shape against the fields before.
  void read(const char* name, Kind kind, const Shape& shape) {
    const nb::handle value = items_[names_.size()];
    names_.push_back(name);
    arrays_.emplace_back();
    if (kind.ndim == 0) return kept_.append(nb::int_(read_count(name, value)));
    kept_.append(value);  // as it came
    StateArray& a = arrays_.back();
    if (!value.type().is(ndarray_type_) || !nb::try_cast(value, a, /*convert=*/false) ||
        a.ndim() != kind.ndim ||
        a.dtype() != (kind.integers ? nb::dtype<int64_t>() : nb::dtype<double>()))
      fail(PyExc_TypeError, field(name) + "must be a C-contiguous " + std::to_string(kind.ndim) +
                                "-D " + (kind.integers ? "int64" : "float64") +
                                " numpy array, got " + describe(value));
    size_t expected[2];
    bool matches = true;
    for (size_t axis = 0; axis < kind.ndim; ++axis) {
      const long want = shape.extent[axis];
      expected[axis] = want == like ? arrays_[shape.of].shape(0) : static_cast<size_t>(want);
      matches = matches && (want == any || a.shape(axis) == expected[axis]);
    }
    if (matches) return;
    std::string text = shape.text;
    if (const size_t at = text.find("%s"); at != std::string::npos)
      text.replace(at, 2, dims_text(expected, kind.ndim));
    fail(PyExc_ValueError, field(name) + "must have shape " + text + ", got " +
                               nb::repr(value.attr("shape")).c_str());
  }

  int32_t count(const char* name) const { return nb::cast<int32_t>(kept_[index_of(name)]); }
  size_t extent(const char* name) const { return arrays_[index_of(name)].shape(0); }

  // Every entry of the array NaN (where nan_ok) or in [lo, hi]; `text` says so.
  void check(const char* name, double lo, double hi, bool nan_ok, const std::string& text) const {
    const StateArray& a = arrays_[index_of(name)];
    auto scan = [&](const auto* data) {
      for (size_t k = 0; k < a.size(); ++k) {
        const double v = static_cast<double>(data[k]);
        if (!(nan_ok && std::isnan(v)) && !(v >= lo && v <= hi))
          fail(PyExc_ValueError,
               field(name) + "must hold " + text + ", got " + number_text(data[k]));
      }
    };
    if (a.dtype() == nb::dtype<double>()) scan(static_cast<const double*>(a.data()));
    else scan(static_cast<const int64_t*>(a.data()));
  }

  // The state as kept: counts as ints, arrays as they came.
  nb::tuple kept() const { return nb::tuple(kept_); }

 private:
  [[noreturn]] void fail(PyObject* type, const std::string& message) const {
    PyErr_SetString(type, (std::string("invalid ") + cls_ + " state: " + message).c_str());
    throw nb::python_error();
  }

  static std::string field(const char* name) { return std::string("'") + name + "' "; }

  size_t index_of(const char* name) const {
    size_t k = 0;
    while (std::strcmp(names_[k], name) != 0) ++k;
    return k;
  }

  int32_t read_count(const char* name, nb::handle value) const {
    if (!nb::isinstance<nb::int_>(value) || nb::isinstance<nb::bool_>(value))
      fail(PyExc_TypeError, field(name) + "must be an int, got " + type_text(value));
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow != 0 || v < 0 || v > std::numeric_limits<int32_t>::max())
      fail(PyExc_ValueError, field(name) + "must be in [0, 2147483647], got " +
                                 nb::repr(value).c_str());
    return static_cast<int32_t>(v);
  }

  std::string describe(nb::handle value) const {
    if (!nb::isinstance(value, ndarray_type_)) return type_text(value);
    // str() of the dtype keeps a byte order mark: '>f8'
    return type_text(value) + " of dtype " + str_text(value.attr("dtype")) + " and shape " +
           nb::repr(value.attr("shape")).c_str();
  }

  const char* cls_;
  nb::tuple items_;
  nb::object ndarray_type_;
  std::vector<const char*> names_;
  std::vector<StateArray> arrays_;  // empty for counts
  nb::list kept_;
};

template <typename Source>
struct Record;

// GroupStatsResult: vectors of n_dims values and 2 × n_dims matrices, n_dims
// taken from 't' as in the record.
template <>
struct Record<modeling::GroupStats> {
  static constexpr const char* name = "GroupStatsResult";

  static auto fields() {
    using S = modeling::GroupStats;
    const Shape like_t{{like, any}, 2, "%s like 't'"}, two_rows{{2, like}, 2, "%s to match 't'"};
    return std::make_tuple(
        field("n1", &S::n1), field("n2", &S::n2), field("t", &S::t),
        field("df", &S::df, like_t), field("pvalue_t", &S::pvalue_t, like_t),
        field("cohens_d", &S::cohens_d, like_t), field("means", &S::means, two_rows),
        field("sds", &S::sds, two_rows), field("U", &S::U, like_t),
        field("pvalue_u", &S::pvalue_u, like_t), field("effect_r", &S::effect_r, like_t),
        field("medians", &S::medians, two_rows));
  }

  static void check_values(const State& in) {
    const double pairs = static_cast<double>(in.count("n1")) * in.count("n2");
    in.check("df", 0.0, inf, true, "degrees of freedom >= 0 or NaN");
    in.check("pvalue_t", 0.0, 1.0, true, "p-values in [0, 1] or NaN");
    in.check("sds", 0.0, inf, true, "standard deviations >= 0 or NaN");
    in.check("U", 0.0, pairs, true, "rank sums in [0, n1*n2] or NaN");
    in.check("pvalue_u", 0.0, 1.0, true, "p-values in [0, 1] or NaN");
    in.check("effect_r", -1.0, 1.0, true, "effects in [-1, 1] or NaN");
  }

  static std::string repr(const PyResult<modeling::GroupStats>& s) {
    return "<GroupStatsResult n1=" + std::to_string(nb::cast<int32_t>(s.fields[0])) +
           " n2=" + std::to_string(nb::cast<int32_t>(s.fields[1])) + ">";
  }
};

// NestingCandidatesResult: counts are never negative, indices name codes,
// containment is a share.
template <>
struct Record<nesting::NestingCandidates> {
  static constexpr const char* name = "NestingCandidatesResult";

  static auto fields() {
    using S = nesting::NestingCandidates;
    return std::make_tuple(
        field("cooccurrence", &S::cooccurrence, {{any, like}, 0, "(n_codes, n_codes)"}),
        field("pairs", &S::pairs, {{any, 2}, 0, "(k, 2)"}),
        field("containment", &S::containment, {{like, any}, 1, "%s like the rows of 'pairs'"}),
        field("duplicates", &S::duplicates, {{any, 2}, 0, "(d, 2)"}));
  }

  static void check_values(const State& in) {
    const size_t n_codes = in.extent("cooccurrence");
    const std::string codes = "code indices in [0, " + std::to_string(n_codes) + ")";
    in.check("cooccurrence", 0.0, inf, false, "counts >= 0");
    in.check("pairs", 0.0, n_codes - 1.0, false, codes);
    in.check("containment", 0.0, 1.0, false, "shares in [0, 1]");
    in.check("duplicates", 0.0, n_codes - 1.0, false, codes);
  }

  static std::string repr(const PyResult<nesting::NestingCandidates>& r) {
    return "<NestingCandidatesResult pairs=" + std::to_string(nb::len(nb::object(r.fields[1]))) +
           " duplicates=" + std::to_string(nb::len(nb::object(r.fields[3]))) + ">";
  }
};

// Checks every field of the state in order, type and shape, then the values;
// builds the record only once all of it passed.
template <typename Source>
void set_state(PyResult<Source>& self, nb::handle state) {
  const auto fields = Record<Source>::fields();
  State in(Record<Source>::name, state, std::tuple_size_v<decltype(fields)>);
  for_each_field(fields, [&](const auto& f, size_t) { in.read(f.name, f.kind, f.shape); });
  Record<Source>::check_values(in);
  new (&self) PyResult<Source>{in.kept()};
}

// __new__(cls, state), the type's own allocation slot: a complete instance
// built from a checked state. Unpickling (the NEWOBJ opcode), copy and
// cls.__new__ all come here. The slot is replaced after nanobind made the
// class, so calling the class still reports that it has no constructor,
// nanobind's own results are built as before (it allocates directly), and
// object.__new__ still refuses the class.
template <typename Source>
PyObject* new_from_state(PyTypeObject* cls, PyObject* args, PyObject* kwargs) noexcept {
  const char* name = Record<Source>::name;
  if (cls != reinterpret_cast<PyTypeObject*>(nb::type<PyResult<Source>>().ptr()))
    return PyErr_Format(PyExc_TypeError, "%s.__new__(X): X is not %s", name, name);
  if (PyTuple_Size(args) != 1 || (kwargs != nullptr && PyDict_Size(kwargs) != 0))
    return PyErr_Format(PyExc_TypeError,
                        "%s has no constructor: instances come from its function, "
                        "or from unpickling with their state", name);
  try {
    nb::object self = nb::inst_alloc(nb::handle(reinterpret_cast<PyObject*>(cls)));
    set_state(*nb::inst_ptr<PyResult<Source>>(self), PyTuple_GetItem(args, 0));
    nb::inst_mark_ready(self);
    return self.release().ptr();
  } catch (nb::python_error& e) {
    e.restore();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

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

}  // namespace

template <typename Source>
PyResult<Source> to_python(const Source& s) {
  return {std::apply([&](const auto&... f) { return nb::make_tuple(exported(s.*f.member)...); },
                     Record<Source>::fields())};
}

template <typename Source>
void bind_result_class(nb::module_& m, const char* doc) {
  using R = Record<Source>;
  nb::class_<PyResult<Source>> cls(m, R::name, doc);
  for_each_field(R::fields(), [&](const auto& f, size_t index) {
    using Property = decltype(exported(std::declval<Source>().*f.member));
    cls.def_prop_ro(f.name, [index](const PyResult<Source>& r) {
      return nb::borrow<Property>(r.fields[index]);
    });
  });
  cls.def("__repr__", &R::repr);
  cls.def("__getstate__", [](const PyResult<Source>& r) { return r.fields; })
      .def("__setstate__", &set_state<Source>, nb::arg("state").none(),
           nb::sig("def __setstate__(self, state: tuple) -> None"));
  set_new_slot(reinterpret_cast<PyTypeObject*>(cls.ptr()), &new_from_state<Source>);

  // Protocol 2 and later rebuild through __new__ with the state (the
  // NEWOBJ opcode); 0 and 1 would need a constructor.
  nb::object newobj = nb::module_::import_("copyreg").attr("__newobj__");
  cls.def(
      "__reduce_ex__",
      [newobj](nb::handle self, int protocol) {
        if (protocol < 2)
          nb::raise_type_error("cannot pickle '%s' object with protocol %d", R::name, protocol);
        return nb::make_tuple(newobj, nb::make_tuple(self.type(), self.attr("__getstate__")()));
      },
      nb::arg("protocol"));
}

template PyResult<modeling::GroupStats> to_python(const modeling::GroupStats&);
template PyResult<nesting::NestingCandidates> to_python(const nesting::NestingCandidates&);
template void bind_result_class<modeling::GroupStats>(nb::module_&, const char*);
template void bind_result_class<nesting::NestingCandidates>(nb::module_&, const char*);

}  // namespace norv::bindings
