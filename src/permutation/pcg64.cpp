#include "permutation/pcg64.hpp"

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
void Pcg64::refill() {
  if (!pending_) base_ = last_;
  pending_ = false;
  Word128 lane[kLanes];
  Word128 s = base_;
  for (size_t l = 0; l < kLanes; ++l) lane[l] = s = step(s, increment_);
  for (size_t k = 0; k < kOutputs; k += kLanes) {
    last_ = lane[kLanes - 1];
    for (size_t l = 0; l < kLanes; ++l) {
      const uint64_t out = output(lane[l]);
      words_[2 * (k + l)] = static_cast<uint32_t>(out);
      words_[2 * (k + l) + 1] = static_cast<uint32_t>(out >> 32);
      lane[l] = lane[l] * jump_multiplier_ + jump_increment_;
    }
  }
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
