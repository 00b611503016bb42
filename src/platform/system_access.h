// What the system asks of a program before it reads the databases other programs keep (the
// Messages history, the address book, the notification centre), and the texts that describe
// this machine's side of it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace platform {

// The argument vector that opens the system's settings where the user grants this program Full
// Disk Access. Error: why this system has no such settings.
util::Result<std::vector<std::string>> full_disk_access_settings();

// Where the system has no Full Disk Access to grant, what the user is told in its place: the
// lead of the list of places the databases are read from. Nothing where the grant exists (the
// interface explains it).
std::optional<std::string> without_full_disk_access();

// Why the notification stream is unavailable when no notification centre database is at `path`.
std::string no_notification_database(const std::filesystem::path& path);

// The notification reader's error when no notification centre database is at `path`.
std::string notification_database_not_found(const std::filesystem::path& path);

// The Messages reader's error when no Messages database is at `path`.
std::string messages_database_not_found(const std::filesystem::path& path);

// The Messages reader's error when its database cannot be opened, for SQLite's `cause`.
std::string messages_database_not_opened(const std::string& cause);

// The file watcher's warning when the Messages folder at `folder` is there but cannot be watched,
// for the watch's `cause`.
std::string messages_watch_unavailable(const std::filesystem::path& folder,
                                       const std::string& cause);

// What the texts that describe this machine call it, as in "this Mac" and "your Mac": "Mac" on
// macOS, "computer" where the machine is none.
std::string machine_name();

}  // namespace platform
