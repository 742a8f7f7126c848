#include "common/huge_pages.hpp"

#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace norv {

void advise_huge_pages(void* data, size_t bytes, size_t min_bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (data == nullptr || bytes < min_bytes) return;
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t start = reinterpret_cast<uintptr_t>(data);
  // Start rounds up and end rounds down, so no page shared with a neighbour is advised: with
  // 4096-byte pages, 10000 bytes at 5000 give [8192, 12288).
  const uintptr_t begin = (start + page - 1) & ~(page - 1);
  const uintptr_t end = (start + bytes) & ~(page - 1);
  // A buffer covering no whole page can leave end below begin, where the unsigned difference would
  // wrap.
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data, (void)bytes, (void)min_bytes;
#endif
}

void* allocate_huge(size_t bytes) {
  constexpr size_t huge = size_t(1) << 21;
  if (bytes < huge / 2) return std::malloc(bytes);
  // 3 MiB becomes 4 MiB.
  bytes = (bytes + huge - 1) / huge * huge;  // aligned_alloc wants a multiple
  void* data = std::aligned_alloc(huge, bytes);
  // A failed allocation passes through here as null, which the callee ignores.
  advise_huge_pages(data, bytes, 0);
  return data;
}

}  // namespace norv
