// Large buffers written once from start to end fault in a 4 KiB page at a
// time; on Linux these helpers ask for 2 MiB pages instead. Only advice:
// nothing depends on it being taken.
#pragma once

#include <cstddef>

namespace norv {

// Advises huge pages for the whole pages inside [data, data + bytes), when
// the buffer has at least `min_bytes`.
void advise_huge_pages(void* data, size_t bytes, size_t min_bytes);

// malloc's counterpart (release with std::free): from 1 MiB on the block is
// aligned to and rounded up to whole 2 MiB pages and advised, since the
// allocator hands such blocks back to the system when freed, so every call
// would fault its buffer in again. Returns nullptr when out of memory.
void* allocate_huge(size_t bytes);

}  // namespace norv
