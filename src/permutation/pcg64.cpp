#include "permutation/pcg64.hpp"

#include <cstring>

namespace norv::permutation {

Pcg64::Pcg64(uint64_t state_high, uint64_t state_low, uint64_t increment_high,
             uint64_t increment_low, bool has_word, uint32_t word)
    : increment_((static_cast<Word128>(increment_high) << 64) | increment_low),
      base_((static_cast<Word128>(state_high) << 64) | state_low),
      last_(base_),
      kept_word_(word) {
  // kLanes steps compose to state · M^kLanes + inc · (M^(kLanes-1) + … + 1).
  jump_multiplier_ = 1;
  jump_increment_ = 0;
  for (size_t k = 0; k < kLanes; ++k) {
    jump_multiplier_ *= kMultiplier;
    jump_increment_ = jump_increment_ * kMultiplier + increment_;
  }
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
void Pcg64::refill() {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the words of an output go low first");
  if (!pending_) base_ = last_;
  pending_ = false;
  const Word128 increment = increment_, multiplier = jump_multiplier_, add = jump_increment_;
  Word128 lane[kLanes];
  Word128 s = base_;
  for (size_t l = 0; l < kLanes; ++l) lane[l] = s = step(s, increment);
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
