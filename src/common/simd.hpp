// The one way a kernel here uses wider vectors than the baseline build: the
// compiler builds the function once per listed instruction set and once for
// the baseline, and the loader picks the clone the processor can run. None
// of the listed sets may enable fused multiply-add (so never "arch=" names),
// and every target compiles with -ffp-contract=off: each clone gives the
// baseline build's bits. Helpers a clone calls must be NORV_INLINE, or the
// call runs the helper's baseline build.
// Building with -DNORV_NO_CLONES keeps only the baseline build (to test it on
// a machine that has the wider instructions).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(NORV_NO_CLONES) && \
    __has_attribute(target_clones)
#define NORV_CLONES(...) __attribute__((target_clones(__VA_ARGS__, "default")))
#else
#define NORV_CLONES(...)
#endif

#define NORV_INLINE inline __attribute__((always_inline))

namespace norv {

// Four doubles as one value (GNU vector extension): one AVX register in a
// clone built for it, two SSE2 registers in the baseline build, so the same
// code vectorises in both. These values never cross a real call (every
// helper is NORV_INLINE), so the calling-convention note is moot.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef double vec4 __attribute__((vector_size(32)));
typedef int64_t mask4 __attribute__((vector_size(32)));  // also shuffle lane indices

NORV_INLINE vec4 load4(const double* p) {
  vec4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Storage that starts on a cache line: vectors of eight doubles loaded
// from it never straddle two lines.
template <typename T>
struct LineAligned {
  typedef T value_type;
  static constexpr std::align_val_t kAlign{64};
  LineAligned() = default;
  template <typename U>
  LineAligned(const LineAligned<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlign)); }
  void deallocate(T* p, size_t) { ::operator delete(p, kAlign); }
  template <typename U>
  bool operator==(const LineAligned<U>&) const { return true; }
  template <typename U>
  bool operator!=(const LineAligned<U>&) const { return false; }
};
template <typename T>
using aligned_vector = std::vector<T, LineAligned<T>>;

}  // namespace norv
