#include <nanobind/nanobind.h>

#include <exception>

#include "bindings/submodules.hpp"
#include "common/interrupt.hpp"

namespace nb = nanobind;
using namespace norv::bindings;

namespace norv::bindings {
void add_function_pickling();  // function_pickling.cpp

namespace {

// Calls hold the interpreter lock, so the computation may run the signal
// handlers: a Ctrl-C then leaves KeyboardInterrupt (or whatever the handler
// raised) set, and the routine unwinds with norv::Interrupted.
bool python_signal_raised() { return PyErr_CheckSignals() != 0; }

// The error the signal handler raised is still set: hand it on.
void translate_interrupted(const std::exception_ptr& thrown, void*) {
  try {
    std::rethrow_exception(thrown);
  } catch (const norv::Interrupted&) {
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
  }
}

}  // namespace
}  // namespace norv::bindings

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
  nb::register_exception_translator(&translate_interrupted);
  norv::set_interrupt_check(&python_signal_raised);
}
