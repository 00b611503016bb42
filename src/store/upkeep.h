// The store's upkeep passes (the backfills and the name repairs) run only when there can be
// something for them to do. Each pass reads and writes nothing but stored rows, so once it has run
// to its end without changing a row it would find nothing again until some connection commits.
//
// "Some connection commits" is read from a connection of this process that only ever reads:
// SQLite changes its PRAGMA data_version whenever any other connection commits to the file,
// whether of this process, of a native messaging host, of the agent program or of another copy of
// Zomet. Writers that are not ours need not do anything for it, and the store's format stays as it
// is. The connection a pass runs on cannot serve for this: its own commits leave its data_version
// as it was, and a fresh connection's value says nothing about an earlier one's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "util/sqlite.h"

namespace local_state {

enum class Upkeep : std::size_t {
  connection_ids,
  participants,
  opaque_names,
  sender_names,
};
inline constexpr std::size_t kUpkeepPasses = 4;

// A point in the history of a store file: two equal points mean that no connection committed to
// the file in between. Points of different watching connections never compare equal.
struct StorePoint {
  uint64_t epoch = 0;
  int64_t version = 0;
  bool operator==(const StorePoint&) const = default;
};

// Where the file of `db` stands now; nothing when that cannot be told, and when `db` reads
// something other than what the file's last commit left: it is inside a transaction, has a
// statement still running, or was opened on a file that another has replaced at its path.
std::optional<StorePoint> store_point(util::sqlite::Database& db);

// Runs `pass` on `db` (it answers whether it ran to its end), unless the same pass ran to its end
// earlier without changing a row and no connection has committed to the file since; a skipped
// pass answers true. `db` inside a transaction or with a statement still running always runs the
// pass: what it reads then is not what the last commit left.
bool run_upkeep(util::sqlite::Database& db, Upkeep which, const std::function<bool()>& pass);

}  // namespace local_state
