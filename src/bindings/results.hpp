// Python-facing result records: the arrays of a computation's result record,
// each already converted to a numpy array, held as owned references.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>

namespace norv::bindings {

struct PyGroupStats {
  int32_t n1 = 0, n2 = 0;
  nanobind::object t, df, pvalue_t, cohens_d, means, sds, U, pvalue_u, effect_r, medians;
};

struct PyNestingCandidates {
  nanobind::object cooccurrence, pairs, containment, duplicates;
};

// Pickle and copy support for the result classes, added right after each
// class is registered.
void add_pickling(nanobind::class_<PyGroupStats>& cls);
void add_pickling(nanobind::class_<PyNestingCandidates>& cls);

}  // namespace norv::bindings
