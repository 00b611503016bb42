// Which browser profile carries a browser-bound action: the profile whose pending-command file the
// extension will read. Both functions read the store through the caller's (locked) connection and
// write nothing.
#pragma once
#include <optional>
#include <string>

#include "store/open.h"
#include "util/result.h"

namespace actions {

// The browser profile id (never "local", which is this machine) that serves the sender
// connection, or the conversation's connection, or the platform's only active extension
// connection. Errors: "No connected browser for {platform} sender account {connection}",
// "No connected browser for {platform}", "{platform} has multiple active sender accounts; choose
// fromConnectionId", or the store's own text.
util::Result<std::string> extension_profile_for_action(
    local_state::Connection& db, const std::string& platform,
    const std::optional<std::string>& from_connection_id,
    const std::optional<std::string>& conversation_id);

// The browser profile of the platform's active connections, primary sources first: the first
// row of the platform's sources when it names a browser (present and not "local"), else nothing.
util::Result<std::optional<std::string>> platform_browser_profile(local_state::Connection& db,
                                                                  const std::string& platform);

// The Slack workspace hint of the conversation's connection; nothing for other platforms, when
// there is none, and on any store error.
std::optional<std::string> workspace_hint_for(local_state::Connection& db,
                                              const std::string& platform,
                                              const std::string& conversation_id);

}  // namespace actions
