// numpy's default bit generator, PCG64, as a word stream that inlines into
// the shuffle: started from a Generator's state, it gives the words numpy's
// own next_uint32 gives from that state, and the state it ends in is the
// one numpy would have after handing out the same words.
#pragma once

#include <cstddef>
#include <cstdint>

namespace norv::permutation {

class Pcg64 {
 public:
  __extension__ typedef unsigned __int128 Word128;

  // The 128-bit LCG state and increment as high and low halves, and the
  // buffered upper half of the last 64-bit output, if one is waiting.
  Pcg64(uint64_t state_high, uint64_t state_low, uint64_t increment_high,
        uint64_t increment_low, bool has_word, uint32_t word);

  // The next 32-bit word: the low half of a 64-bit output, then its high half.
  uint32_t next32() {
    if (pos_ == end_) refill();
    return words_[pos_++];
  }

  // The words waiting to be handed out, *count of them from the result on
  // (refilled first when none are left); hand_out(k) hands out the first k.
  // next32() one at a time, for loops that keep their place in a register.
  const uint32_t* waiting(size_t* count) {
    if (pos_ == end_) refill();
    *count = end_ - pos_;
    return words_ + pos_;
  }
  void hand_out(size_t count) { pos_ += count; }

  // The state after the words handed out so far, as numpy keeps it.
  uint64_t state_high() const { return static_cast<uint64_t>(state() >> 64); }
  uint64_t state_low() const { return static_cast<uint64_t>(state()); }
  bool has_word() const;
  uint32_t word() const;

  // One step of the generator: the LCG, then the XSL-RR output of the new
  // state (the two halves xored, rotated right by the state's top six bits).
  static Word128 step(Word128 state, Word128 increment) {
    return state * kMultiplier + increment;
  }
  static uint64_t output(Word128 state) {
    const uint64_t folded = static_cast<uint64_t>(state >> 64) ^ static_cast<uint64_t>(state);
    const unsigned rotation = static_cast<unsigned>(state >> 122);
    return (folded >> rotation) | (folded << ((64u - rotation) & 63u));
  }

 private:
  static constexpr Word128 kMultiplier =
      (static_cast<Word128>(0x2360ed051fc65da4ull) << 64) | 0x4385df649fccf645ull;
  static constexpr size_t kLanes = 4, kOutputs = 256;  // outputs per refill
  static constexpr size_t kWideLanes = 16;  // with AVX-512: two vectors of eight lanes

  void refill();
  Word128 state() const;

  Word128 increment_;
  Word128 jump_multiplier_, jump_increment_;  // kLanes steps at once
  Word128 wide_multiplier_, wide_increment_;  // kWideLanes steps at once
  Word128 base_;           // the state before the buffer's first output
  Word128 last_;           // the state of its last output
  uint32_t kept_word_;     // numpy's last high half, as it came in
  bool pending_ = false;   // the buffer holds only that word, still waiting
  uint32_t words_[2 * kOutputs];
  size_t pos_ = 0, end_ = 0;
};

}  // namespace norv::permutation
