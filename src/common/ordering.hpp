// Where a sequence stops ascending: the package's check of a time vector
// that must be in ascending order, in one pass and without temporaries.
#pragma once

#include <cstdint>

namespace norv {

// The first i with values[(i + 1) * stride] < values[i * stride], or -1 when
// there is none. A NaN compares false on either side, so it never counts as
// a descent (as numpy's `(a[1:] < a[:-1]).any()`); ties are ascending.
inline int64_t first_descent(const double* values, int64_t n, int64_t stride = 1) {
  for (int64_t i = 0; i + 1 < n; ++i)
    if (values[(i + 1) * stride] < values[i * stride]) return i;
  return -1;
}

}  // namespace norv
