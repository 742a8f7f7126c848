#include "bindings/marshal.hpp"
#include "common/huge_pages.hpp"
#include "common/transpose.hpp"

#ifdef NORV_NUMPY_EXPORT
// Only this file uses numpy's C API, so its function table stays private here.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace norv::bindings {

namespace {

bool aligned_for_double(const void* p) {
  return reinterpret_cast<uintptr_t>(p) % alignof(double) == 0;
}

template <typename M>
OutIndexMatrix export_index_matrix(const M& m) {
  ResultBuffer<int64_t> buffer(m.n_elem);
  transpose_convert(m.memptr(), m.n_cols, m.n_rows, buffer.data());
  const size_t shape[2] = {m.n_rows, m.n_cols};
  return buffer.release(shape);
}

#ifdef NORV_NUMPY_EXPORT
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

// The numpy type the buffer protocol gives for the same dtype (int64 as 'q'),
// so the array is identical to the one the generic route returns.
int numpy_type(nb::dlpack::dtype dtype) {
  if (dtype == nb::dtype<double>()) return NPY_DOUBLE;
  if (dtype == nb::dtype<int64_t>()) return NPY_LONGLONG;
  return -1;
}
#endif

}  // namespace

#ifdef NORV_NUMPY_EXPORT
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

// A failed conversion: out of memory is the caller's error to see; any other
// failure leaves the decision to the generic import.
[[noreturn]] void throw_memory_error() { throw nb::python_error(); }

PyObject* failed_conversion() {
  if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw_memory_error();
  PyErr_Clear();
  return nullptr;
}

PyObject* numpy_float64_copy(PyObject* src, size_t ndim) {
  if (!numpy_api_loaded() || !PyArray_Check(src)) return nullptr;
  PyArrayObject* array = reinterpret_cast<PyArrayObject*>(src);
  const PyArray_Descr* descr = PyArray_DESCR(array);
  const bool wider_float = descr->kind == 'f' && PyArray_ITEMSIZE(array) > 8;  // long double
  if (static_cast<size_t>(PyArray_NDIM(array)) != ndim || !std::strchr("biuf", descr->kind) ||
      wider_float || !PyArray_ISNOTSWAPPED(array))
    return nullptr;
  if (PyArray_TYPE(array) == NPY_DOUBLE && PyArray_IS_C_CONTIGUOUS(array) &&
      aligned_for_double(PyArray_DATA(array)))
    return nullptr;  // read as it is
  PyObject* copy = PyArray_FromAny(src, PyArray_DescrFromType(NPY_DOUBLE), 0, 0,
                                   NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED |
                                       NPY_ARRAY_ENSURECOPY | NPY_ARRAY_FORCECAST,
                                   nullptr);  // steals the descriptor
  return copy != nullptr ? copy : failed_conversion();
}

PyObject* numpy_native_byte_order(PyObject* src) {
  if (!numpy_api_loaded() || !PyArray_Check(src)) return nullptr;
  PyArrayObject* array = reinterpret_cast<PyArrayObject*>(src);
  PyArray_Descr* descr = PyArray_DESCR(array);
  if (PyArray_ISNOTSWAPPED(array) || !std::strchr("biuf", descr->kind)) return nullptr;
  PyArray_Descr* native = PyArray_DescrNewByteorder(descr, NPY_NATIVE);
  if (!native) {
    PyErr_Clear();
    return nullptr;
  }
  PyObject* copy = PyArray_CastToType(array, native, 0);  // steals native
  return copy != nullptr ? copy : failed_conversion();
}

namespace {

// Whether `holder` is nanobind's own ndarray holder (not an array that came
// from Python). The stable ABI hides tp_name, so there the type's name is
// asked once and the type remembered.
bool is_nb_ndarray(PyObject* holder) {
#ifdef Py_LIMITED_API
  static PyTypeObject* holder_type = nullptr;
  PyTypeObject* type = Py_TYPE(holder);
  if (holder_type != nullptr) return type == holder_type;
  PyObject* name = PyType_GetName(type);
  if (name == nullptr) {
    PyErr_Clear();
    return false;
  }
  const bool match = PyUnicode_CompareWithASCIIString(name, "nb_ndarray") == 0;
  Py_DECREF(name);
  if (match) holder_type = type;
  return match;
#else
  return std::strcmp(Py_TYPE(holder)->tp_name, "nanobind.nb_ndarray") == 0;
#endif
}

}  // namespace

