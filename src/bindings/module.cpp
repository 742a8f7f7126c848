#include <nanobind/nanobind.h>

#include "bindings/submodules.hpp"

namespace nb = nanobind;
using namespace norv::bindings;

namespace norv::bindings {
void add_function_pickling();  // function_pickling.cpp
}

NB_MODULE(_norv, m) {
  m.doc() = "norv \u2014 Python bindings for libnorv numerics";

  nb::module_ adjacency = m.def_submodule(
      "adjacency", "Adjacency utilities: upper-triangle conversions, index helpers");
  bind_adjacency(adjacency);

  nb::module_ normalization = m.def_submodule("normalization", "Row-wise L2 normalization");
  bind_normalization(normalization);

  nb::module_ modeling = m.def_submodule(
      "modeling", "Centering, confidence intervals and two-group statistics");
  bind_modeling(modeling);

  nb::module_ door = m.def_submodule("door", "Door temporal pooling and EMA smoothing");
  bind_door(door);

  nb::module_ trajectory = m.def_submodule(
      "trajectory", "Parametric curve fitting, derivatives, distance, and following");
  bind_trajectory(trajectory);

  nb::module_ nesting = m.def_submodule(
      "nesting",
      "Nested-code candidates: which codes are coded on lines that also carry another");
  bind_nesting(nesting);

  add_function_pickling();
}
