// The process's heap as the system sees it.
#pragma once

namespace platform {

// Gives the heap's free memory back to the system, as far as the C library can: a burst that
// allocated much and freed it leaves the process's resident size where it was otherwise.
void return_free_heap();

}  // namespace platform
