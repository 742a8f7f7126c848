// The shuffle's words read a run at a time, shared by the loops that draw
// swap partners (random_partners, the designs' deal): from numpy's PCG64 the
// words waiting in its buffer, so that the place in the run stays in a
// register rather than in the generator; from a word source one word a run.
#pragma once

#include <cstddef>
#include <cstdint>

#include "permutation/pcg64.hpp"
#include "permutation/permutation.hpp"

namespace norv::permutation::runs {

inline const uint32_t* take(Pcg64& generator, uint32_t&, size_t* count) {
  return generator.waiting(count);
}
inline void taken(Pcg64& generator, size_t used) { generator.hand_out(used); }
inline const uint32_t* take(const WordSource& source, uint32_t& slot, size_t* count) {
  slot = source.next(source.state);
  *count = 1;
  return &slot;
}
inline void taken(const WordSource&, size_t) {}

// One bit length of the shuffle, positions i down to `stop` (stop ≥ the
// length's lowest position, so that one mask covers them): each word masked,
// its value put as position i's partner (a rejected word's overwritten by
// the next), and i lowered when it is accepted (value ≤ i). Returns i, now
// below stop. Position i's partner goes to picks[i], or with Step −1 to
// picks[-i] (picks then points at the last position's slot, the partners
// running forwards as the positions run down).
template <int Step = 1, typename Words>
inline uint64_t partners_down_to(Words& words, uint64_t i, uint64_t stop, uint64_t mask,
                                 uint32_t* picks) {
  static_assert(Step == 1 || Step == -1, "partners by position, or backwards");
  uint32_t slot;
  while (i >= stop) {
    size_t count, t = 0;
    const uint32_t* run = take(words, slot, &count);
    do {
      const uint64_t value = run[t++] & mask;
      picks[Step * static_cast<ptrdiff_t>(i)] = static_cast<uint32_t>(value);
      i -= value <= i;
    } while (t < count && i >= stop);
    taken(words, t);
  }
  return i;
}

// The same words taken without their partners: only accepted or not.
template <typename Words>
inline uint64_t count_down_to(Words& words, uint64_t i, uint64_t stop, uint64_t mask) {
  uint32_t slot;
  while (i >= stop) {
    size_t count, t = 0;
    const uint32_t* run = take(words, slot, &count);
    do {
      i -= (run[t++] & mask) <= i;
    } while (t < count && i >= stop);
    taken(words, t);
  }
  return i;
}

// The same two loops from PCG64, sixteen words at a time where the
// processor has AVX-512 (wide() says whether it has; otherwise the loops
// above): the same words handed out, the same i returned, the same
// partners (backwards, as partners_down_to<-1>), written only to the slots
// of positions stop … i.
bool wide();
uint64_t partners_down_to_wide(Pcg64& generator, uint64_t i, uint64_t stop, uint64_t mask,
                               uint32_t* back);
uint64_t count_down_to_wide(Pcg64& generator, uint64_t i, uint64_t stop, uint64_t mask);

}  // namespace norv::permutation::runs
