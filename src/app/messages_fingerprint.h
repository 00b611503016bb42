// What the file watcher compares to tell whether the Messages database changed since its last
// refresh, as SQLite itself tells it: a read-only connection kept open on the database reads its
// "PRAGMA data_version", which moves with every commit of any other connection, whatever the
// commit did to the files' sizes and times (a log written again from its start keeps its size,
// and two commits within one tick of the file system's clock keep its time). Reading never moves
// it. A database put in place of the one the connection opened (removed and made again, or
// another file renamed over it) is opened anew, and its history starts again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "util/sqlite.h"

namespace app {

class MessagesFingerprint {
 public:
  explicit MessagesFingerprint(std::filesystem::path database) : database_(std::move(database)) {}

  // A point in the history of the database: equal points mean no commit in between. The point
  // of no database (none there, or none that can be opened) is Point{}.
  struct Point {
    uint64_t opening = 0;  // versions of different openings do not compare; openings count from 1
    int64_t version = 0;
    bool operator==(const Point&) const = default;
  };

  // Where the database stands now. Nothing when that cannot be told: a writer holds it locked,
  // or it cannot be read.
  std::optional<Point> now();

 private:
  std::filesystem::path database_;
  std::optional<util::sqlite::Database> connection_;
  std::optional<util::sqlite::Statement> data_version_;
  uint64_t openings_ = 0;
};

}  // namespace app
