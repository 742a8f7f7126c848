#include "bindings/marshal.hpp"
#include "common/huge_pages.hpp"
#include "common/transpose.hpp"

#include <cstdint>
#include <cstring>

namespace norv::bindings {

namespace {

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
