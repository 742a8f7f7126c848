// Python-facing result records: the fields of a computation's result record,
// each already converted to Python (counts as ints, arrays as numpy arrays),
// held as one tuple in field order, which is also the pickled state.
#pragma once

#include <nanobind/nanobind.h>

#include "bindings/marshal.hpp"
#include "modeling/modeling.hpp"
#include "nesting/nesting.hpp"

namespace norv::bindings {

struct PyGroupStats {
  nb::tuple fields;
};

struct PyNestingCandidates {
  nb::tuple fields;
};

// The computed record, converted field by field.
PyGroupStats to_python(const modeling::GroupStats& s);
PyNestingCandidates to_python(const nesting::NestingCandidates& r);

// A result class's members, added right after it is registered: a property
// per field, __repr__, and pickle and copy support.
void add_members(nb::class_<PyGroupStats>& cls);
void add_members(nb::class_<PyNestingCandidates>& cls);

}  // namespace norv::bindings
