#include "permutation/pcg64.hpp"

#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(NORV_NO_CLONES)
#define NORV_PCG64_WIDE
#include <immintrin.h>
#endif

namespace norv::permutation {

#if defined(NORV_PCG64_WIDE)
namespace {

bool wide_outputs_available() {
  static const bool available = __builtin_cpu_supports("avx512f");
  return available;
}

// The 128-bit product and sum of every lane, s · m + a (mod 2^128), from
// 32-bit halves: lo · m_lo in full, and the low halves of hi · m_lo and
// lo · m_hi, which is all of s · m below 2^128.
struct Factors {
  __m512i m0, m1, h0, h1;  // the multiplier's 32-bit halves (m_lo's then m_hi's), one per lane
  __m512i add_low, add_high;
};

__attribute__((target("avx512f"))) inline void step_wide(const Factors& f, __m512i& lo,
                                                        __m512i& hi) {
  const __m512i low32 = _mm512_set1_epi64(0xffffffff);
  const __m512i lo1 = _mm512_srli_epi64(lo, 32), hi1 = _mm512_srli_epi64(hi, 32);
  const __m512i p00 = _mm512_mul_epu32(lo, f.m0), p01 = _mm512_mul_epu32(lo, f.m1);
  const __m512i p10 = _mm512_mul_epu32(lo1, f.m0), p11 = _mm512_mul_epu32(lo1, f.m1);
  const __m512i mid = _mm512_add_epi64(
      _mm512_add_epi64(_mm512_srli_epi64(p00, 32), _mm512_and_si512(p01, low32)),
      _mm512_and_si512(p10, low32));
  const __m512i product_low = _mm512_or_si512(_mm512_and_si512(p00, low32), _mm512_slli_epi64(mid, 32));
  const __m512i product_high = _mm512_add_epi64(
      _mm512_add_epi64(p11, _mm512_srli_epi64(p01, 32)),
      _mm512_add_epi64(_mm512_srli_epi64(p10, 32), _mm512_srli_epi64(mid, 32)));
  // hi · m_lo + lo · m_hi below 2^64: the products of the low halves, and the
  // crossed ones shifted up by 32.
  const __m512i cross = _mm512_add_epi64(
      _mm512_add_epi64(_mm512_mul_epu32(hi, f.m1), _mm512_mul_epu32(hi1, f.m0)),
      _mm512_add_epi64(_mm512_mul_epu32(lo, f.h1), _mm512_mul_epu32(lo1, f.h0)));
  const __m512i upper = _mm512_add_epi64(
      _mm512_add_epi64(product_high, _mm512_add_epi64(_mm512_mul_epu32(hi, f.m0),
                                                      _mm512_mul_epu32(lo, f.h0))),
      _mm512_add_epi64(_mm512_slli_epi64(cross, 32), f.add_high));
  lo = _mm512_add_epi64(product_low, f.add_low);
  const __mmask8 carry = _mm512_cmplt_epu64_mask(lo, f.add_low);
  hi = _mm512_mask_add_epi64(upper, carry, upper, _mm512_set1_epi64(1));
}

// XSL-RR of every lane, as Pcg64::output.
__attribute__((target("avx512f"))) inline __m512i output_wide(__m512i lo, __m512i hi) {
  return _mm512_rorv_epi64(_mm512_xor_si512(hi, lo), _mm512_srli_epi64(hi, 58));
}

// n_outputs (a multiple of 16) outputs into out from 16 interleaved lanes
// (lane l holds outputs l, l + 16, …; its first state given as low[l],
// high[l]), each stepped 16 at once by (multiplier, add); low and high end
// holding the states of the last 16 outputs.
__attribute__((target("avx512f"))) void wide_outputs(uint64_t* low, uint64_t* high,
                                                     Pcg64::Word128 multiplier,
                                                     Pcg64::Word128 add, size_t n_outputs,
                                                     unsigned char* out) {
  const uint64_t m_lo = static_cast<uint64_t>(multiplier), m_hi = static_cast<uint64_t>(multiplier >> 64);
  const Factors f{_mm512_set1_epi64(m_lo & 0xffffffff), _mm512_set1_epi64(m_lo >> 32),
                  _mm512_set1_epi64(m_hi & 0xffffffff), _mm512_set1_epi64(m_hi >> 32),
                  _mm512_set1_epi64(static_cast<long long>(static_cast<uint64_t>(add))),
                  _mm512_set1_epi64(static_cast<long long>(static_cast<uint64_t>(add >> 64)))};
  __m512i lo0 = _mm512_loadu_si512(low), lo1 = _mm512_loadu_si512(low + 8);
  __m512i hi0 = _mm512_loadu_si512(high), hi1 = _mm512_loadu_si512(high + 8);
  for (size_t k = 0;; k += 16) {
    _mm512_storeu_si512(out + 8 * k, output_wide(lo0, hi0));
    _mm512_storeu_si512(out + 8 * (k + 8), output_wide(lo1, hi1));
    if (k + 16 == n_outputs) break;
    step_wide(f, lo0, hi0);
    step_wide(f, lo1, hi1);
  }
  _mm512_storeu_si512(low, lo0);
  _mm512_storeu_si512(low + 8, lo1);
  _mm512_storeu_si512(high, hi0);
  _mm512_storeu_si512(high + 8, hi1);
}

}  // namespace
#endif

Pcg64::Pcg64(uint64_t state_high, uint64_t state_low, uint64_t increment_high,
             uint64_t increment_low, bool has_word, uint32_t word)
    : increment_((static_cast<Word128>(increment_high) << 64) | increment_low),
      base_((static_cast<Word128>(state_high) << 64) | state_low),
      last_(base_),
      kept_word_(word) {
  // k steps compose to state · M^k + inc · (M^(k-1) + … + 1).
  Word128 multiplier = 1, add = 0;
  for (size_t k = 1; k <= kWideLanes; ++k) {
    multiplier *= kMultiplier;
    add = add * kMultiplier + increment_;
    if (k == kLanes) jump_multiplier_ = multiplier, jump_increment_ = add;
  }
  wide_multiplier_ = multiplier;
  wide_increment_ = add;
  if (has_word) {
    words_[0] = word;
    pending_ = true;
    end_ = 1;
  }
}

// kOutputs outputs after base_ into words_, in kLanes interleaved streams
// (lane l holds outputs l, l + kLanes, …), each stepped kLanes at once: the
// same outputs as one step at a time, without one long chain of products.
// Everything the loop needs is a local, so that no store into the buffer
// makes the compiler read a member again; each output goes in as one 64-bit
// store (its low word first, as the buffer hands them out on x86-64).
// With AVX-512 the same outputs come from kWideLanes lanes in vectors
// (about a third of the time per output, measured in the refit draws).
void Pcg64::refill() {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the words of an output go low first");
  if (!pending_) base_ = last_;
  pending_ = false;
  const Word128 increment = increment_, multiplier = jump_multiplier_, add = jump_increment_;
  Word128 lane[kLanes];
  Word128 s = base_;
  for (size_t l = 0; l < kLanes; ++l) lane[l] = s = step(s, increment);
#if defined(NORV_PCG64_WIDE)
  if (wide_outputs_available()) {
    static_assert(kWideLanes == 16 && kOutputs % kWideLanes == 0, "two vectors of eight lanes");
    // The wide lanes' first states: the first kLanes, each kLanes steps on from the one before.
    uint64_t low[kWideLanes], high[kWideLanes];
    for (size_t l = 0; l < kWideLanes; ++l) {
      if (l >= kLanes) lane[l % kLanes] = lane[l % kLanes] * multiplier + add;
      low[l] = static_cast<uint64_t>(lane[l % kLanes]);
      high[l] = static_cast<uint64_t>(lane[l % kLanes] >> 64);
    }
    wide_outputs(low, high, wide_multiplier_, wide_increment_, kOutputs,
                 reinterpret_cast<unsigned char*>(words_));
    last_ = (static_cast<Word128>(high[kWideLanes - 1]) << 64) | low[kWideLanes - 1];
    pos_ = 0;
    end_ = 2 * kOutputs;
    return;
  }
#endif
  unsigned char* out = reinterpret_cast<unsigned char*>(words_);
  for (size_t k = 0;; k += kLanes) {
    for (size_t l = 0; l < kLanes; ++l) {
      const uint64_t word = output(lane[l]);
      std::memcpy(out + 8 * (k + l), &word, 8);
    }
    if (k + kLanes == kOutputs) break;
    for (size_t l = 0; l < kLanes; ++l) lane[l] = lane[l] * multiplier + add;
  }
  last_ = lane[kLanes - 1];
  pos_ = 0;
  end_ = 2 * kOutputs;
}

// base_ advanced by the outputs whose words were handed out (a half-used
// output counts: its high word is what numpy keeps waiting).
Pcg64::Word128 Pcg64::state() const {
  if (pending_) return base_;
  Word128 s = base_;
  for (size_t k = 0; k < (pos_ + 1) / 2; ++k) s = step(s, increment_);
  return s;
}

bool Pcg64::has_word() const { return pending_ ? pos_ == 0 : pos_ % 2 == 1; }

// As numpy keeps it: the high half of the last output split into words,
// still there once handed out.
uint32_t Pcg64::word() const {
  if (pending_ || end_ == 0) return kept_word_;
  return words_[pos_ % 2 == 1 ? pos_ : pos_ - 1];
}

}  // namespace norv::permutation
