#include "platform/heap.h"

#include <malloc.h>

namespace platform {

void return_free_heap() {
  // glibc keeps freed memory in its arenas for later allocations; this releases what is free at
  // the top of every arena and the free pages inside them.
  (void)malloc_trim(0);
}

}  // namespace platform
