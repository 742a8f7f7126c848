#include <cstdint>

#include "adjacency/adjacency.hpp"
#include "bindings/marshal.hpp"
#include "bindings/submodules.hpp"

namespace norv::bindings {

namespace adj = norv::adjacency;
using namespace nb::literals;

namespace {

// Both routines read rows and write rows: the caller's buffer is read in
// place and the result written straight into the returned array.
template <void (*Routine)(const arma::mat&, arma::mat&)>
nb::ndarray<nb::numpy, double, nb::ndim<2>> by_rows(const InMatrix& m) {
  const arma::mat m_t = transposed_view(m);
  RowMajorResult<double> out(m.shape(0), m.shape(1));
  arma::mat out_t = out.transposed();
  Routine(m_t, out_t);
  return out.release();
}

}  // namespace

void bind_normalization(nb::module_& m) {
  m.def("normalize_networks", &by_rows<adj::normalize_networks>, "m"_a,
        "Divide each row by its own L2 norm (project onto unit hypersphere). Zero rows are "
        "left unchanged.");

  m.def("scale_networks", &by_rows<adj::scale_networks>, "m"_a,
        "Divide all entries by the *largest* row L2 norm. Preserves relative magnitudes across "
        "rows.");
}

}  // namespace norv::bindings
