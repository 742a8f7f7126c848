/*
 * Exposes the search for codes nested in other codes: the line-by-code matrix goes in transposed,
 * one line per column, and the candidates come back as a result object whose class is registered
 * in the same function.
 */
#include <cstdint>

#include "bindings/marshal.hpp"
#include "bindings/results.hpp"
#include "nesting/nesting.hpp"

namespace norv::bindings {

namespace nest = norv::nesting;
using namespace nb::literals;

void bind_nesting(nb::module_ m) {
  bind_result_class<nest::NestingCandidates>(
      m,
      "Nested-code candidates returned by nesting_candidates().\n"
      "\n"
      "Attributes\n"
      "----------\n"
      "cooccurrence : ndarray int64 (n_codes \u00d7 n_codes)  \u2014 (i, i) = lines with code i,\n"
      "               (i, j) = lines with both\n"
      "pairs        : ndarray int64 (k \u00d7 2)  \u2014 (sub, parent) column indices, by sub then "
      "parent\n"
      "containment  : ndarray (k,)  \u2014 cooccurrence[sub, parent] / cooccurrence[sub, sub]\n"
      "duplicates   : ndarray int64 (d \u00d7 2)  \u2014 (i, j), i < j, identical presence; never "
      "nested");

  // Containment is measured against the sub's own lines, so it is directional. A sub on 50 lines
  // sharing 48 with a parent has 48/50 = 0.96 and passes the default threshold, provided the
  // parent occurs on at least 49 lines.
  m.def(
      "nesting_candidates",
      [](const InMatrix& codes, double threshold, int32_t min_rows) {
        return to_python(nest::nesting_candidates(transposed_view(codes), threshold, min_rows));
      },
      "codes"_a, "threshold"_a = 0.95, "min_rows"_a = 5,
      "Pairs of codes where one is (nearly) always coded with another.\n"
      "\n"
      "A value is present when it is finite and > 0 (NaN is absent). A pair\n"
      "(sub, parent) is reported when the sub occurs on at least min_rows lines,\n"
      "at least `threshold` of them also carry the parent, and the parent occurs\n"
      "on more lines than the two share. Codes with identical presence are\n"
      "duplicates, never pairs. Nesting is applied before accumulation, so this\n"
      "signal is shared by every model; codebook and name signals are the caller's.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "codes     : ndarray (lines \u00d7 codes)  \u2014 0/1 or counts\n"
      "threshold : float in (0, 1], default 0.95\n"
      "min_rows  : int, default 5\n"
      "\n"
      "Returns NestingCandidatesResult.");
}

}  // namespace norv::bindings
