// The Zomet folder's change signal: "events/data-changed", rewritten whenever a writer outside the
// application's own commands (a browser's host process, the WhatsApp flusher) has changed the
// store, and watched by the application, which then tells the page. It sits here, below every
// floor that writes or watches it.
#pragma once

#include <filesystem>

namespace util {

// "events/data-changed" in the Zomet folder; nothing is created.
std::filesystem::path data_event_path();

// Rewrites "events/data-changed" with the current time. Failures are dropped.
void touch_data_event();

}  // namespace util
