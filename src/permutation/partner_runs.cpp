// The partner loops of partner_runs.hpp sixteen words at a time, with
// AVX-512 where the processor has it (benchmark row: refit permutations
// 1,000 units x 45). Each word waits on the one before it only through i:
// of sixteen words taken at i, the k-th is surely accepted when its value is
// at most i − k (i falls by at most k before it) and surely rejected above
// i. Up to the first word that is neither, the words' fates are known at
// once, and the next sixteen start at that word: the same words, in the
// same order, with the same fates as one at a time.
#include "permutation/partner_runs.hpp"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(NORV_NO_CLONES)
#define NORV_RUNS_WIDE
#include <immintrin.h>
#endif

namespace norv::permutation::runs {

#if defined(NORV_RUNS_WIDE)
namespace {

#define NORV_RUNS_TARGET "avx512f,bmi,bmi2,popcnt"

// Sixteen words from run + t at i (i − 15 ≥ stop, so the bit length does
// not end among them): advances t past the words decided and i by the
// accepted ones; with Store, the accepted values go to back[-i],
// back[-i + 1], … in order (sixteen values written from back[-i], the
// surplus left for later words to overwrite). Mostly all sixteen are
// decided: then i falls by the words at most i, and the next i waits only
// on that count (the branch is taken on a guess). Otherwise the words up to
// the first undecided one; that one is the next call's first, which is
// always decided.
template <bool Store>
__attribute__((target(NORV_RUNS_TARGET), always_inline)) inline void sixteen(
    const uint32_t* run, size_t& t, uint64_t& i, __m512i vmask, __m512i lanes, uint32_t* back) {
  const __m512i v = _mm512_and_si512(_mm512_loadu_si512(run + t), vmask);
  const __m512i top = _mm512_set1_epi32(static_cast<int>(i));
  const unsigned at_most = _mm512_cmple_epu32_mask(v, top);
  const unsigned sure = _mm512_cmple_epu32_mask(v, _mm512_sub_epi32(top, lanes));
  const unsigned open = at_most & ~sure;
  unsigned taken = 16, accepted = at_most;
  if (__builtin_expect(open != 0, 0)) {
    taken = static_cast<unsigned>(__builtin_ctz(open));
    accepted = _bzhi_u32(sure, taken);
  }
  if (Store)
    _mm512_storeu_si512(back - i,
                        _mm512_maskz_compress_epi32(static_cast<__mmask16>(accepted), v));
  i -= static_cast<unsigned>(__builtin_popcount(accepted));
  t += taken;
}

template <bool Store>
__attribute__((target(NORV_RUNS_TARGET))) uint64_t down_to(Pcg64& generator, uint64_t i, uint64_t stop,
                                                  uint64_t mask, uint32_t* back) {
  const __m512i vmask = _mm512_set1_epi32(static_cast<int>(mask));
  const __m512i lanes =
      _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  while (i >= stop) {
    size_t count, t = 0;
    const uint32_t* run = generator.waiting(&count);
    while (t + 16 <= count && i >= stop + 15) sixteen<Store>(run, t, i, vmask, lanes, back);
    while (t < count && i >= stop) {
      const uint64_t value = run[t++] & mask;
      if (Store) back[-static_cast<ptrdiff_t>(i)] = static_cast<uint32_t>(value);
      i -= value <= i;
    }
    generator.hand_out(t);
  }
  return i;
}

}  // namespace

bool wide() {
  static const bool available = __builtin_cpu_supports("avx512f") &&
                                __builtin_cpu_supports("bmi") &&
                                __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
  return available;
}

uint64_t partners_down_to_wide(Pcg64& generator, uint64_t i, uint64_t stop, uint64_t mask,
                               uint32_t* back) {
  return down_to<true>(generator, i, stop, mask, back);
}

uint64_t count_down_to_wide(Pcg64& generator, uint64_t i, uint64_t stop, uint64_t mask) {
  return down_to<false>(generator, i, stop, mask, nullptr);
}
#else
bool wide() { return false; }
uint64_t partners_down_to_wide(Pcg64& generator, uint64_t i, uint64_t stop, uint64_t mask,
                               uint32_t* back) {
  return partners_down_to<-1>(generator, i, stop, mask, back);
}
uint64_t count_down_to_wide(Pcg64& generator, uint64_t i, uint64_t stop, uint64_t mask) {
  return count_down_to(generator, i, stop, mask);
}
#endif

}  // namespace norv::permutation::runs
