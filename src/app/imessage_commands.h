// Switching the Messages source on and off from the interface.
#pragma once

#include <string>

#include "app/state.h"
#include "util/result.h"

namespace app {

// Sets "imessage_enabled" to "true" and declares the Messages connection under the store lock,
// then, with the lock released, runs a first sync with the defaults and answers its text. A sync
// that fails leaves the setting and the declaration in place.
// Errors: "Lock error: {}", the setting's or the declaration's text, the sync's error.
util::Result<std::string> connect_imessage(AppState& state);

// Sets "imessage_enabled" to "false"; stored conversations stay.
// Errors: "Lock error: {}", the setting's text.
util::Status disconnect_imessage(AppState& state);

}  // namespace app
