// The store's upkeep passes (the backfills and the name repairs) run only when there can be
// something for them to do. Each pass reads and writes nothing but stored rows, so once it has run
// to its end without changing a row it would find nothing again until some connection writes a
// row it reads.
//
// Such writes are counted in the file itself (store/change_marks.h): every connection that
// writes it counts, of this process, of a native messaging host, of the agent program or of
// another copy of Zomet. A pass that ran to its end quietly is recorded in the file at the count
// it found ("upkeep_quiet"), so every process skips it until the count moves, and an ingest of
// any process that leaves its passes quiet records them so in its own transaction.
#pragma once

#include <array>
#include <cstddef>
#include <functional>

#include "util/sqlite.h"

namespace local_state {

enum class Upkeep : std::size_t {
  connection_ids,
  participants,
  opaque_names,
  sender_names,
};
inline constexpr std::size_t kUpkeepPasses = 4;

// The table of the quiet records, "IF NOT EXISTS".
extern const char* const kUpkeepSchema;

// Runs `pass` on `db` (it answers whether it ran to its end), unless the same pass ran to its end
// earlier without changing a row and no counted write reached the file since; a skipped pass
// answers true. `db` inside a transaction or with a statement still running always runs the pass
// and records nothing: what it reads then is not what the last commit left.
bool run_upkeep(util::sqlite::Database& db, Upkeep which, const std::function<bool()>& pass);

// Per pass, a flag.
using UpkeepFlags = std::array<bool, kUpkeepPasses>;

// A write transaction that does the upkeep its own writes call for. Begun right after the
// transaction took the write lock (BEGIN IMMEDIATE), no other connection can write until it
// commits: a pass quiet when it begins finds nothing in what was there before it, so only the
// transaction's own writes can give it work, and a pass scoped to them leaves it quiet.
class OwnCommit {
 public:
  // `db` has just begun a write transaction of its own (BEGIN IMMEDIATE, not a savepoint inside
  // a transaction already open, whose earlier writes no pass has seen). One made by default finds
  // no pass quiet and records nothing.
  static OwnCommit begin(util::sqlite::Database& db);

  // Whether the pass was quiet where the transaction began: false when that could not be read.
  bool quiet_before(Upkeep which) const;

  // Inside the transaction, after its last write: records the passes flagged in `clean` quiet at
  // the count the transaction leaves, so they are recorded exactly when its writes commit.
  void record_clean(util::sqlite::Database& db, const UpkeepFlags& clean) const;

 private:
  bool began_ = false;
  UpkeepFlags quiet_{};
};

}  // namespace local_state
