#include "store/upkeep.h"

#include <cstdint>
#include <optional>

#include "store/change_marks.h"
#include "store/store_watch.h"

namespace local_state {

const char* const kUpkeepSchema =
    "CREATE TABLE IF NOT EXISTS upkeep_quiet (\n"
    "  pass INTEGER PRIMARY KEY,\n"
    "  count INTEGER NOT NULL,\n"
    "  schema_version INTEGER NOT NULL\n"
    ");\n";

namespace {

int64_t pass_number(Upkeep which) {
  return static_cast<int64_t>(which);
}

// Whether the pass's quiet record is the mark `now`.
bool recorded_quiet(util::sqlite::Database& db, Upkeep which, const ChangeMark& now) {
  auto read = db.prepare("SELECT count, schema_version FROM upkeep_quiet WHERE pass = ?1");
  if (!read || !read->bind(pass_number(which))) return false;
  auto row = read->step();
  if (!row || !*row) return false;
  return read->integer(0).value_or(-1) == now.count &&
         read->integer(1).value_or(-1) == now.schema_version;
}

// The write of record_quiet, for a connection that holds the write lock already. It writes only
// while the count still stands at the mark's; a schema changed since the mark needs no check
// here: the record keeps the mark's version, which then differs from the file's for every reader.
void write_quiet(util::sqlite::Database& db, Upkeep which, const ChangeMark& at) {
  auto write = db.prepare(
      "INSERT OR REPLACE INTO upkeep_quiet (pass, count, schema_version) SELECT ?1, ?2, ?3 "
      "WHERE COALESCE((SELECT count FROM change_count), 0) = ?2");
  if (!write) return;
  (void)write->bind(pass_number(which), at.count, at.schema_version).and_then([&] {
    return write->run();
  });
}

// Records the pass quiet at `at`, in one statement that writes only while the file still stands
// at that mark, so a write that came after the pass read the file is never taken as seen.
void record_quiet(util::sqlite::Database& db, Upkeep which, const ChangeMark& at) {
  // The record only saves later runs their reading: it never waits for another writer's lock.
  // When another holds it, the pass runs again next time.
  std::optional<int64_t> busy_ms;
  if (auto read = db.prepare("PRAGMA busy_timeout")) {
    auto row =
        util::sqlite::first_row(*read, [](util::sqlite::Statement& r) { return r.integer(0); });
    if (row && *row) busy_ms = **row;
  }
  if (!busy_ms || !db.set_busy_timeout(0)) return;
  write_quiet(db, which, at);
  (void)db.set_busy_timeout(static_cast<int>(*busy_ms));
}

}  // namespace

bool run_upkeep(util::sqlite::Database& db, Upkeep which, const std::function<bool()>& pass) {
  std::optional<ChangeMark> before;
  if (reads_latest_commit(db)) before = read_change_mark(db);
  if (before && recorded_quiet(db, which, *before)) return true;

  const int64_t changes_before = sqlite3_total_changes64(db.handle());
  const bool complete = pass();
  if (before && complete && sqlite3_total_changes64(db.handle()) == changes_before &&
      reads_latest_commit(db))
    record_quiet(db, which, *before);
  return complete;
}

OwnCommit OwnCommit::begin(util::sqlite::Database& db) {
  OwnCommit own;
  if (!db.in_transaction()) return own;
  const std::optional<ChangeMark> now = read_change_mark(db);
  if (!now) return own;
  own.began_ = true;
  for (std::size_t i = 0; i < kUpkeepPasses; ++i)
    own.quiet_[i] = recorded_quiet(db, static_cast<Upkeep>(i), *now);
  return own;
}

bool OwnCommit::quiet_before(Upkeep which) const {
  return quiet_[static_cast<std::size_t>(which)];
}

void OwnCommit::record_clean(util::sqlite::Database& db, const UpkeepFlags& clean) const {
  if (!began_) return;
  const std::optional<ChangeMark> now = read_change_mark(db);
  if (!now) return;
  for (std::size_t i = 0; i < kUpkeepPasses; ++i)
    if (clean[i]) write_quiet(db, static_cast<Upkeep>(i), *now);
}

}  // namespace local_state
