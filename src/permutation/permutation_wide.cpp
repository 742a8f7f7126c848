// The dense sums with four lanes, for processors with AVX2 (benchmark row:
// permutation_test 500+500 x 10, 10k). Built with -mavx2 but without FMA:
// every lane keeps the separate multiply and add of the baseline build, so
// the results are the same bits. A file of its own rather than NORV_CLONES,
// because the lane count changes the layout the caller prepares: the caller
// asks for this kernel first and picks that layout only when it exists.
#include <utility>

#include "permutation/block_sums.hpp"

namespace norv::permutation {

#if defined(NORV_WIDE_LANES)
namespace {
template <int... Vs>
BlockSums pick(int vectors, std::integer_sequence<int, Vs...>) {
  BlockSums chosen = nullptr;
  ((vectors == Vs + 1 ? (chosen = &block_sums<Quad, Vs + 1>, 0) : 0), ...);
  return chosen;
}
}  // namespace

BlockSums wide_block_sums(int vectors) {
  if (!__builtin_cpu_supports("avx2")) return nullptr;
  return pick(vectors, std::make_integer_sequence<int, 4>{});
}
#else
BlockSums wide_block_sums(int) { return nullptr; }
#endif

}  // namespace norv::permutation
