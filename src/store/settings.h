// Settings: named text values in the settings table. Booleans are "true" and "false", numbers
// decimal text; a key never written is absent.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "store/open.h"
#include "util/json.h"

namespace local_state {

inline constexpr std::string_view kSourceLabelPrefix = "source_label:";
inline constexpr std::string_view kNotifMutedPrefix = "notif_muted:";

// The value, nothing when absent; a stored value that is not text is an error.
// Error: "get_setting: {}".
util::Result<std::optional<std::string>> get_setting(Connection& db, std::string_view key);
// Inserts or replaces. Error: "set_setting: {}".
util::Status set_setting(Connection& db, std::string_view key, std::string_view value);
// Removes the key; an absent key is no error. Error: "delete_setting: {}".
util::Status delete_setting(Connection& db, std::string_view key);
// Keys matching `prefix` under LIKE, with every leading repetition of the exact prefix removed,
// mapped to their values; rows whose value is not text are left out. Error: SQLite's message.
util::Result<std::map<std::string, std::string>> list_settings_prefixed(Connection& db,
                                                                        std::string_view prefix);

// sync_interval_minutes: absent, unreadable or below 5 gives 60.
uint64_t sync_interval_minutes_from(const std::optional<std::string>& value);
// notif_poll_seconds: absent or unreadable gives 30; 3 or less gives 3.
uint64_t notif_poll_seconds_from(const std::optional<std::string>& value);

// "source_label:" and the profile id exactly as given.
util::Status set_source_label(Connection& db, std::string_view profile_id, std::string_view label);
// A JSON object from browser profile id to its label.
util::Result<util::Json> list_source_labels(Connection& db);

}  // namespace local_state
