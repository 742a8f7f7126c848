// Conversions between numpy arrays and the dense Armadillo types the
// computation layer works on. Inputs are read-only views or copies of the
// caller's buffer; outputs are fresh buffers owned by a capsule.
#pragma once

#include <armadillo>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace norv::bindings {

namespace nb = nanobind;

// Array parameters are declared const so read-only arrays (pandas
// copy-on-write, broadcast views, memory maps) are accepted; nothing here
// ever writes to them.
using InMatrix = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using InVector = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

using OutMatrix = nb::ndarray<nb::numpy, double, nb::ndim<2>>;
using OutVector = nb::ndarray<nb::numpy, double, nb::ndim<1>>;
using OutIndexMatrix = nb::ndarray<nb::numpy, int64_t, nb::ndim<2>>;
static_assert(sizeof(arma::sword) == sizeof(int64_t), "Armadillo must use 64-bit words");

// rows × cols column-major copy of a C-ordered array.
arma::mat matrix_from_array(const InMatrix& a);

// cols × rows matrix over the caller's memory, no copy: column i is input
// row i. For row-oriented routines. Valid while `a` lives. (numpy allows
// float64 data at any byte offset, e.g. np.frombuffer at an odd offset or a
// frame received over a network; such data is copied first, since reading
// doubles there is undefined behaviour. The same holds for vector_view.)
const arma::mat transposed_view(const InMatrix& a);

// Vector copy, and a no-copy view valid while `v` lives.
arma::vec vector_from_array(const InVector& v);
const arma::vec vector_view(const InVector& v);

OutMatrix array_from_matrix(const arma::mat& m);
OutIndexMatrix index_array_from_matrix(const arma::Mat<arma::sword>& m);
OutIndexMatrix index_array_from_matrix(const arma::Mat<arma::uword>& m);
OutVector array_from_vector(const arma::vec& v);

// Memory for a result handed to numpy, uninitialised (every caller writes
// all of it). Big buffers are aligned to 2 MiB and marked for huge pages
// (advice only), as numpy does for its own large arrays: fresh memory is
// otherwise faulted in 4 KiB pages, which costs more than writing it.
// Counts beyond 2^60 - 1 elements throw std::bad_array_new_length.
void* allocate_result(size_t count, size_t element_size);

template <typename T>
class ResultBuffer {
 public:
  explicit ResultBuffer(size_t count)
      : data_(static_cast<T*>(allocate_result(count, sizeof(T)))) {}
  ResultBuffer(const ResultBuffer&) = delete;
  ResultBuffer& operator=(const ResultBuffer&) = delete;
  ~ResultBuffer() { std::free(data_); }

  T* data() const { return data_; }

  // Hands the buffer to a numpy array; the owner capsule frees it with the
  // last reference.
  template <size_t Dims>
  nb::ndarray<nb::numpy, T, nb::ndim<Dims>> release(const size_t (&shape)[Dims]) {
    nb::capsule owner(data_, [](void* p) noexcept { std::free(p); });
    T* data = data_;
    data_ = nullptr;
    return nb::ndarray<nb::numpy, T, nb::ndim<Dims>>(data, Dims, shape, owner);
  }

 private:
  T* data_;
};

// A rows × cols result for routines that write their output in place.
// `transposed()` is a cols × rows view whose column i is output row i;
// `release()` hands the buffer to numpy without a copy.
template <typename T>
class RowMajorResult {
 public:
  RowMajorResult(size_t rows, size_t cols) : rows_(rows), cols_(cols), buffer_(checked(rows, cols)) {}

  arma::Mat<T> transposed() {
    if (rows_ == 0 || cols_ == 0) return arma::Mat<T>(cols_, rows_);
    return arma::Mat<T>(buffer_.data(), cols_, rows_, /*copy_aux_mem=*/false, /*strict=*/true);
  }

  T* data() { return buffer_.data(); }

  nb::ndarray<nb::numpy, T, nb::ndim<2>> release() {
    const size_t shape[2] = {rows_, cols_};
    return buffer_.release(shape);
  }

 private:
  static size_t checked(size_t rows, size_t cols) {
    if (cols != 0 && rows > SIZE_MAX / cols) throw std::bad_array_new_length();
    return rows * cols;
  }

  size_t rows_, cols_;
  ResultBuffer<T> buffer_;
};

// A length-n float64 result for routines that write their output in place.
class VectorResult {
 public:
  explicit VectorResult(size_t n) : n_(n), buffer_(n) {}

  arma::vec view() {
    if (n_ == 0) return arma::vec();
    return arma::vec(buffer_.data(), n_, /*copy_aux_mem=*/false, /*strict=*/true);
  }

