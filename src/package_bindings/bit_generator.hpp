// The 32-bit stream of a numpy bit generator, for the kernels that draw
// relabellings as numpy's Generator.permutation would.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>

#include "permutation/permutation.hpp"

namespace norv::package_bindings {

namespace nb = nanobind;

// The C struct behind a numpy BitGenerator's "BitGenerator" capsule.
struct NumpyBitGenerator {
  void* state;
  uint64_t (*next_uint64)(void*);
  uint32_t (*next_uint32)(void*);
  double (*next_double)(void*);
  uint64_t (*next_raw)(void*);
};

// The word source of the bit generator behind `capsule` (the caller holds
// the bit generator's lock while words are drawn).
inline norv::permutation::WordSource word_source(nb::capsule capsule) {
  auto* source = static_cast<NumpyBitGenerator*>(
      PyCapsule_GetPointer(capsule.ptr(), "BitGenerator"));
  if (source == nullptr) throw nb::python_error();
  return {source->next_uint32, source->state};
}

}  // namespace norv::package_bindings
