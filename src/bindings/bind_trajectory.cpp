#include "bindings/marshal.hpp"
#include "bindings/submodules.hpp"

namespace norv::bindings {

void bind_trajectory(nb::module_& m) { (void)m; }

}  // namespace norv::bindings
