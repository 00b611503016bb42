#include "platform/heap.h"

#include <malloc.h>

namespace platform {

void return_free_heap() {
  // glibc keeps freed memory in its arenas for later allocations; this releases what is free at
  // the top of every arena and the free pages inside them.
  (void)malloc_trim(0);
}

void keep_large_blocks_in_heap() {
  // Setting either also ends glibc's own moving of the thresholds.
  (void)mallopt(M_MMAP_THRESHOLD, 32 << 20);
  (void)mallopt(M_TRIM_THRESHOLD, 128 << 20);
}

}  // namespace platform
