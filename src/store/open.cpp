#include "store/open.h"

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "store/change_marks.h"
#include "store/identity.h"
#include "store/participant_list.h"
#include "store/schema.h"
#include "store/store_file.h"
#include "store/upkeep.h"
#include "util/files.h"
#include "util/json.h"
#include "util/paths.h"

namespace local_state {

using util::fail;
using util::Result;
using util::Status;

namespace {
constexpr int kOpeningBusyMs = 5'000;
constexpr int kBusyMs = 15'000;

Status create_data_dir(const std::filesystem::path& folder) {
  auto made = util::files::create_dirs(folder);
  if (!made) return fail("Failed to create data dir: " + made.error());
  return {};
}

// Runs "UPDATE {table} SET {set} WHERE {where}" only when a read finds a row it would touch. An
// UPDATE asks for the write lock even when it changes nothing, and waits for any other writer to
// finish; a read never waits for one, so an opening with nothing to change never waits. A read
// that fails lets the update run and report its error.
Status update_where_any(Connection& db, const std::string& table, const std::string& set,
                        const std::string& where) {
  {
    // Finalized before the update: a write from inside a read transaction would not wait for
    // another writer but fail at once.
    auto any = db.prepare("SELECT 1 FROM " + table + " WHERE " + where + " LIMIT 1");
    if (any) {
      auto row = any->step();
      if (row && !*row) return {};
    }
  }
  return db.exec("UPDATE " + table + " SET " + set + " WHERE " + where);
}

// A store gone from its path (deleted, or its folder renamed or moved while this process runs):
// opening there would make an empty store and write to it as if it were the user's.
Status still_there(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return {};
  return fail("The store " + util::files::path_text(path) +
              " is no longer there (was the Zomet folder moved or renamed?); restart Zomet");
}

// The tables and indexes the schema's statements make, as "{type} {name}" ("table people",
// "index idx_cp_handle"): read from the statements' own text, so the list is always theirs.
const std::vector<std::string>& schema_objects() {
  static const std::vector<std::string> objects = [] {
    std::vector<std::string> found;
    const std::string_view text = schema::kTables;
    constexpr std::string_view kCreate = "CREATE ";
    constexpr std::string_view kIfNotExists = "IF NOT EXISTS ";
    for (size_t at = text.find(kCreate); at != std::string_view::npos;
         at = text.find(kCreate, at + kCreate.size())) {
      const size_t guard = text.find(kIfNotExists, at);
      if (guard == std::string_view::npos) break;
      const std::string_view kind = text.substr(at, guard - at);
      const size_t name_at = guard + kIfNotExists.size();
      const size_t name_end = text.find_first_of(" (\n", name_at);
      found.push_back(
          std::string(kind.find("INDEX") != std::string_view::npos ? "index " : "table ") +
          std::string(text.substr(name_at, name_end - name_at)));
    }
    return found;
  }();
  return objects;
}

// Whether every table and index of the schema is in the file already: its statements would then
// make nothing, and parsing them costs more at every opening than the one read of the schema
// that tells.
bool tables_in_place(Connection& db) {
  const std::vector<std::string>& objects = schema_objects();
  auto count = db.prepare(
      "SELECT count(*) FROM sqlite_master WHERE type || ' ' || name IN "
      "(SELECT value FROM json_each(?1))");
  if (!count || !count->bind(util::dump_compact(util::Json(objects)))) return false;
  auto row = count->step();
  return row && *row && count->integer(0).value_or(0) == static_cast<int64_t>(objects.size());
}

// Whether the change marks' objects and the quiet records' table are all in the file already:
// their batch would then make nothing, and its triggers cost more to parse at every opening than
// the one read of the schema that tells.
bool marks_in_place(Connection& db) {
  std::vector<std::string> names = change_mark_object_names();
  names.emplace_back("upkeep_quiet");
  auto count = db.prepare(
      "SELECT count(*) FROM sqlite_master WHERE name IN (SELECT value FROM json_each(?1))");
  if (!count || !count->bind(util::dump_compact(util::Json(names)))) return false;
  auto row = count->step();
  return row && *row && count->integer(0).value_or(0) == static_cast<int64_t>(names.size());
}

void run_migrations(Connection& db) {
  for (const char* migration : schema::kMigrations) {
    // A column that exists already fails its migration as it is prepared, before it asks for the
    // write lock; that is the expected outcome. The others name their object "IF [NOT] EXISTS",
    // which asks for the lock only when there is something to do.
    (void)db.exec(migration);
  }
}

// The schema's version: SQLite raises it with every change to the schema, by any connection.
std::optional<int64_t> schema_version(Connection& db) {
  auto read = db.prepare("PRAGMA schema_version");
  if (!read) return std::nullopt;
  auto row = read->step();
  if (!row || !*row) return std::nullopt;
  auto version = read->integer(0);
  if (!version) return std::nullopt;
  return *version;
}
}  // namespace

Status ensure_data_dir() {
  return create_data_dir(paths::zomet_home() / "data");
}

bool Openings::opened(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  return paths_.contains(path.string());
}

void Openings::record(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  paths_.insert(path.string());
}

Result<Connection> init(Openings& openings) {
  auto path = store_path();
  // A store this process has opened is never made anew: it vanished while the process runs.
  if (openings.opened(path))
    if (auto there = still_there(path); !there) return fail(there.error());
  if (auto made = create_data_dir(path.parent_path()); !made) return fail(made.error());

  // The store is made, empty and private, before SQLite opens it: SQLite gives its log, its
  // shared-memory file and its journal the mode of the store file. A store that is a link, not a
  // regular file, or another user's file is not opened.
  auto usable = util::files::file_size(path);
  if (!usable && util::folder::is_missing(usable.error())) {
    if (auto made = util::files::create_exclusive(path, "");
        !made && made.error().code() != util::ErrorCode::name_taken)
      return fail("Failed to open database: " + made.error());
    usable = util::files::file_size(path);
  }
  if (!usable)
    return fail("Failed to open database: " + util::files::path_text(path) + ": " + usable.error());
  auto db =
      Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                          SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW);
  if (!db) return fail("Failed to open database: " + db.error());
  sqlite3_extended_result_codes(db->handle(), 1);
  if (auto set = db->set_busy_timeout(kOpeningBusyMs); !set)
    return fail("Failed to open database: " + set.error());

