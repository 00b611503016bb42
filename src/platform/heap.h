// The process's heap as the system sees it.
#pragma once

namespace platform {

// Gives the heap's free memory back to the system, as far as the C library can: a burst that
// allocated much and freed it leaves the process's resident size where it was otherwise.
void return_free_heap();

// Serves large blocks (the conversations document's text and its copies, up to 32 MiB) from the
// heap instead of mapping fresh memory for each, and keeps what is freed at the heap's top, up to
// 128 MiB, for the next: a fresh mapping costs a page fault for every page written, which for the
// document's text costs more than writing it. What a burst leaves is still given back by
// return_free_heap. For the whole process; called once, at its start.
void keep_large_blocks_in_heap();

}  // namespace platform
