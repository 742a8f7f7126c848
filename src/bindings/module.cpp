#include <nanobind/nanobind.h>

#include <exception>

#include "common/interrupt.hpp"

namespace nb = nanobind;

// One registration routine per submodule (bind_*.cpp); each registers its
// functions and result classes in the module's table order.
namespace norv::bindings {
void bind_adjacency(nb::module_ m);
void bind_normalization(nb::module_ m);
void bind_modeling(nb::module_ m);
void bind_door(nb::module_ m);
void bind_trajectory(nb::module_ m);
void bind_nesting(nb::module_ m);
}  // namespace norv::bindings
using namespace norv::bindings;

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

// Bound functions pickle by reference, as Python's own functions do: pickle
// stores the module and qualified name, and unpickling imports the module and
// looks the name up, so a worker process gets the very same function object.
// That is what distributed engines need to ship a function as a task.
//
// The module is built in its own binding domain, so the function type here
// belongs to this module alone: registering a reducer for it changes nothing
// for any other extension's functions.
void add_function_pickling() {
  // A throwaway function reveals the type that this domain gives to all of
  // its functions.
  const nb::object probe = nb::cpp_function([] {});
  const nb::handle function_type = probe.type();
  // attrgetter returns the qualified name, which pickle treats as a global
  // reference; a plain callable keeps copyreg from holding a bound function.
  nb::module_::import_("copyreg")
      .attr("pickle")(function_type, nb::module_::import_("operator").attr("attrgetter")(
                                         "__qualname__"));
}

}  // namespace

NB_MODULE(_norv, m) {
  m.doc() = "norv \u2014 Python bindings for libnorv numerics";
  bind_adjacency(m.def_submodule(
      "adjacency", "Adjacency utilities: upper-triangle conversions, index helpers"));
  bind_normalization(m.def_submodule("normalization", "Row-wise L2 normalization"));
  bind_modeling(
      m.def_submodule("modeling", "Centering, confidence intervals and two-group statistics"));
  bind_door(m.def_submodule("door", "Door temporal pooling and EMA smoothing"));
  bind_trajectory(m.def_submodule(
      "trajectory", "Parametric curve fitting, derivatives, distance, and following"));
  bind_nesting(m.def_submodule(
      "nesting",
      "Nested-code candidates: which codes are coded on lines that also carry another"));
  add_function_pickling();
  nb::register_exception_translator(&translate_interrupted);
  norv::set_interrupt_check(&python_signal_raised);
}
