#include "store/store_watch.h"

namespace local_state {

namespace {

constexpr int kWatchBusyMs = 5'000;

// The file of `db`, or nothing for a connection without one (an in-memory database).
std::optional<std::string> file_of(util::sqlite::Database& db) {
  const char* file = sqlite3_db_filename(db.handle(), "main");
  if (!file || !*file) return std::nullopt;
  return std::string(file);
}

}  // namespace

bool reads_latest_commit(util::sqlite::Database& db) {
  if (!sqlite3_get_autocommit(db.handle())) return false;
  for (sqlite3_stmt* statement = sqlite3_next_stmt(db.handle(), nullptr); statement;
       statement = sqlite3_next_stmt(db.handle(), statement))
    if (sqlite3_stmt_busy(statement)) return false;
  return true;
}

std::optional<StorePoint> StoreWatch::point(util::sqlite::Database& db) {
  const std::optional<std::string> path = file_of(db);
  if (!path || !reads_latest_commit(db) || db.file_replaced()) return std::nullopt;
  if (!watching_ || watching_->path != *path || watching_->connection.file_replaced()) {
    watching_.reset();
    ++epoch_;
    // It runs nothing but "PRAGMA data_version", so every commit to the file is another
    // connection's commit to it.
    auto connection =
        util::sqlite::Database::open(*path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    if (!connection || !connection->set_busy_timeout(kWatchBusyMs)) return std::nullopt;
    auto statement = connection->prepare("PRAGMA data_version");
    if (!statement || connection->file_replaced()) return std::nullopt;
    watching_.emplace(Watching{*path, std::move(*connection), std::move(*statement)});
  }
  const std::optional<int64_t> version = util::sqlite::read_data_version(watching_->data_version);
  if (!version) {
    watching_.reset();
    return std::nullopt;
  }
  return StorePoint{epoch_, *version};
}

}  // namespace local_state