  if (auto wal = db->exec("PRAGMA journal_mode = WAL"); !wal)
    return fail("Failed to enable WAL: " + wal.error());
  if (auto sync = db->exec("PRAGMA synchronous = NORMAL"); !sync)
    return fail("Failed to set synchronous: " + sync.error());
  if (auto busy = db->set_busy_timeout(kBusyMs); !busy)
    return fail("Failed to set database busy timeout: " + busy.error());
  UpToDate fresh;
  if (auto current = bring_up_to_date(*db, fresh); !current) return fail(current.error());
  openings.record(path);
  return db;
}

Status bring_up_to_date(Connection& db, UpToDate& last) {
  const std::optional<ChangeMark> mark = read_change_mark(db);
  if (mark && last.settled == mark) return {};
  last.settled.reset();
  const int64_t changes_before = sqlite3_total_changes64(db.handle());
  const std::optional<int64_t> schema = schema_version(db);
  if (!schema || schema != last.schema) {
    if (!tables_in_place(db))
      if (auto tables = db.exec(schema::kTables); !tables)
        return fail("Failed to create tables: " + tables.error());
    if (!marks_in_place(db))
      if (auto marks = db.exec(change_marks_schema() + kUpkeepSchema); !marks)
        return fail("Failed to create tables: " + marks.error());
    run_migrations(db);
    last.schema = schema_version(db);
  }
  // Messages is read on this machine only.
  (void)update_where_any(db, "connections", "method = 'local'",
                         "platform = 'imessage' AND method != 'local'");
  const bool linked = backfill_conversation_connection_ids(db);
  if (auto participants = backfill_conversation_participants(db); !participants)
    return fail(participants.error());
  if (auto repaired = repair_opaque_person_names(db); !repaired) return fail(repaired.error());
  // Found nothing to do, at a mark no write has moved since it was read: until one does, a run
  // would find nothing again.
  if (mark && linked && sqlite3_total_changes64(db.handle()) == changes_before &&
      read_change_mark(db) == mark)
    last.settled = mark;
  return {};
}

