// Wiping what the application gathered: the store's tables but notifications and the participant
// index, the bridge's state, the logs, leftover files, instance records and plans; every known
// browser profile is asked to reset its extension.
#pragma once

#include "app/state.h"
#include "util/json.h"

namespace app {

// {"legacyFilesRemoved": n, "ok": true}; "Lock error: {}" when the lock is poisoned, and
// "Failed to reset the store: {}" when the tables cannot be emptied, both with nothing done.
// Every other failure is ignored.
util::Result<util::Json> reset_store(AppState& state);

}  // namespace app
