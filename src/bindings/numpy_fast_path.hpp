// The fast path between numpy and the bindings, built with the CMake option
// NORV_NUMPY_FAST_PATH (on by default). Float64 C-ordered numpy arguments
// are read through numpy's array header, and results (export_result) leave
// as arrays made by numpy's own constructor, instead of nanobind's generic
// route through DLPack capsules and buffer objects (most of the cost of a
// small call).
// With the option off every argument and result takes the generic route:
// the same arrays, slower, except that byte-swapped arguments are then
// refused and running out of memory while converting an argument reports a
// mismatch of argument types instead of MemoryError.
//
// It leans on nanobind's internals: it replaces nanobind's own ndarray
// caster for InMatrix and InVector (inside nanobind::detail). Tested with
// nanobind 3.0 and 3.1; on an upgrade, build with the option off to see
// whether a failure lies here.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>

namespace norv::bindings {

namespace nb = nanobind;

// numpy array over a result's memory (C order), built with numpy's own
// constructor, `base` (which keeps the memory) as its base. Null with no
// error set when the generic route must decide (a dtype not handled here).
PyObject* numpy_array_over(nb::handle base, void* data, size_t ndim, const size_t* shape,
                           nb::dlpack::dtype dtype) noexcept;

// The data and shape of a numpy array that an InMatrix or InVector
// parameter can read as it is: exactly numpy.ndarray, `ndim` dimensions,
// float64 in native byte order, C-contiguous. False, with no error set, for
// anything else (the generic import then decides, converting if needed).
bool numpy_float64_view(PyObject* src, size_t ndim, const double** data,
                        size_t* shape) noexcept;

// numpy's own C-contiguous float64 copy, in native byte order, of a numpy
// array of `ndim` dimensions holding booleans, integers or floats in another
// dtype, byte order or memory order (float32, big-endian as read from files,
// Fortran order, broadcast or strided views). Null, with no error set, for
// anything else. Running out of memory throws nb::python_error (MemoryError).
PyObject* numpy_float64_copy(PyObject* src, size_t ndim);

}  // namespace norv::bindings

namespace nanobind::detail {

// InMatrix and InVector arguments that are float64, C-ordered numpy arrays,
// as they came or after numpy's copy, are read through numpy's header,
// without the DLPack capsule the generic import asks numpy for (about a third
// of a small call); the view keeps the array alive. Everything else, None
// included, takes the generic import. Same name, so stubs read the same.
template <ssize_t... Is>
struct type_caster<ndarray<const double, shape<Is...>, c_contig, device::cpu>> {
  static_assert(((Is == -1) && ...), "only parameters of any extent");
  static constexpr size_t N = sizeof...(Is);
  using Array = ndarray<const double, shape<Is...>, c_contig, device::cpu>;
  using Generic = type_caster<ndarray<double, ro, shape<Is...>, c_contig, device::cpu>>;

  NB_TYPE_CASTER(Array, Generic::Name)

  // Not noexcept: running out of memory while converting throws
  // nb::python_error, which nanobind's dispatch raises as MemoryError.
  bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) {
    object copy;
    if (flags & (uint32_t) cast_flags::convert)
      copy = steal(norv::bindings::numpy_float64_copy(src.ptr(), N));
    const handle arg = copy.is_valid() ? handle(copy) : src;
    const double* data = nullptr;
    size_t extent[N];
    if (norv::bindings::numpy_float64_view(arg.ptr(), N, &data, extent)) {
      try {
        value = Array(data, N, extent, arg);
        return true;
      } catch (...) {  // no memory for the view: let the generic import try
      }
    }
    Generic generic;
    if (!generic.from_python(arg, flags, cleanup)) return false;
    value = Array(generic.value);
    return true;
  }
};

}  // namespace nanobind::detail
