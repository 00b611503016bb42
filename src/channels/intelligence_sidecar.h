// The long-lived intelligence program: the line client started with "serve", whose token lines
// become "draft-token" events for the page.
#pragma once

#include <memory>

#include "channels/sidecar.h"
#include "platform/shell.h"

namespace sidecar {

// How long the long-lived program may take over each action.
inline constexpr std::chrono::seconds kDraftTimeout{30};
inline constexpr std::chrono::seconds kTriageTimeout{120};

// Starts the program found by intelligence::binary_path with the single argument "serve". Errors:
// "zomet-intelligence binary not found at {path}", "Failed to spawn intelligence sidecar: {}".
// A line whose "type" is "token" (whatever else it holds, an "id" too) is emitted through `shell`
// as "draft-token" {"streamId", "value"}, each the line's text or the empty text.
util::Result<std::shared_ptr<SidecarClient>> spawn_intelligence(platform::Shell& shell);

}  // namespace sidecar
