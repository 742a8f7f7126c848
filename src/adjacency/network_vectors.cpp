#include <algorithm>
#include <cstdint>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "adjacency/adjacency.hpp"
#include "common/interrupt.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace norv::adjacency {

namespace {

// Column tiles of this many keep the strided side of a transposing copy
// inside the first-level cache.
constexpr arma::uword tile = 32;

void require_length(const arma::vec& out, arma::uword expected, const char* what) {
  if (out.n_elem != expected)
    throw std::logic_error(std::string(what) + ": output has the wrong length");
}

// out[i + j * rows] = in[j + i * cols] over rows [i0, i1) and columns
// [j0, j1), in tiles that keep the strided side inside the first-level cache.
void transpose_tiles(const double* in, arma::uword rows, arma::uword cols, double* out,
                     arma::uword i0, arma::uword i1, arma::uword j0, arma::uword j1) {
  for (arma::uword ib = i0; ib < i1; ib += tile) {
    const arma::uword ie = std::min(i1, ib + tile);
    for (arma::uword jb = j0; jb < j1; jb += tile) {
      const arma::uword je = std::min(j1, jb + tile);
      for (arma::uword i = ib; i < ie; ++i)
        for (arma::uword j = jb; j < je; ++j) out[i + j * rows] = in[j + i * cols];
    }
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
#define NORV_TRANSPOSE_KERNELS 1

// Strips of this many input rows are read side by side, so each output
// column receives whole cache lines at a time.
constexpr arma::uword strip = 16;

// Results larger than the caches are written past them (streaming stores):
// the copy then costs about as much as a plain one instead of reading every
// output line before writing it.
constexpr arma::uword streaming_bytes = arma::uword(4) << 20;

// Rows [0, rows - rows % strip) by columns [0, cols - cols % 4) in 4 x 4
// blocks transposed in registers (benchmark row: network_to_vector 3000x3000
// full).
template <bool Stream>
__attribute__((target("avx"))) void transpose_blocks_avx(const double* in, arma::uword rows,
                                                         arma::uword cols, double* out) {
  const arma::uword row_end = rows - rows % strip, col_end = cols - cols % 4;
  for (arma::uword i0 = 0; i0 < row_end; i0 += strip)
    for (arma::uword j = 0; j < col_end; j += 4)
      for (arma::uword i = i0; i < i0 + strip; i += 4) {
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
void transpose_blocks_sse2(const double* in, arma::uword rows, arma::uword cols, double* out) {
  const arma::uword row_end = rows - rows % strip, col_end = cols - cols % 4;
  for (arma::uword i0 = 0; i0 < row_end; i0 += strip)
    for (arma::uword j = 0; j < col_end; j += 2)
      for (arma::uword i = i0; i < i0 + strip; i += 2) {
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

// out (rows x cols, column-major) = the transpose of in (cols x rows).
void transpose_copy(const double* in, arma::uword rows, arma::uword cols, double* out) {
#ifdef NORV_TRANSPOSE_KERNELS
  if (rows >= strip && cols >= 4) {
    static const bool avx = __builtin_cpu_supports("avx");
    // Streaming stores need every column start aligned to the vector.
    const arma::uword vector_bytes = avx ? 32 : 16;
    const bool stream = rows * cols * sizeof(double) >= streaming_bytes &&
                        reinterpret_cast<std::uintptr_t>(out) % vector_bytes == 0 &&
                        rows * sizeof(double) % vector_bytes == 0;
    if (avx)
      stream ? transpose_blocks_avx<true>(in, rows, cols, out)
             : transpose_blocks_avx<false>(in, rows, cols, out);
    else
      stream ? transpose_blocks_sse2<true>(in, rows, cols, out)
             : transpose_blocks_sse2<false>(in, rows, cols, out);
    const arma::uword row_end = rows - rows % strip, col_end = cols - cols % 4;
    transpose_tiles(in, rows, cols, out, 0, row_end, col_end, cols);
    transpose_tiles(in, rows, cols, out, row_end, rows, 0, cols);
    return;
  }
#endif
  transpose_tiles(in, rows, cols, out, 0, rows, 0, cols);
}

// Start of column j of an upper trapezoid over `rows` rows: the columns
// before it hold min(j' + 1, rows) entries each (diagonal included), or j'
// entries (diagonal excluded; square only).
arma::uword column_start(arma::uword j, arma::uword rows, bool diagonal) {
  if (!diagonal) return j * (j - (j > 0)) / 2;
  if (j <= rows) return j * (j + 1) / 2;
  return rows * (rows + 1) / 2 + (j - rows) * rows;
}

}  // namespace

arma::uword code_connections_length(arma::uword n_codes) {
  // 65,536 is the largest n whose pair count n*(n-1)/2 fits 32 bits.
  if (n_codes > 65536)
    throw std::length_error("code_connections: " + std::to_string(n_codes) +
                            " code values give more pairs than the 32-bit count can hold");
  return static_cast<arma::uword>(choose_two(static_cast<int32_t>(n_codes)));
}

void code_connections(const arma::vec& v, arma::vec& out) {
  const arma::uword n = v.n_elem;
  require_length(out, code_connections_length(n), "code_connections");
  const double* values = v.memptr();
  double* result = out.memptr();
  WorkMeter meter;
  for (arma::uword j = 1; j < n; ++j) {
    meter.add(j);
    const double vj = values[j];
    double* column = result + j * (j - 1) / 2;
    for (arma::uword i = 0; i < j; ++i) column[i] = values[i] * vj;
  }
}

arma::uword folded_side(arma::uword flat_length) {
  const double side = std::round(std::sqrt(static_cast<double>(flat_length)));
  if (side > static_cast<double>(std::numeric_limits<int32_t>::max()))
    throw std::length_error("fold_directed_network: the network side does not fit 32 bits");
  return static_cast<arma::uword>(side);
}

arma::uword fold_directed_length(arma::uword flat_length, bool diagonal) {
  const arma::uword n = folded_side(flat_length);
  if (!diagonal && n <= 1) {
    // Armadillo's strict upper-triangle index list needs two columns; reach
    // its bounds check (it throws std::out_of_range here).
    const arma::uvec none = arma::trimatu_ind(arma::size(n, n), 1);
    throw std::logic_error("fold_directed_network: triangle of a side below 2");
  }
  return diagonal ? n * (n + 1) / 2 : n * (n - 1) / 2;
}

void fold_directed_network(const arma::vec& v, bool diagonal, arma::vec& out) {
  const arma::uword length = v.n_elem;
  require_length(out, fold_directed_length(length, diagonal), "fold_directed_network");
  const arma::uword n = folded_side(length);
  // A short input is zero-padded to the square, as reshaping does; a long
  // one only ever has its first n*n values read.
  arma::vec padded;
  const double* m = v.memptr();
  if (length < n * n) {
    padded.zeros(n * n);
    std::copy(m, m + length, padded.memptr());
    m = padded.memptr();
  }
  double* result = out.memptr();
  for (arma::uword j0 = 0; j0 < n; j0 += tile) {
    const arma::uword j1 = std::min(n, j0 + tile);
    for (arma::uword i = 0; i < j1; ++i) {
      const double* row_i = m + i;        // M(i, j) = row_i[j * n]
      const double* column_i = m + i * n;  // M(j, i) = column_i[j]
      for (arma::uword j = std::max(j0, i + 1); j < j1; ++j)
        result[column_start(j, n, diagonal) + i] = row_i[j * n] + column_i[j];
    }
    if (diagonal)
      for (arma::uword j = j0; j < j1; ++j) result[column_start(j, n, true) + j] = m[j + j * n];
  }
}

arma::uword network_vector_length(const arma::mat& x_t, bool full, bool diagonal) {
  const arma::uword rows = x_t.n_cols, cols = x_t.n_rows;
  if (full) return rows * cols;
  if (diagonal) return column_start(cols, rows, true);
  if (rows != cols || cols < 2) {
    // Reach Armadillo's own shape and diagonal checks (they throw here,
    // before any copy is made).
    const arma::mat none = arma::trimatu(x_t, 1);
    throw std::logic_error("network_to_vector: triangle of a side below 2");
  }
  return cols * (cols - 1) / 2;
}

void network_to_vector(const arma::mat& x_t, bool full, bool diagonal, arma::vec& out) {
  require_length(out, network_vector_length(x_t, full, diagonal), "network_to_vector");
  const arma::uword rows = x_t.n_cols, cols = x_t.n_rows;
  const double* x = x_t.memptr();  // x(i, j) = x[j + i * cols]
  double* result = out.memptr();
  if (full) {
    transpose_copy(x, rows, cols, result);
    return;
  }
  // Column j holds rows 0 ... min(j, rows - 1), or 0 ... j - 1 without the
  // diagonal (x is square then).
  const arma::uword skip = diagonal ? 0 : 1;
  arma::uword start[tile];
  for (arma::uword j0 = 0; j0 < cols; j0 += tile) {
    const arma::uword j1 = std::min(cols, j0 + tile);
    for (arma::uword j = j0; j < j1; ++j) start[j - j0] = column_start(j, rows, diagonal);
    const arma::uword row_end = std::min(rows, j1 - skip);
    for (arma::uword i = 0; i < row_end; ++i) {
      const double* row_i = x + i * cols;
      for (arma::uword j = std::max(j0, i + skip); j < j1; ++j) result[start[j - j0] + i] = row_i[j];
    }
  }
}

}  // namespace norv::adjacency
