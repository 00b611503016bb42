// Ending on a termination request (SIGTERM, SIGINT) with a last step of the program's own, run on
// an ordinary thread rather than inside a signal handler, so the step may take locks and write
// files.
#pragma once

#include <functional>

#include "util/result.h"

namespace platform {

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread it starts afterwards,
// and starts a thread that waits for either. When one arrives, the thread runs `last_step` and
// then ends the process by that signal, as the signal itself would have. Call it before any other
// thread starts. Error: "failed to spawn thread" (the signals are then left as they were).
util::Status end_on_termination_signals(std::function<void()> last_step);

}  // namespace platform
