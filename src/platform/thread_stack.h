// Work run on a thread whose stack size the caller chooses, for work that needs a deeper stack
// than the system gives a thread by default.
#pragma once

#include <cstddef>
#include <functional>

#include "util/result.h"

namespace platform {

// Runs `work` on a new thread with a stack of `stack_size` bytes and waits for it to end; what
// `work` throws is thrown again here, on the calling thread, once the thread has ended.
// Error: the thread cannot be made (the system's message); `work` has not run then.
util::Status run_on_thread_with_stack(std::size_t stack_size, const std::function<void()>& work);

}  // namespace platform