Status reopen_if_replaced(Openings& openings, Connection& db) {
  if (db.handle() && !db.file_replaced()) return {};
  if (db.handle()) {
    if (auto there = still_there(store_path()); !there) return there;
    // The log beside the path holds the old file's latest commits, and a connection that opened
    // the new file would read them as the new file's own: so the log goes into the old file and
    // is emptied first, and only then is the new file opened.
    if (auto emptied = db.checkpoint_log(); !emptied)
      return fail("Failed to reopen the store: the replaced file's log: " + emptied.error());
    db.close();
  }
  auto fresh = init(openings);
  if (!fresh) return fail(fresh.error());
  db = std::move(*fresh);
  return {};
}

namespace {
// The connections fulfilled on this Mac that have their "local" source. Texts around it are
// formatted, not joined with +: GCC 12 takes the move of a joined text whose length it knows for
// a copy past the end of a short string's buffer (a -Warray-bounds false alarm).
constexpr const char* kLocalConnections =
    " FROM connections c JOIN connection_sources cs ON cs.connection_id = c.id"
    " WHERE c.method = 'local' AND cs.chrome_profile_id = 'local'";

// Whether any such connection exists: without one, the rows that other sources left without an
// account are not read at all.
util::Result<bool> has_local_connection(Connection& db) {
  auto any = db.prepare(fmt::format("SELECT 1{} LIMIT 1", kLocalConnections));
  if (!any) return util::fail(any.error());
  return any->step();
}
}  // namespace

bool backfill_conversation_connection_ids(Connection& db) {
  return run_upkeep(db, Upkeep::connection_ids, [&] {
    bool complete = true;
    auto local = has_local_connection(db);
    if (!local) complete = false;
    for (const std::string table : {"conversations", "messages"}) {
      // Only rows that a source can fill are touched, so an opening rewrites nothing it cannot fix.
      complete =
          update_where_any(
              db, table,
              "connection_id = (SELECT cs.connection_id FROM connection_sources cs"
              " WHERE cs.account_id = " +
                  table + ".account_id)",
              "connection_id IS NULL AND account_id IN (SELECT account_id FROM connection_sources)")
              .has_value() &&
          complete;
      // The readers on this Mac (Messages, the WhatsApp bridge) deliver one account each and name
      // it on no conversation, so a row without an account id belongs to its platform's connection
      // fulfilled here, once that connection has its "local" source.
      if (!local || !*local) continue;
      complete = update_where_any(db, table,
                                  fmt::format("connection_id = (SELECT c.id{} AND c.platform = "
                                              "{}.platform ORDER BY c.created_at, c.rowid LIMIT 1)",
                                              kLocalConnections, table),
                                  fmt::format("connection_id IS NULL AND account_id IS NULL AND "
                                              "platform IN (SELECT c.platform{})",
                                              kLocalConnections))
                     .has_value() &&
                 complete;
    }
    return complete;
  });
}

