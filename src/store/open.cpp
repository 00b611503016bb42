#include "store/open.h"

#include <string>
#include <unordered_set>
#include <vector>

#include "store/identity.h"
#include "store/participant_list.h"
#include "store/schema.h"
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

void run_migrations(Connection& db) {
  for (const char* migration : schema::kMigrations) {
    // A column that exists already fails its migration; that is the expected outcome.
    (void)db.exec(migration);
  }
  // Messages is read on this machine only.
  (void)db.exec("UPDATE connections SET method = 'local' WHERE platform = 'imessage' AND method != 'local'");
}
}  // namespace

Status ensure_data_dir() { return create_data_dir(paths::zomet_home() / "data"); }

Result<Connection> init() {
  auto path = paths::zomet_home() / "data" / "zomet.db";
  if (auto made = create_data_dir(path.parent_path()); !made) return fail(made.error());

  auto db = Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                                SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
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
  if (auto tables = db->exec(schema::kTables); !tables)
    return fail("Failed to create tables: " + tables.error());

  run_migrations(*db);
  backfill_conversation_connection_ids(*db);
  if (auto participants = backfill_conversation_participants(*db); !participants)
    return fail(participants.error());
  if (auto repaired = repair_opaque_person_names(*db); !repaired) return fail(repaired.error());
  return db;
}

void backfill_conversation_connection_ids(Connection& db) {
  for (const char* table : {"conversations", "messages"}) {
    // Only rows that a source can fill are touched, so an opening rewrites nothing it cannot fix.
    std::string sql = std::string("UPDATE ") + table +
                      " SET connection_id = (SELECT cs.connection_id FROM connection_sources cs"
                      " WHERE cs.account_id = " + table + ".account_id)"
                      " WHERE connection_id IS NULL"
                      " AND account_id IN (SELECT account_id FROM connection_sources)";
    (void)db.exec(sql);
  }
}

namespace {
// Key of one conversation_participants row.
std::string participant_key(std::string_view platform, std::string_view conversation_id,
                            std::string_view handle_id) {
  std::string key;
  key.reserve(platform.size() + conversation_id.size() + handle_id.size() + 8);
  for (std::string_view part : {platform, conversation_id}) {
    key += std::to_string(part.size());
    key += ':';
    key += part;
  }
  key += handle_id;
  return key;
}

// The rows already present, so that an opening probes memory instead of the index for each one.
std::unordered_set<std::string> existing_participants(Connection& db) {
  std::unordered_set<std::string> keys;
  auto select = db.prepare("SELECT platform, conversation_id, handle_id FROM conversation_participants");
  if (!select) return keys;
  while (true) {
    auto more = select->step();
    if (!more || !*more) break;
    auto platform = select->text_view(0);
    auto conversation_id = select->text_view(1);
    auto handle_id = select->text_view(2);
    if (platform && conversation_id && handle_id)
      keys.insert(participant_key(*platform, *conversation_id, *handle_id));
  }
  return keys;
}

struct Participant {
  std::string platform;
  std::string conversation_id;
  std::string handle_id;
};
}  // namespace

Status backfill_conversation_participants(Connection& db) {
  std::unordered_set<std::string> present = existing_participants(db);
  std::vector<Participant> missing;
  {
    auto select = db.prepare("SELECT platform, conversation_id, participants_json FROM conversations");
    if (!select) return fail("prepare cp backfill: " + select.error());
    for (bool first = true;; first = false) {
      auto more = select->step();
      if (!more) {
        if (first) return fail("query cp backfill: " + more.error());
        break;  // the rows read so far are kept
      }
      if (!*more) break;
      auto platform = select->text_view(0);
      auto conversation_id = select->text_view(1);
      if (!platform || !conversation_id || select->is_null(2)) continue;
      auto participants = select->text_view(2);
      if (!participants) continue;
      auto handle_ids = participant_list_handle_ids(*platform, *participants);
      if (!handle_ids) continue;
      for (std::string& handle_id : *handle_ids) {
        if (present.insert(participant_key(*platform, *conversation_id, handle_id)).second)
          missing.push_back({std::string(*platform), std::string(*conversation_id), std::move(handle_id)});
      }
    }
  }
  if (missing.empty()) return {};

  // Insert-or-ignore keeps a row another connection added meanwhile. Failed inserts are ignored:
  // the next run tries them again.
  auto insert = db.prepare(
      "INSERT OR IGNORE INTO conversation_participants (platform, conversation_id, handle_id) "
      "VALUES (?1, ?2, ?3)");
  if (!insert) return {};
  // One commit for the whole pass instead of one per participant; without the transaction
  // (the write lock could not be had) each insert still commits on its own.
  auto transaction = util::sqlite::WriteTransaction::begin(db);
  for (const Participant& row : missing)
    (void)insert->bind(row.platform, row.conversation_id, row.handle_id).and_then([&] {
      return insert->run();
    });
  if (transaction) (void)transaction->commit();
  return {};
}

}  // namespace local_state
