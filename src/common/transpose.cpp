#include "common/transpose.hpp"

#include <cstdint>
#include <cstring>

#include "common/simd.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace norv {

namespace {

// Strips of this many input rows are read side by side, so each output
// column receives whole cache lines at a time.
constexpr size_t strip = 16;

// Results larger than the caches are written past them (streaming stores):
// the copy then costs about as much as a plain one instead of reading every
// output line before writing it.
constexpr size_t streaming_bytes = size_t(4) << 20;

template <bool Stream>
NORV_INLINE void store4(double* q, vec4 v) {
#if defined(__SSE2__)
  if (Stream) {
    _mm_stream_pd(q, __m128d{v[0], v[1]});
    _mm_stream_pd(q + 2, __m128d{v[2], v[3]});
    return;
  }
#endif
  std::memcpy(q, &v, sizeof v);
}

// Rows [0, rows - rows % strip) by columns [0, cols - cols % 4) in 4 x 4
// blocks transposed in registers.
template <bool Stream>
NORV_INLINE void transpose_blocks(const double* in, size_t rows, size_t cols, double* out) {
  const size_t row_end = rows - rows % strip, col_end = cols - cols % 4;
  const mask4 even = {0, 4, 2, 6}, odd = {1, 5, 3, 7}, low = {0, 1, 4, 5}, high = {2, 3, 6, 7};
  for (size_t i0 = 0; i0 < row_end; i0 += strip)
    for (size_t j = 0; j < col_end; j += 4)
      for (size_t i = i0; i < i0 + strip; i += 4) {
        const double* p = in + i * cols + j;
        const vec4 r0 = load4(p), r1 = load4(p + cols), r2 = load4(p + 2 * cols),
                   r3 = load4(p + 3 * cols);
        const vec4 t0 = __builtin_shuffle(r0, r1, even), t1 = __builtin_shuffle(r0, r1, odd),
                   t2 = __builtin_shuffle(r2, r3, even), t3 = __builtin_shuffle(r2, r3, odd);
        double* q = out + j * rows + i;
        store4<Stream>(q, __builtin_shuffle(t0, t2, low));
        store4<Stream>(q + rows, __builtin_shuffle(t1, t3, low));
        store4<Stream>(q + 2 * rows, __builtin_shuffle(t0, t2, high));
        store4<Stream>(q + 3 * rows, __builtin_shuffle(t1, t3, high));
      }
#if defined(__SSE2__)
  if (Stream) _mm_sfence();
#endif
}

// Also built for AVX (benchmark row: network_to_vector 3000x3000 full).
NORV_CLONES("avx")
void transpose_all_blocks(const double* in, size_t rows, size_t cols, double* out, bool stream) {
  stream ? transpose_blocks<true>(in, rows, cols, out)
         : transpose_blocks<false>(in, rows, cols, out);
}

}  // namespace

void transpose_copy(const double* in, size_t rows, size_t cols, double* out) {
  if (rows < strip || cols < 4) {
    transpose_tiles(in, cols, out, rows, 0, rows, 0, cols);
    return;
  }
  // Streaming stores need every column start aligned to 16 bytes.
  const bool stream = rows * cols * sizeof(double) >= streaming_bytes &&
                      reinterpret_cast<std::uintptr_t>(out) % 16 == 0 &&
                      rows * sizeof(double) % 16 == 0;
  transpose_all_blocks(in, rows, cols, out, stream);
  const size_t row_end = rows - rows % strip, col_end = cols - cols % 4;
  transpose_tiles(in, cols, out, rows, 0, row_end, col_end, cols);
  transpose_tiles(in, cols, out, rows, row_end, rows, 0, cols);
}

}  // namespace norv
