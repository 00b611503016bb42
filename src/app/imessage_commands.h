// Switching the Messages source on and off from the interface, and its sync command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/application.h"
#include "app/state.h"
#include "util/result.h"

namespace app {

// The "sync_imessage" command: imessage::sync_imessage, answering its text. A sync that left
// chats behind hands the rest to the file watcher (MessagesReadOn), which reads on until they
// are caught up. Errors: the sync's.
util::Result<std::string> sync_imessage(Application& application, std::optional<uint32_t> days,
                                        std::optional<uint32_t> limit,
                                        std::optional<uint32_t> messages_per_chat);

// Sets "imessage_enabled" to "true" and declares the Messages connection under the store lock,
// then, with the lock released, runs a first sync with the defaults as sync_imessage does and
// answers its text. A sync that fails leaves the setting and the declaration in place.
// Errors: "Lock error: {}", the setting's or the declaration's text, the sync's error.
util::Result<std::string> connect_imessage(Application& application, AppState& state);

// Sets "imessage_enabled" to "false"; stored conversations stay.
// Errors: "Lock error: {}", the setting's text.
util::Status disconnect_imessage(AppState& state);

}  // namespace app
