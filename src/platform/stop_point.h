// A seam for the tests that cut a send at each of its steps: a process started with the
// environment variable ZOMET_STOP_AT naming a step ends at once when it reaches that step, as a
// SIGKILL ends it (nothing flushed, nothing cleaned up). Without the variable nothing happens.
#pragma once

#include <string_view>

namespace platform {

inline constexpr const char* kStopAtVariable = "ZOMET_STOP_AT";

// Ends the process here when ZOMET_STOP_AT is `step`.
void stop_point(std::string_view step);

}  // namespace platform
