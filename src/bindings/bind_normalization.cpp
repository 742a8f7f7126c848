#include <sys/mman.h>

#include <cstdint>

#include "adjacency/adjacency.hpp"
#include "bindings/marshal.hpp"
#include "bindings/submodules.hpp"

namespace norv::bindings {

namespace adj = norv::adjacency;
using namespace nb::literals;

namespace {

// Fresh operator-new memory is faulted in 4 KiB pages; asking for huge pages
// (as numpy does for its large arrays) saves most of the faulting cost of a
// big result. Advice only: nothing changes if the kernel declines.
void advise_huge_pages(void* data, size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t huge = uintptr_t(1) << 21;
  if (bytes < 2 * huge) return;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + huge - 1) & ~(huge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(huge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

// Both routines read rows and write rows: the caller's buffer is read in
// place and the result written straight into the returned array.
template <void (*Routine)(const arma::mat&, arma::mat&)>
nb::ndarray<nb::numpy, double, nb::ndim<2>> by_rows(const InMatrix& m) {
  const arma::mat m_t = transposed_view(m);
  RowMajorResult<double> out(m.shape(0), m.shape(1));
  advise_huge_pages(out.data(), m.shape(0) * m.shape(1) * sizeof(double));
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
