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

#if defined(__x86_64__) && defined(__GNUC__) && !defined(NORV_NO_CLONES) && \
    __has_attribute(target_clones)
#define NORV_CLONES(...) __attribute__((target_clones(__VA_ARGS__, "default")))
#else
#define NORV_CLONES(...)
#endif

#define NORV_INLINE inline __attribute__((always_inline))