  OutVector release() {
    const size_t shape[1] = {n_};
    return buffer_.release(shape);
  }

 private:
  size_t n_;
  ResultBuffer<double> buffer_;
};

// The fast export below needs nanobind's backend calls (nanobind 3); with an
// older nanobind results take the generic route, same arrays, slower.
#if defined(NB_CALL) && defined(NB_CTX_C)
#define NORV_NUMPY_EXPORT 1

// numpy array over an exported result's memory, built with numpy's own
// constructor instead of nanobind's generic route (a buffer object passed
// through numpy.asarray, most of the cost of a small call). Returns null with
// no error set when the generic route must decide (an array without owner,
// a dtype not handled here).
PyObject* export_to_numpy(nb::detail::ndarray_handle* handle, void* data, size_t ndim,
                          const int64_t* shape, const int64_t* strides, nb::dlpack::dtype dtype,
                          bool writeable, nb::rv_policy policy,
                          nb::detail::cleanup_list* cleanup) noexcept;

// The data and shape of a numpy array that an InMatrix or InVector
// parameter can read as it is: exactly numpy.ndarray, `ndim` dimensions,
// float64 in native byte order, C-contiguous. False, with no error set, for
// anything else (the generic import then decides, converting if needed).
bool numpy_float64_view(PyObject* src, size_t ndim, const double** data,
                        size_t* shape) noexcept;

// A copy in native byte order of a numpy array of booleans, integers or
// floats stored byte-swapped (as read from big-endian files), which the
// generic import would refuse; null, with no error set, for anything else.
// Running out of memory for the copy throws nb::python_error (MemoryError).
PyObject* numpy_native_byte_order(PyObject* src);

// A C-contiguous float64 copy of a numpy array of `ndim` dimensions holding
// booleans, integers or floats in another dtype or memory order (float32,
// Fortran order, broadcast or strided views), made by numpy's own cast as the
// generic import would. Null, with no error set, for anything else. Running
// out of memory throws nb::python_error with numpy's MemoryError, which the
// generic import would have turned into a mismatch of argument types.
PyObject* numpy_float64_copy(PyObject* src, size_t ndim);
#endif

}  // namespace norv::bindings

#ifdef NORV_NUMPY_EXPORT

// Results typed nb::ndarray<nb::numpy, T, shape> (OutMatrix, OutVector,
// OutIndexMatrix, RowMajorResult) leave through export_to_numpy. The name is
// the generic caster's, so signatures and stubs read the same. Every file
// that returns such a type includes this header. Output only: no from_python.
namespace nanobind::detail {

template <typename T, ssize_t... Is>
struct type_caster<ndarray<numpy, T, shape<Is...>>> {
  using Array = ndarray<numpy, T, shape<Is...>>;
  using Config = typename Array::Config;
  using Scalar = typename Config::Scalar;

  NB_TYPE_CASTER(Array, Config::Framework::name + const_name("[") +
                            concat_maybe(dtype_name<Scalar>::name, Config::Shape::name,
                                         Config::Order::name, Config::DeviceType::name,
                                         dtype_const_name<Scalar>::name) +
                            const_name("]"))

  static handle from_cpp(const Array& a, rv_policy policy, cleanup_list* cleanup) noexcept {
    if (a.is_valid() && a.device_type() == device::cpu::value &&
        (policy == rv_policy::automatic || policy == rv_policy::automatic_reference)) {
      PyObject* out = norv::bindings::export_to_numpy(
          a.handle(), a.data(), a.ndim(), a.shape_ptr(), a.stride_ptr(), a.dtype(),
          !std::is_const_v<T>, policy, cleanup);
      if (out || PyErr_Occurred()) return out;
    }
    return NB_CALL(ndarray_export)(NB_CTX_C(cleanup), a.handle(), Config::Framework::value,
                                   policy, cleanup);
  }
};

// InMatrix and InVector arguments that are already float64, C-ordered
// numpy arrays are read through numpy's header, without the DLPack capsule
// the generic import asks numpy for (about a third of a small call). The
// view keeps the array alive like the generic one; every other argument,
// None and conversions included, takes the generic import, byte-swapped
// arrays after a copy into native order. Same name, so signatures and stubs
// read the same.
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
    object native;
    if (flags & (uint32_t) cast_flags::convert) {
      native = steal(norv::bindings::numpy_native_byte_order(src.ptr()));
      if (!native.is_valid()) native = steal(norv::bindings::numpy_float64_copy(src.ptr(), N));
    }
    const handle arg = native.is_valid() ? handle(native) : src;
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
#endif
