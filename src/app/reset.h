// Wiping what the application gathered: the store's tables but notifications and the participant
// index, the bridge's state, the logs, leftover files, instance records and plans; every known
// browser profile is asked to reset its extension.
#pragma once

#include "app/state.h"
#include "util/json.h"

namespace app {

// {"legacyFilesRemoved": n, "ok": true}; "Lock error: {}" when a lock is poisoned, and
// "Failed to reset the store: {}" when the tables cannot be emptied, both with nothing done.
// Every other failure is ignored. A running WhatsApp bridge is stopped first and what it read
// is thrown away, so none of it comes back after the reset; it stays stopped, as its state
// folder goes with the reset.
util::Result<util::Json> reset_store(AppState& state, WhatsAppState& whatsapp);

}  // namespace app
