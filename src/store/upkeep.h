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

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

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

// Per pass, a flag.
using UpkeepFlags = std::array<bool, kUpkeepPasses>;

// A conversation's key: platform and conversation id.
using ConversationKey = std::pair<std::string, std::string>;

// A write transaction of this process that does the upkeep its own writes call for, and whose
// commit can be told apart from every other connection's.
//
// Begun right after the transaction took the write lock (BEGIN IMMEDIATE), no other connection
// can commit until it commits, so the point read then is where the store stood before it, and a
// pass quiet there would find nothing in what was committed before it: only the transaction's
// own writes can give it work, and a pass scoped to them leaves it quiet. Once committed, the
// point after it is read, and then the transaction's connection's own data_version again: its
// own commits never move that, so an unchanged value proves that no other connection committed
// between the beginning and the reading of the point after. Only then are its clean passes
// marked quiet at that point and its commit recorded with the conversations it wrote; otherwise
// nothing is marked, and the next run of every pass is a full one.
class OwnCommit {
 public:
  // `db` has just begun a write transaction of its own (BEGIN IMMEDIATE, not a savepoint inside
  // a transaction already open, whose earlier writes no pass has seen). One made by default finds
  // no pass quiet and records nothing.
  static OwnCommit begin(util::sqlite::Database& db);

  // Whether the pass ran to its end without changing a row at the point where the transaction
  // began: false when that point could not be read.
  bool quiet_before(Upkeep which) const;

  // After the transaction's commit on the same connection: marks the passes flagged in `clean`
  // quiet at the point after the commit, and records the commit with the conversations whose rows
  // or messages it wrote (its other writes are no part of the conversations document), when no
  // other connection committed in between (see above).
  void committed(util::sqlite::Database& db, const UpkeepFlags& clean,
                 std::vector<ConversationKey> written);

 private:
  std::optional<std::string> path_;
  std::optional<int64_t> own_version_;
  std::optional<StorePoint> before_;
  UpkeepFlags quiet_{};
};

// The conversations written by commits recorded with OwnCommit::committed from the point `from`
// to the point `to`, when those commits are every commit between the two points; nothing when
// another connection (of this process or not) committed in between, or the record no longer
// reaches back to `from`.
std::optional<std::set<ConversationKey>> own_writes_between(const StorePoint& from,
                                                            const StorePoint& to);

}  // namespace local_state
