// Python-facing result records: the fields of a computation's result record,
// each already converted to Python (counts as ints, arrays as numpy arrays),
// held as one tuple in field order, which is also the pickled state.
#pragma once

#include <nanobind/nanobind.h>

#include "bindings/marshal.hpp"
#include "modeling/modeling.hpp"
#include "nesting/nesting.hpp"

namespace norv::bindings {

template <typename Source>
struct PyResult {
  nb::tuple fields;
};

// The computed record, converted field by field.
template <typename Source>
PyResult<Source> to_python(const Source& s);

// Registers the class of a computed record's results, named by its record
// (GroupStatsResult, NestingCandidatesResult): a property per field,
// __repr__, and pickle and copy support.
template <typename Source>
void bind_result_class(nb::module_& m, const char* doc);

}  // namespace norv::bindings
