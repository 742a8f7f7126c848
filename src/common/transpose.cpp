#include "common/transpose.hpp"

#include <cstdint>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace norv {

namespace {

#if defined(__x86_64__) && defined(__GNUC__)
#define NORV_TRANSPOSE_KERNELS 1

// Strips of this many input rows are read side by side, so each output
// column receives whole cache lines at a time.
constexpr size_t strip = 16;

// Results larger than the caches are written past them (streaming stores):
// the copy then costs about as much as a plain one instead of reading every
// output line before writing it.
constexpr size_t streaming_bytes = size_t(4) << 20;

// Rows [0, rows - rows % strip) by columns [0, cols - cols % 4) in 4 x 4
// blocks transposed in registers (benchmark row: network_to_vector 3000x3000
// full).
template <bool Stream>
__attribute__((target("avx"))) void transpose_blocks_avx(const double* in, size_t rows,
                                                         size_t cols, double* out) {
  const size_t row_end = rows - rows % strip, col_end = cols - cols % 4;
  for (size_t i0 = 0; i0 < row_end; i0 += strip)
    for (size_t j = 0; j < col_end; j += 4)
      for (size_t i = i0; i < i0 + strip; i += 4) {
        const double* p = in + i * cols + j;
        const __m256d r0 = _mm256_loadu_pd(p), r1 = _mm256_loadu_pd(p + cols),
                      r2 = _mm256_loadu_pd(p + 2 * cols), r3 = _mm256_loadu_pd(p + 3 * cols);
        const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1),
                      t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
        const __m256d c0 = _mm256_permute2f128_pd(t0, t2, 0x20),
                      c1 = _mm256_permute2f128_pd(t1, t3, 0x20),
                      c2 = _mm256_permute2f128_pd(t0, t2, 0x31),
                      c3 = _mm256_permute2f128_pd(t1, t3, 0x31);
        double* q = out + j * rows + i;
        if (Stream) {
          _mm256_stream_pd(q, c0);
          _mm256_stream_pd(q + rows, c1);
          _mm256_stream_pd(q + 2 * rows, c2);
          _mm256_stream_pd(q + 3 * rows, c3);
        } else {
          _mm256_storeu_pd(q, c0);
          _mm256_storeu_pd(q + rows, c1);
          _mm256_storeu_pd(q + 2 * rows, c2);
          _mm256_storeu_pd(q + 3 * rows, c3);
        }
      }
  if (Stream) _mm_sfence();
}

// The same blocks as 2 x 2 transposes, for processors without AVX.
template <bool Stream>
void transpose_blocks_sse2(const double* in, size_t rows, size_t cols, double* out) {
  const size_t row_end = rows - rows % strip, col_end = cols - cols % 4;
  for (size_t i0 = 0; i0 < row_end; i0 += strip)
    for (size_t j = 0; j < col_end; j += 2)
      for (size_t i = i0; i < i0 + strip; i += 2) {
        const double* p = in + i * cols + j;
        const __m128d r0 = _mm_loadu_pd(p), r1 = _mm_loadu_pd(p + cols);
        const __m128d c0 = _mm_unpacklo_pd(r0, r1), c1 = _mm_unpackhi_pd(r0, r1);
        double* q = out + j * rows + i;
        if (Stream) {
          _mm_stream_pd(q, c0);
          _mm_stream_pd(q + rows, c1);
        } else {
          _mm_storeu_pd(q, c0);
          _mm_storeu_pd(q + rows, c1);
        }
      }
  if (Stream) _mm_sfence();
}
#endif

}  // namespace

void transpose_copy(const double* in, size_t rows, size_t cols, double* out) {
#ifdef NORV_TRANSPOSE_KERNELS
  if (rows >= strip && cols >= 4) {
    static const bool avx = __builtin_cpu_supports("avx");
    // Streaming stores need every column start aligned to the vector.
    const size_t vector_bytes = avx ? 32 : 16;
    const bool stream = rows * cols * sizeof(double) >= streaming_bytes &&
                        reinterpret_cast<std::uintptr_t>(out) % vector_bytes == 0 &&
                        rows * sizeof(double) % vector_bytes == 0;
    if (avx)
      stream ? transpose_blocks_avx<true>(in, rows, cols, out)
             : transpose_blocks_avx<false>(in, rows, cols, out);
    else
      stream ? transpose_blocks_sse2<true>(in, rows, cols, out)
             : transpose_blocks_sse2<false>(in, rows, cols, out);
    const size_t row_end = rows - rows % strip, col_end = cols - cols % 4;
    transpose_tiles(in, cols, out, rows, 0, row_end, col_end, cols);
    transpose_tiles(in, cols, out, rows, row_end, rows, 0, cols);
    return;
  }
#endif
  transpose_tiles(in, cols, out, rows, 0, rows, 0, cols);
}

}  // namespace norv
