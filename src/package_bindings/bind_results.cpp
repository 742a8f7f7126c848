// The constructor of the package's results over the core's output (see
// norv._result_base): one native call that allocates the object and fills
// its two slots, with none of the Python-level calls object.__new__ and the
// slots' __set__ would cost at every small call.
#include <nanobind/nanobind.h>

#include <memory>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr const char* kMakerName = "norv.result_maker";

// What one result class's maker holds: the class, how it allocates, and the
// two slot descriptors (`_source`, `_labels`) with their setter.
struct Maker {
  PyObject* cls;
  allocfunc alloc;
  PyObject* source;
  PyObject* labels;
  descrsetfunc set;
};

void release_maker(PyObject* capsule) {
  auto* maker = static_cast<Maker*>(PyCapsule_GetPointer(capsule, kMakerName));
  if (maker == nullptr) return;
  Py_DECREF(maker->cls);
  Py_DECREF(maker->source);
  Py_DECREF(maker->labels);
  delete maker;
}

// maker(source, labels=None): a new instance with `_source` set, and
// `_labels` set unless labels is None (an unset slot reads as None there).
PyObject* make(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 2) {
    PyErr_Format(PyExc_TypeError, "expected (source, labels=None), got %zd arguments", nargs);
    return nullptr;
  }
  auto* maker = static_cast<Maker*>(PyCapsule_GetPointer(self, kMakerName));
  if (maker == nullptr) return nullptr;
  PyObject* result = maker->alloc(reinterpret_cast<PyTypeObject*>(maker->cls), 0);
  if (result == nullptr) return nullptr;
  if (maker->set(maker->source, result, args[0]) < 0 ||
      (nargs == 2 && args[1] != Py_None && maker->set(maker->labels, result, args[1]) < 0)) {
    Py_DECREF(result);
    return nullptr;
  }
  return result;
}

PyMethodDef make_def = {"_lazy", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&make)),
                        METH_FASTCALL,
                        "_lazy(source, labels=None): a result over the core's output."};

// The maker of class `cls`, whose slots `source` and `labels` are the
// member descriptors of its base (their setter checks the instance's type).
nb::object result_maker(nb::type_object cls, nb::handle source, nb::handle labels) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  auto set_source = reinterpret_cast<descrsetfunc>(
      PyType_GetSlot(Py_TYPE(source.ptr()), Py_tp_descr_set));
  auto set_labels = reinterpret_cast<descrsetfunc>(
      PyType_GetSlot(Py_TYPE(labels.ptr()), Py_tp_descr_set));
  if (alloc == nullptr)
    throw nb::type_error("cls must be a class that allocates its instances");
  if (set_source == nullptr || set_source != set_labels)
    throw nb::type_error("source and labels must be slot descriptors of the same kind");
  // The setter checks each instance's type as well; refusing here keeps an
  // instance of a class without these slots from ever being allocated.
  for (nb::handle slot : {source, labels}) {
    nb::object owner = nb::getattr(slot, "__objclass__", nb::none());
    const int inherits = owner.is_none() ? 0 : PyObject_IsSubclass(cls.ptr(), owner.ptr());
    if (inherits < 0) throw nb::python_error();
    if (inherits == 0)
      throw nb::type_error("cls must be a subclass of the class whose slots source and labels are");
  }
  auto maker = std::make_unique<Maker>(Maker{cls.ptr(), alloc, source.ptr(), labels.ptr(),
                                             set_source});
  PyObject* capsule = PyCapsule_New(maker.get(), kMakerName, &release_maker);
  if (capsule == nullptr) throw nb::python_error();
  Py_INCREF(maker->cls);
  Py_INCREF(maker->source);
  Py_INCREF(maker->labels);
  maker.release();
  PyObject* function = PyCFunction_New(&make_def, capsule);
  Py_DECREF(capsule);
  if (function == nullptr) throw nb::python_error();
  return nb::steal(function);
}

}  // namespace

void bind_results(nb::module_& m) {
  m.def("result_maker", &result_maker, "cls"_a, "source"_a, "labels"_a,
        "The constructor cls._lazy(source, labels=None) of a norv result class over the "
        "core's output: one native call that allocates the instance and sets the slots "
        "source and labels (member descriptors of its base).");
}
