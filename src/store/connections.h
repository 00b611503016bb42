// Connections: the user's own accounts on each platform, and the browser profiles (or "local",
// this machine) that can fulfil them. A connection is declared "pending", becomes "active" once
// the snapshot ingest binds an account to it, and is only ever soft-removed ("disconnected") here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "store/open.h"
#include "util/json.h"
#include "util/result.h"

namespace local_state {

// The browser profile id that stands for this machine.
inline constexpr std::string_view kLocalProfile = "local";

// One row of `connections`, in column order of its reads.
struct ConnectionRecord {
  std::string id;
  std::string platform;
  std::optional<std::string> external_id;
  std::optional<std::string> workspace_hint;
  std::optional<std::string> label;
  std::optional<std::string> category;
  std::string status;
  std::string method;
  std::optional<std::string> handle;
  std::optional<std::string> display_name;
  std::optional<std::string> profile_url;
  bool enabled = true;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
};

// One row of `connection_sources` as seen from its connection.
struct ConnectionSource {
  std::optional<std::string> chrome_profile_id;
  std::optional<std::string> account_id;
  bool is_primary = false;
  std::optional<std::string> last_fetched;
};

// A connection as the interface lists it: the record's fields, its conversation count and sources.
struct ConnectionView {
  ConnectionRecord connection;
  int64_t conversation_count = 0;
  std::vector<ConnectionSource> sources;
};

// A partial update; an absent field leaves its column unchanged.
struct ConnectionUpdate {
  std::optional<std::string> label;
  std::optional<std::string> category;
  std::optional<bool> enabled;
  std::optional<std::string> status;
};

// JSON forms with sorted keys; every optional field is written, as null when absent.
util::Json to_json(const ConnectionRecord& record);
util::Json to_json(const ConnectionSource& source);
util::Json to_json(const ConnectionView& view);

// Inserts a pending connection and answers it as read back.
// Errors: "Failed to gen connection id: {}", "Failed to add connection: {}", "Failed to load
// connection: {}".
util::Result<ConnectionRecord> add_connection(Connection& db, std::string_view platform,
                                              std::string_view method,
                                              const std::optional<std::string>& label,
                                              const std::optional<std::string>& category,
                                              const std::optional<std::string>& workspace_hint);

// The connection with this id. Error: "Failed to load connection: {}" ("Query returned no rows"
// when there is none).
util::Result<ConnectionRecord> load_connection(Connection& db, std::string_view id);

// Every connection by platform, then creation time, with its sources and, unless `counts` is
// WithCounts::no (conversation_count is then 0), its conversation count: counting reads every
// conversation row, which a reader that shows no count need not pay for.
enum class WithCounts { yes, no };
util::Result<std::vector<ConnectionView>> list_connections(Connection& db,
                                                           WithCounts counts = WithCounts::yes);

// Sets updated_at and the given fields. Error: "Failed to update connection: {}".
util::Status update_connection(Connection& db, std::string_view id, const ConnectionUpdate& update);

// Soft removal: "disconnected", not enabled; rows, sources and conversations stay.
// Error: "Failed to remove connection: {}".
util::Status remove_connection(Connection& db, std::string_view id);

// Makes the profile's source the connection's only primary one (none when the profile has no
// source). Errors: "Failed to clear primary: {}", "Failed to set primary: {}".
util::Status set_primary_source(Connection& db, std::string_view connection_id,
                                std::string_view profile_id);

// Declares a pending connection unless the platform has any connection at all.
util::Status ensure_declared(Connection& db, std::string_view platform, std::string_view method,
                             std::string_view label);

// Declares a pending connection unless the profile already serves a live connection of the
// platform or a pending one without sources waits for a browser.
util::Status ensure_declared_for_source(Connection& db, std::string_view platform,
                                        std::string_view method, std::string_view label,
                                        const std::optional<std::string>& profile_id);

// Finds or creates the active "local" connection for (platform, external id) and its "local"
// source; answers its id. Errors: "local connection lookup: {}", "local connection refresh: {}",
// new_connection_id's, "create local connection: {}", "local connection source: {}".
util::Result<std::string> ensure_local_connection(Connection& db, std::string_view platform,
                                                  std::string_view external_id,
                                                  std::string_view label,
                                                  std::string_view display_name,
                                                  std::string_view account_id);

// What the user typed for a Slack workspace, reduced to its lower-case sub-domain.
std::optional<std::string> normalize_slack_hint(std::string_view text);

// Every account id that a source row carries: a snapshot's conversation (and its participants)
// under another account id belongs to no connection and is not stored. A failed read gives the
// ids read so far.
std::unordered_set<std::string> bound_account_ids(Connection& db);

// Addresses of the active, enabled e-mail connections. Errors: "prepare active email: {}",
// "query active email: {}", "collect active email: {}".
util::Result<std::vector<std::string>> active_email_addresses(Connection& db);

// Marks the inbox's connections "disconnected". Error: "disconnect email: {}".
util::Status disconnect_email_connection(Connection& db, std::string_view address);

// The functions behind the store-facing commands: the caller holds the store's lock, and pushes
// the connection plans to the browser profiles after a successful change.
namespace commands {

// Answers the new connection (sorted keys). Errors: the store's texts unchanged.
util::Result<util::OrderedJson> add_connection(Connection& db, std::string_view platform,
                                               const std::optional<std::string>& method,
                                               const std::optional<std::string>& label,
                                               const std::optional<std::string>& category,
                                               const std::optional<std::string>& workspace_hint);
// Answers the array of connection views (sorted keys).
util::Result<util::OrderedJson> list_connections(Connection& db);
// Answers null. Errors: "Invalid update: {}", the store's text.
util::Result<util::OrderedJson> update_connection(Connection& db, std::string_view id,
                                                  const util::Json& update);
// Answers null.
util::Result<util::OrderedJson> remove_connection(Connection& db, std::string_view id);

}  // namespace commands

}  // namespace local_state
