// Python-facing result records: the arrays of a computation's result record,
// each already converted to a numpy array, held as owned references.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>

#include "bindings/marshal.hpp"

namespace norv::bindings {

// Plain object references whose stubs name the array type they hold.
using VectorObject = nb::typed<nb::object, OutVector>;
using MatrixObject = nb::typed<nb::object, OutMatrix>;
using IndexMatrixObject = nb::typed<nb::object, OutIndexMatrix>;

struct PyGroupStats {
  int32_t n1 = 0, n2 = 0;
  VectorObject t, df, pvalue_t, cohens_d;
  MatrixObject means, sds;
  VectorObject U, pvalue_u, effect_r;
  MatrixObject medians;
};

struct PyNestingCandidates {
  IndexMatrixObject cooccurrence, pairs;
  VectorObject containment;
  IndexMatrixObject duplicates;
};

// Pickle and copy support for the result classes, added right after each
// class is registered.
void add_pickling(nanobind::class_<PyGroupStats>& cls);
void add_pickling(nanobind::class_<PyNestingCandidates>& cls);

}  // namespace norv::bindings
