// What the file watcher compares to tell whether the Messages database changed since its last
// refresh: the size and modification time of the database file and of its write-ahead log.
// Reading the database never changes them (a reader writes only the shared-memory file, which
// is left out), while every commit of a writer changes one of them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace app {

struct FileFingerprint {
  std::uintmax_t size = 0;
  std::filesystem::file_time_type modified;
  bool operator==(const FileFingerprint&) const = default;
};

struct DatabaseFingerprint {
  // Nothing when the file cannot be read for its metadata (missing, say).
  std::optional<FileFingerprint> database;
  // Nothing also when the log is empty: a reader opening a database that has none creates an
  // empty one, which holds no change.
  std::optional<FileFingerprint> log;
  bool operator==(const DatabaseFingerprint&) const = default;
};

// The fingerprint of the SQLite database at `database` and of its log beside it ("-wal").
DatabaseFingerprint database_fingerprint(const std::filesystem::path& database);

}  // namespace app
