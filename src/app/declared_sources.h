// Browser profiles becoming sources: declare requests from the extension and deep links end in
// declare_and_focus; the commands that forget a profile, remove a browser or choose a primary
// source follow each change with fresh plans for every profile.
#pragma once

#include <optional>
#include <string>

#include "app/application.h"
#include "app/state.h"

namespace app {

// The label of a newly declared connection: "X", "LinkedIn", "WhatsApp", "iMessage",
// "Instagram", else the platform with its first character upper-cased.
std::string platform_label(const std::string& platform);

// Declares the platform's extension connection (for the profile, when given), pushes the plans,
// brings the window forward and emits "open-connection" with the platform. A platform longer than
// the host takes (native_messaging::kMaxPlatformBytes) is refused with a log line, and nothing
// else is done.
void declare_and_focus(Application& application, const std::string& platform,
                       const std::optional<std::string>& profile_id);

// Handles and deletes every "*.json" file in the Zomet folder's "requests", each moved to a name of
// its own ("{name}.taken") before it is read, so the one removed is the one read; an entry that is
// not a regular file (a link, a FIFO) is left alone with a log line.
void process_declare_requests(Application& application);

util::Status forget_extension_instance(AppState& state, const std::string& profile_id);
// {"connectionsRemoved": n, "conversationsRemoved": m}.
util::Result<util::Json> remove_browser_and_connections(AppState& state,
                                                        const std::string& profile_id);
util::Status set_primary_source(AppState& state, const std::string& connection_id,
                                const std::string& chrome_profile_id);

}  // namespace app