PyObject* export_to_numpy(nb::detail::ndarray_handle* handle, void* data, size_t ndim,
                          const int64_t* shape, const int64_t* strides, nb::dlpack::dtype dtype,
                          bool writeable, nb::rv_policy policy,
                          nb::detail::cleanup_list* cleanup) noexcept {
  const int type = numpy_type(dtype);
  if (type < 0 || ndim > 2 || !numpy_api_loaded()) return nullptr;

  // nanobind's holder of the array: a small object keeping the buffer's owner
  // alive, freed with the last numpy view of it. The call fails when nanobind
  // would copy (no owner); an array that came from Python returns that object.
  PyObject* holder = NB_CALL(ndarray_export)(NB_CTX_C(cleanup), handle,
                                             nb::array_api::value, policy, cleanup);
  if (!holder) {
    PyErr_Clear();
    return nullptr;
  }
  if (!is_nb_ndarray(holder)) return holder;

  npy_intp dims[2], steps[2];
  for (size_t i = 0; i < ndim; ++i) {
    dims[i] = static_cast<npy_intp>(shape[i]);
    steps[i] = static_cast<npy_intp>(strides[i] * (dtype.bits / 8));
  }
  PyObject* array =
      PyArray_NewFromDescr(&PyArray_Type, PyArray_DescrFromType(type), static_cast<int>(ndim),
                           dims, steps, data, writeable ? NPY_ARRAY_WRITEABLE : 0, nullptr);
  if (!array) {
    Py_DECREF(holder);
    return nullptr;
  }
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), holder) < 0) {  // steals
    Py_DECREF(array);
    return nullptr;
  }
  return array;
}
#endif

void* allocate_result(size_t count, size_t element_size) {
  if (count > (size_t(1) << 60) - 1) throw std::bad_array_new_length();
  // Huge pages from 1 MiB on (benchmark row: eval_derivatives cubic, m=200,000).
  void* data = allocate_huge((count == 0 ? 1 : count) * element_size);
  if (!data) throw std::bad_alloc();
  return data;
}

arma::mat matrix_from_array(const InMatrix& a) {
  const size_t rows = a.shape(0), cols = a.shape(1);
  arma::mat m(rows, cols, arma::fill::none);
  if (m.n_elem == 0) return m;
  if (aligned_for_double(a.data())) {
    transpose_convert(a.data(), rows, cols, m.memptr());
  } else {
    const arma::mat rows_t = transposed_view(a);  // an aligned copy
    transpose_convert(rows_t.memptr(), rows, cols, m.memptr());
  }
  return m;
}

const arma::mat transposed_view(const InMatrix& a) {
  const size_t rows = a.shape(0), cols = a.shape(1);
  if (rows == 0 || cols == 0) return arma::mat(cols, rows);
  if (!aligned_for_double(a.data())) {
    arma::mat copy(cols, rows, arma::fill::none);
    std::memcpy(copy.memptr(), a.data(), copy.n_elem * sizeof(double));
    return copy;
  }
  return arma::mat(const_cast<double*>(a.data()), cols, rows, /*copy_aux_mem=*/false,
                   /*strict=*/true);
}

arma::vec vector_from_array(const InVector& v) {
  arma::vec out(v.shape(0), arma::fill::none);
  if (out.n_elem) std::memcpy(out.memptr(), v.data(), out.n_elem * sizeof(double));
  return out;
}

const arma::vec vector_view(const InVector& v) {
  if (v.shape(0) == 0) return arma::vec();
  if (!aligned_for_double(v.data())) return vector_from_array(v);
  return arma::vec(const_cast<double*>(v.data()), v.shape(0), false, true);
}

OutMatrix array_from_matrix(const arma::mat& m) {
  ResultBuffer<double> buffer(m.n_elem);
  transpose_convert(m.memptr(), m.n_cols, m.n_rows, buffer.data());
  const size_t shape[2] = {m.n_rows, m.n_cols};
  return buffer.release(shape);
}

OutIndexMatrix index_array_from_matrix(const arma::Mat<arma::sword>& m) {
  return export_index_matrix(m);
}

OutIndexMatrix index_array_from_matrix(const arma::Mat<arma::uword>& m) {
  return export_index_matrix(m);
}

OutVector array_from_vector(const arma::vec& v) {
  ResultBuffer<double> buffer(v.n_elem);
  if (v.n_elem) std::memcpy(buffer.data(), v.memptr(), v.n_elem * sizeof(double));
  const size_t shape[1] = {v.n_elem};
  return buffer.release(shape);
}

}  // namespace norv::bindings
