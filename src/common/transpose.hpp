// Transposing copies between column-major buffers: out, rows x cols with
// leading dimension out_stride, receives in, cols x rows with leading
// dimension in_stride, so out[i + j * out_stride] = in[j + i * in_stride].
#pragma once

#include <algorithm>
#include <cstddef>

namespace norv {

// Over rows [i0, i1) and columns [j0, j1), in tiles that keep the strided
// side inside the first-level cache; each element converted to Out.
template <size_t tile = 32, typename Out, typename In>
void transpose_tiles(const In* in, size_t in_stride, Out* out, size_t out_stride, size_t i0,
                     size_t i1, size_t j0, size_t j1) {
  for (size_t ib = i0; ib < i1; ib += tile) {
    const size_t ie = std::min(i1, ib + tile);
    for (size_t jb = j0; jb < j1; jb += tile) {
      const size_t je = std::min(j1, jb + tile);
      for (size_t j = jb; j < je; ++j)  // writes run along the output's columns
        for (size_t i = ib; i < ie; ++i)
          out[i + j * out_stride] = static_cast<Out>(in[j + i * in_stride]);
    }
  }
}

// The whole of a dense rows x cols result (strides rows and cols).
template <typename Out, typename In>
void transpose_convert(const In* in, size_t rows, size_t cols, Out* out) {
  if (cols <= 8) {  // a few long input columns: stream each one out once
    for (size_t i = 0; i < rows; ++i)
      for (size_t j = 0; j < cols; ++j) out[i + j * rows] = static_cast<Out>(in[j + i * cols]);
    return;
  }
  transpose_tiles(in, cols, out, rows, 0, rows, 0, cols);
}

// The same for doubles, with register-blocked kernels and, for results
// larger than the caches, streaming stores where the processor has them
// (benchmark row: network_to_vector 3000x3000 full).
void transpose_copy(const double* in, size_t rows, size_t cols, double* out);

}  // namespace norv
