#include "platform/heap.h"

namespace platform {

// The system allocator there returns freed pages to the system on its own.
void return_free_heap() {}

}  // namespace platform
