#include "bindings/results.hpp"

namespace norv::bindings {

void add_pickling(nanobind::class_<PyGroupStats>& cls) { (void)cls; }
void add_pickling(nanobind::class_<PyNestingCandidates>& cls) { (void)cls; }

}  // namespace norv::bindings