namespace {
struct Participant {
  std::string platform;
  std::string conversation_id;
  std::string handle_id;
};

// Adds the handle ids of one stored participant list to `out`; a list that is NULL, not JSON or
// not an array adds nothing.
void collect_participants(util::sqlite::Statement& select, std::vector<Participant>& out) {
  auto platform = select.text_view(0);
  auto conversation_id = select.text_view(1);
  if (!platform || !conversation_id || select.is_null(2)) return;
  auto participants = select.text_view(2);
  if (!participants) return;
  auto handle_ids = participant_list_handle_ids(*platform, *participants);
  if (!handle_ids) return;
  for (std::string& handle_id : *handle_ids)
    out.push_back({std::string(*platform), std::string(*conversation_id), std::move(handle_id)});
}

// Answers whether every row was written (or was there already).
bool insert_participants(Connection& db, const std::vector<Participant>& rows) {
  if (rows.empty()) return true;
  // Insert-or-ignore keeps a row another connection added meanwhile, and a handle listed twice.
  // Failed inserts are ignored: the next run tries them again.
  auto insert = db.prepare(
      "INSERT OR IGNORE INTO conversation_participants (platform, conversation_id, handle_id) "
      "VALUES (?1, ?2, ?3)");
  if (!insert) return false;
  // One commit for the whole pass instead of one per participant; without the transaction
  // (the write lock could not be had) each insert still commits on its own.
  auto transaction = util::sqlite::WriteTransaction::begin(db);
  bool complete = true;
  for (const Participant& row : rows)
    complete = insert->bind(row.platform, row.conversation_id, row.handle_id)
                   .and_then([&] { return insert->run(); })
                   .has_value() &&
               complete;
  if (transaction) complete = transaction->commit().has_value() && complete;
  return complete;
}

// The participant rows of every conversation that has none yet; answers whether the pass read
// and wrote all of them.
Result<bool> add_missing_participants(Connection& db) {
  // Rows are only ever added from a conversation's list, and the one writer of lists (the
  // ingest) adds them for what it wrote; so a conversation with participant rows already has
  // them. The keys of the others come from the key index alone, without reading any list.
  std::vector<ConversationKey> unlisted;
  bool read_all = true;
  {
    auto select = db.prepare(
        "SELECT platform, conversation_id FROM conversations c WHERE NOT EXISTS ("
        "SELECT 1 FROM conversation_participants cp "
        "WHERE cp.platform = c.platform AND cp.conversation_id = c.conversation_id)");
    if (!select) return fail("prepare cp backfill: " + select.error());
    for (bool first = true;; first = false) {
      auto more = select->step();
      if (!more) {
        if (first) return fail("query cp backfill: " + more.error());
        read_all = false;
        break;  // the rows read so far are kept
      }
      if (!*more) break;
      auto platform = select->text(0);
      auto conversation_id = select->text(1);
      if (platform && conversation_id)
        unlisted.emplace_back(std::move(*platform), std::move(*conversation_id));
    }
  }
  if (unlisted.empty()) return read_all;
  auto added = backfill_participants_of(db, unlisted);
  if (!added) return fail(added.error());
  return *added && read_all;
}
}  // namespace

Result<bool> backfill_participants_of(Connection& db,
                                      const std::vector<ConversationKey>& conversations) {
  std::vector<Participant> rows;
  {
    auto select = db.prepare(
        "SELECT platform, conversation_id, participants_json FROM conversations "
        "WHERE platform = ?1 AND conversation_id = ?2");
    if (!select) return fail("prepare cp backfill: " + select.error());
    for (const auto& [platform, conversation_id] : conversations) {
      if (auto bound = select->bind(platform, conversation_id); !bound)
        return fail("query cp backfill: " + bound.error());
      auto more = select->step();
      if (!more) return fail("query cp backfill: " + more.error());
      if (*more) collect_participants(*select, rows);
    }
  }
  return insert_participants(db, rows);
}

Status backfill_conversation_participants(Connection& db) {
  Result<bool> added = true;
  (void)run_upkeep(db, Upkeep::participants, [&] {
    added = add_missing_participants(db);
    return added && *added;
  });
  if (!added) return fail(added.error());
  return {};
}

}  // namespace local_state
