// The notification centre's own database: the records of delivered notifications, read
// incrementally (only those delivered after a given time) into the stream's rows. Reading it
// needs the right to read other applications' data.
#pragma once

#include <filesystem>
#include <vector>

#include "store/notifications.h"
#include "util/json.h"
#include "util/result.h"

namespace notifications {

// "Library/Group Containers/group.com.apple.usernoted/db2/db" in the home folder. Without a home
// folder the program stops with "No home directory".
std::filesystem::path notif_db_path();

// The records delivered strictly after `after` (seconds since 2001-01-01 UTC), oldest first, on
// a read-only connection of its own. Records that cannot be read, whose property list does not
// parse or that carry no text are left out. Errors: the platform's text of a missing database
// (platform::notification_database_not_found), "Failed to open Notification Center DB: {}",
// "prepare failed: {}", "query failed: {}".
util::Result<std::vector<NotificationRow>> read_new_notifications(double after);

// The URI that opens `path` as an unchanging file, without locks: "file:" and the path (as UTF-8,
// "%", "?" and "#" percent-encoded so they stay part of the path), then "?immutable=1".
std::string immutable_uri(const std::filesystem::path& path);

// {"available": true}, or {"available": false, "reason": ...} with the platform's text of a
// missing database (platform::no_notification_database) when the file is missing, else the error
// of a read that selects no record. Never fails.
util::Json notification_stream_status();

}  // namespace notifications
