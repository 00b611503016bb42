#include "platform/heap.h"

namespace platform {

// The system allocator there returns freed pages to the system on its own.
void return_free_heap() {}

// Its allocator keeps large blocks of its own accord.
void keep_large_blocks_in_heap() {}

}  // namespace platform
