#include "bindings/marshal.hpp"
#include "common/huge_pages.hpp"
#include "common/transpose.hpp"

#include <cstdint>
#include <cstring>

namespace norv::bindings {

namespace {

bool aligned_for_double(const void* p) {
  return reinterpret_cast<uintptr_t>(p) % alignof(double) == 0;
}

// The caller's doubles copied into `out`, which is aligned.
template <typename M>
M aligned_copy(const double* data, M out) {
  std::memcpy(out.memptr(), data, out.n_elem * sizeof(double));
  return out;
}

template <typename T, typename M>
OutArray<T, 2> export_matrix(const M& m) {
  ResultArray<T, 2> out({m.n_rows, m.n_cols});
  transpose_convert(m.memptr(), m.n_cols, m.n_rows, out.data());
  return out.release();
}

}  // namespace

void* allocate_result(size_t count, size_t element_size) {
  if (count > (size_t(1) << 60) - 1) throw std::bad_array_new_length();
  // Huge pages from 1 MiB on (benchmark row: eval_derivatives cubic, m=200,000).
  void* data = allocate_huge((count == 0 ? 1 : count) * element_size);
  if (!data) throw std::bad_alloc();
  return data;
}

nb::object export_result(void* data, size_t ndim, const size_t* shape, nb::dlpack::dtype dtype,
                         nb::capsule owner) {
#ifdef NORV_NUMPY_FAST_PATH
  // nanobind's holder of the memory (a small object keeping `owner`) as the
  // base of an array made by numpy's own constructor.
  nb::object holder =
      nb::cast(nb::ndarray<nb::array_api>(data, ndim, shape, owner, nullptr, dtype));
  if (PyObject* array = numpy_array_over(holder, data, ndim, shape, dtype)) return nb::steal(array);
  if (PyErr_Occurred()) throw nb::python_error();
#endif
  return nb::cast(nb::ndarray<nb::numpy>(data, ndim, shape, owner, nullptr, dtype));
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
  if (!aligned_for_double(a.data()))
    return aligned_copy(a.data(), arma::mat(cols, rows, arma::fill::none));
  return arma::mat(const_cast<double*>(a.data()), cols, rows, /*copy_aux_mem=*/false,
                   /*strict=*/true);
}

const arma::vec vector_view(const InVector& v) {
  if (v.shape(0) == 0) return arma::vec();
  if (!aligned_for_double(v.data()))
    return aligned_copy(v.data(), arma::vec(v.shape(0), arma::fill::none));
  return arma::vec(const_cast<double*>(v.data()), v.shape(0), false, true);
}

OutMatrix array_from_matrix(const arma::mat& m) { return export_matrix<double>(m); }

OutIndexMatrix index_array_from_matrix(const arma::Mat<arma::uword>& m) {
  return export_matrix<int64_t>(m);
}

OutVector array_from_vector(const arma::vec& v) {
  ResultArray<double, 1> out({v.n_elem});
  if (v.n_elem) std::memcpy(out.data(), v.memptr(), v.n_elem * sizeof(double));
  return out.release();
}

}  // namespace norv::bindings
