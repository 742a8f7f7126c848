// Bound functions pickle by reference, as Python's own functions do: pickle
// stores the module and qualified name, and unpickling imports the module and
// looks the name up, so a worker process gets the very same function object.
// That is what distributed engines need to ship a function as a task.
//
// The module is built in its own binding domain, so the function type here
// belongs to this module alone: registering a reducer for it changes nothing
// for any other extension's functions.
#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace norv::bindings {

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

}  // namespace norv::bindings
