/*
 * Exposes the two row scalings, which differ only in their divisor: each row's own length or the
 * largest one.
 */
#include "adjacency/adjacency.hpp"
#include "bindings/marshal.hpp"

namespace norv::bindings {

namespace adj = norv::adjacency;
using namespace nb::literals;

// Both routines read rows and write rows.
void bind_normalization(nb::module_ m) {
  m.def("normalize_networks", [](const InMatrix& m) { return by_rows(m, adj::normalize_networks); }, "m"_a,
        "Divide each row by its own L2 norm (project onto unit hypersphere). Zero rows are "
        "left unchanged.");

  // Rows (3, 4) and (0, 10) are both divided by 10, giving (0.3, 0.4) and (0, 1).
  m.def("scale_networks", [](const InMatrix& m) { return by_rows(m, adj::scale_networks); }, "m"_a,
        "Divide all entries by the *largest* row L2 norm. Preserves relative magnitudes across "
        "rows.");
}

}  // namespace norv::bindings
