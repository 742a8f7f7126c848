// One registration routine per submodule; each registers its functions and
// result classes in the module's table order.
#pragma once

#include <nanobind/nanobind.h>

namespace norv::bindings {

void bind_adjacency(nanobind::module_ m);
void bind_normalization(nanobind::module_ m);
void bind_modeling(nanobind::module_ m);
void bind_door(nanobind::module_ m);
void bind_trajectory(nanobind::module_ m);
void bind_nesting(nanobind::module_ m);

}  // namespace norv::bindings
