// Where a store file stands in its history, read from a connection of this object's own that only
// ever reads: SQLite changes its PRAGMA data_version whenever any other connection commits to the
// file, whether of this process or of another. The connection a caller works on cannot serve for
// this: its own commits leave its data_version as it was, and a fresh connection's value says
// nothing about an earlier one's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/sqlite.h"

namespace local_state {

// A point in the history of a store file: two equal points of one watch mean that no connection
// committed to the file in between. Points of different watching connections never compare equal.
struct StorePoint {
  uint64_t epoch = 0;
  int64_t version = 0;
  bool operator==(const StorePoint&) const = default;
};

// Whether `db` reads what the file's last commit left: not inside a transaction (which may hold
// its own uncommitted rows, or an older snapshot), and with no statement of it still running.
bool reads_latest_commit(util::sqlite::Database& db);

class StoreWatch {
 public:
  // Where the file of `db` stands now; nothing when that cannot be told, and when `db` reads
  // something other than what the file's last commit left (see reads_latest_commit), or was
  // opened on a file that another has replaced at its path. A file made again or put in place
  // under the same path is another file: its points start a new epoch.
  std::optional<StorePoint> point(util::sqlite::Database& db);

 private:
  struct Watching {
    std::string path;
    util::sqlite::Database connection;
    util::sqlite::Statement data_version;
  };
  std::optional<Watching> watching_;
  uint64_t epoch_ = 0;
};

}  // namespace local_state
