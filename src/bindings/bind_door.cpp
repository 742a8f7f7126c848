#include <nanobind/stl/vector.h>

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "bindings/marshal.hpp"
#include "bindings/submodules.hpp"
#include "door/door.hpp"

namespace norv::bindings {

using namespace nb::literals;

namespace {

// A rows × cols float64 result like RowMajorResult, but with large buffers
// aligned to 2 MB and offered to the kernel for transparent huge pages
// (numpy does the same for its own arrays). Both door routines write their
// whole output once, and with 4 KB pages the page faults of that first write
// cost more than the computation itself.
class PooledResult {
 public:
  PooledResult(size_t rows, size_t cols) : rows_(rows), cols_(cols) {
    const size_t n = rows * cols;
    if (cols != 0 && n / cols != rows) throw std::bad_array_new_length();
    if (n > (size_t(1) << 60) - 1) throw std::bad_array_new_length();
    size_t bytes = (n == 0 ? 1 : n) * sizeof(double);
    constexpr size_t huge = size_t(1) << 21;
    if (bytes >= 2 * huge) {
      bytes = (bytes + huge - 1) / huge * huge;
      data_ = static_cast<double*>(std::aligned_alloc(huge, bytes));
#ifdef MADV_HUGEPAGE
      if (data_) madvise(data_, bytes, MADV_HUGEPAGE);  // advice only: failure is harmless
#endif
    } else {
      data_ = static_cast<double*>(std::malloc(bytes));
    }
    if (!data_) throw std::bad_alloc();
  }
  PooledResult(const PooledResult&) = delete;
  PooledResult& operator=(const PooledResult&) = delete;
  ~PooledResult() { std::free(data_); }

  // cols × rows view: column i is output row i.
  arma::mat transposed() {
    if (rows_ == 0 || cols_ == 0) return arma::mat(cols_, rows_);
    return arma::mat(data_, cols_, rows_, /*copy_aux_mem=*/false, /*strict=*/true);
  }

  OutMatrix release() {
    nb::capsule owner(data_, [](void* p) noexcept { std::free(p); });
    double* data = data_;
    data_ = nullptr;
    const size_t shape[2] = {rows_, cols_};
    return OutMatrix(data, 2, shape, owner);
  }

 private:
  size_t rows_, cols_;
  double* data_ = nullptr;
};

}  // namespace

void bind_door(nb::module_& m) {
  // Both routines read the caller's rows in place (column i of the view is
  // row i) and write the output rows straight into the returned buffer.
  m.def(
      "lookback_block",
      [](const InMatrix& block, int32_t lookback_size, bool aggregate_mean,
         bool weighting_linear, const std::vector<int32_t>& segment_ids) {
        const arma::mat block_t = transposed_view(block);
        PooledResult result(block.shape(0), block.shape(1));
        arma::mat out_t = result.transposed();
        door::lookback_pool_transposed(block_t, lookback_size, aggregate_mean, weighting_linear,
                                       segment_ids, out_t);
        return result.release();
      },
      "block"_a, "lookback_size"_a = 20, "aggregate_mean"_a = false,
      "weighting_linear"_a = false, "segment_ids"_a = std::vector<int32_t>(),
      "Apply sliding lookback window pool over a block of connection counts.");

  m.def(
      "ema_block",
      [](const InMatrix& block, double alpha, const std::vector<int32_t>& segment_ids) {
        const arma::mat block_t = transposed_view(block);
        PooledResult result(block.shape(0), block.shape(1));
        arma::mat out_t = result.transposed();
        door::ema_smooth_transposed(block_t, segment_ids, alpha, out_t);
        return result.release();
      },
      "block"_a, "alpha"_a = 0.1, "segment_ids"_a = std::vector<int32_t>(),
      "Apply Exponential Moving Average (EMA) smoothing over a block of connection counts.");
}

}  // namespace norv::bindings
