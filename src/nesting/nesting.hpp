// Nested-code detection: codes (nearly) always coded on lines that also carry
// another code, and codes with identical presence.
#pragma once

#include <armadillo>

namespace norv::nesting {}  // namespace norv::nesting
