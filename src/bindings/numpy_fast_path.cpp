// The numpy fast path (see numpy_fast_path.hpp). Only this file uses numpy's
// C API, so its function table stays private here.
#include "bindings/numpy_fast_path.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <cstdint>
#include <cstring>

namespace norv::bindings {

namespace {

// numpy's C API table, loaded on the first export. A plain flag, not a
// function-local static: the import runs Python code, and a second thread
// waiting on a C++ initialisation guard while holding the GIL would deadlock.
// Two threads racing here both load the same table, which is harmless.
bool numpy_api_loaded() {
  static int state = 0;  // 0 not tried, 1 loaded, -1 unavailable
  if (state == 0) {
    state = _import_array() < 0 ? -1 : 1;
    if (state < 0) PyErr_Clear();  // the generic route reports the failure
  }
  return state > 0;
}

}  // namespace

bool numpy_float64_view(PyObject* src, size_t ndim, const double** data,
                        size_t* shape) noexcept {
  if (!numpy_api_loaded() || !PyArray_CheckExact(src)) return false;
  PyArrayObject* array = reinterpret_cast<PyArrayObject*>(src);
  if (static_cast<size_t>(PyArray_NDIM(array)) != ndim || PyArray_TYPE(array) != NPY_DOUBLE ||
      !PyArray_ISNOTSWAPPED(array) || !PyArray_IS_C_CONTIGUOUS(array))
    return false;
  for (size_t i = 0; i < ndim; ++i) shape[i] = static_cast<size_t>(PyArray_DIM(array, i));
  *data = static_cast<const double*>(PyArray_DATA(array));
  return true;
}

PyObject* numpy_float64_copy(PyObject* src, size_t ndim) {
  if (!numpy_api_loaded() || !PyArray_Check(src)) return nullptr;
  PyArrayObject* array = reinterpret_cast<PyArrayObject*>(src);
  const PyArray_Descr* descr = PyArray_DESCR(array);
  const bool wider_float = descr->kind == 'f' && PyArray_ITEMSIZE(array) > 8;  // long double
  if (static_cast<size_t>(PyArray_NDIM(array)) != ndim || !std::strchr("biuf", descr->kind) ||
      wider_float)
    return nullptr;
  if (PyArray_TYPE(array) == NPY_DOUBLE && PyArray_ISNOTSWAPPED(array) &&
      PyArray_IS_C_CONTIGUOUS(array) &&
      reinterpret_cast<uintptr_t>(PyArray_DATA(array)) % alignof(double) == 0)
    return nullptr;  // read as it is
  PyObject* copy = PyArray_FromAny(src, PyArray_DescrFromType(NPY_DOUBLE), 0, 0,
                                   NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED |
                                       NPY_ARRAY_ENSURECOPY | NPY_ARRAY_FORCECAST,
                                   nullptr);  // steals the descriptor
  if (copy != nullptr) return copy;
  // Out of memory is the caller's error to see; any other failure leaves the
  // decision to the generic import.
  if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw nb::python_error();
  PyErr_Clear();
  return nullptr;
}

PyObject* numpy_array_over(nb::handle base, void* data, size_t ndim, const size_t* shape,
                           nb::dlpack::dtype dtype) noexcept {
  // The numpy type the buffer protocol gives for the same dtype (int64 as
  // 'q'), so the array is identical to the one the generic route returns.
  const int type = dtype == nb::dtype<double>()    ? NPY_DOUBLE
                   : dtype == nb::dtype<int64_t>() ? NPY_LONGLONG
                                                   : -1;
  if (type < 0 || ndim < 1 || ndim > 2 || !numpy_api_loaded()) return nullptr;
  const npy_intp item = dtype.bits / 8;
  npy_intp dims[2] = {static_cast<npy_intp>(shape[0]), ndim == 2 ? npy_intp(shape[1]) : 1};
  npy_intp steps[2] = {ndim == 2 ? dims[1] * item : item, item};  // C order, as nanobind's
  PyObject* array = PyArray_NewFromDescr(&PyArray_Type, PyArray_DescrFromType(type),
                                         static_cast<int>(ndim), dims, steps, data,
                                         NPY_ARRAY_WRITEABLE, nullptr);
  if (array == nullptr) return nullptr;
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), base.inc_ref().ptr()) < 0) {
    Py_DECREF(array);  // SetBaseObject took the reference even so
    return nullptr;
  }
  return array;
}

}  // namespace norv::bindings
