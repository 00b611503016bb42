// Opening the store: the only way to get a connection to "data/zomet.db". Every opening
// re-applies the schema's tables and indexes and the change marks (each batch run only when one
// of its objects is missing), the migrations, the
// data fix, both backfills and the opaque-name repair, so any copy of the program can open a file
// that any other copy wrote; a backfill or repair that would find nothing, because no row it
// reads was written since it last ran quietly, is skipped (store/upkeep.h).
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "store/change_marks.h"
#include "store/connection.h"
#include "util/result.h"

namespace local_state {

// Creates "data" in the Zomet folder with every missing parent.
// Error: "Failed to create data dir: {cause}".
util::Status ensure_data_dir();

// The store files a process has opened, by path, so that one gone from its path is not made
// anew. One per process, owned by its top (the application, a host session) and passed to every
// opening; safe to share between threads.
class Openings {
 public:
  bool opened(const std::filesystem::path& path);
  void record(const std::filesystem::path& path);

 private:
  std::mutex mutex_;
  std::set<std::string> paths_;
};

// Opens (creating when missing) and brings the store up to date; see the error texts in open.cpp.
// A store that `openings` holds (this process opened it before) and that is gone from its path now
// is not made anew: the error is reopen_if_replaced's. An opening of a store that is up to date
// only reads, so it never waits for another connection's write transaction; a migration, data fix
// or repair that finds something to change waits for the write lock as any writer does.
util::Result<Connection> init(Openings& openings);

// Where a connection kept open stood when it was last brought up to date: the schema's version
// (SQLite's PRAGMA schema_version) after the schema's steps, and the change mark at which a run
// found nothing to do (store/change_marks.h). Nothing of either for a connection never brought up.
struct UpToDate {
  std::optional<int64_t> schema;
  std::optional<ChangeMark> settled;
};

// What every opening runs once the file is open, on `db`: the schema's tables and indexes and the
// change marks (each batch only when one of its objects is missing), the migrations, the data fix,
// both backfills and the opaque-name repair. On a connection kept open it gives the store an
// opening would give, without opening the file and reading its schema again, and `last` lets it
// leave out what would make nothing: everything, while the file stands at the mark where a run
// found nothing to do (no counted write and no schema change since); the schema's steps, while
// the schema stands where they left it. `last` is set to where the run leaves the file. Errors:
// init()'s, but for those of opening the file.
util::Status bring_up_to_date(Connection& db, UpToDate& last);

// For a connection kept across many uses: when the file it was opened on no longer stands at its
// path and another file stands there (a copy renamed over it, say), the old connection
// checkpoints its log into its own (old) file, empties it and closes, and then `db` becomes a
// fresh opening of the file there now, which so reads nothing of the old file's log. When no file
// stands there (removed, or the Zomet folder renamed), nothing is made in its place: the error
// "The store {path} is no longer there (was the Zomet folder moved or renamed?); restart Zomet".
// A connection still on its file stays as it is; a closed one is opened. Errors: that one and
// "Failed to reopen the store: the replaced file's log: {}" (`db` left as it was), init()'s (`db`
// left closed); the next call tries again.
util::Status reopen_if_replaced(Openings& openings, Connection& db);

// Sets a conversation's or message's missing connection_id from a connection source with the
// same account_id; a row without an account id gets its platform's connection fulfilled on this
// Mac ("local" method and source). Never fails; a row with no such connection is tried again
// after the next commit. Answers whether every statement of it ran (or it was skipped).
bool backfill_conversation_connection_ids(Connection& db);

// Fills conversation_participants from the participants_json of every conversation that has no
// participant row yet. Errors: "prepare cp backfill: {}", "query cp backfill: {}".
util::Status backfill_conversation_participants(Connection& db);

// Adds the participant rows of the named conversations' lists (the ones a snapshot just wrote),
// whatever rows they have already; answers whether every row was written (or was there
// already). The same errors.
util::Result<bool> backfill_participants_of(Connection& db,
                                            const std::vector<ConversationKey>& conversations);

}  // namespace local_state
