#include "store/upkeep.h"

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "util/guarded.h"

namespace local_state {

namespace {

constexpr int kWatchBusyMs = 5'000;
// How many of this process's own commits are kept on record, the newest; older ones are of no use
// once a document newer than them was built.
constexpr std::size_t kRecordedCommits = 16;

// The watching connection of one store file. It runs nothing but "PRAGMA data_version", so every
// commit to the file is another connection's commit to it.
struct Watch {
  std::string path;
  util::sqlite::Database connection;
  util::sqlite::Statement data_version;
  uint64_t epoch = 0;
};

// A commit of this process's own that was the only commit between two points.
struct OwnRecord {
  StorePoint before;
  StorePoint after;
  std::vector<ConversationKey> written;
};

struct UpkeepState {
  std::optional<Watch> watch;
  uint64_t epochs = 0;
  // Per pass, the point at which it last ran to its end without changing a row.
  std::array<std::optional<StorePoint>, kUpkeepPasses> quiet_at;
  // Own commits one after another, each beginning where the one before it ended.
  std::deque<OwnRecord> own_commits;
};

util::Guarded<UpkeepState>& upkeep_state() {
  static util::Guarded<UpkeepState> state;
  return state;
}

std::optional<Watch> open_watch(const std::string& path, uint64_t epoch) {
  auto connection = util::sqlite::Database::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!connection || !connection->set_busy_timeout(kWatchBusyMs)) return std::nullopt;
  auto statement = connection->prepare("PRAGMA data_version");
  if (!statement || connection->file_replaced()) return std::nullopt;
  return Watch{path, std::move(*connection), std::move(*statement), epoch};
}

// Where the file stands now, or nothing when that cannot be told.
std::optional<StorePoint> mark_now(UpkeepState& state, const std::string& path) {
  // A file made again or put in place under the same path is another file: its history starts
  // anew, and the old file's commits say nothing of it.
  if (!state.watch || state.watch->path != path || state.watch->connection.file_replaced()) {
    state.watch.reset();
    state.quiet_at.fill(std::nullopt);
    state.own_commits.clear();
    state.watch = open_watch(path, ++state.epochs);
    if (!state.watch) return std::nullopt;
  }
  const std::optional<int64_t> version = util::sqlite::read_data_version(state.watch->data_version);
  if (!version) {
    state.watch.reset();
    return std::nullopt;
  }
  return StorePoint{state.watch->epoch, *version};
}

// Whether `db` reads what the file's last commit left: not inside a transaction (which may hold
// its own uncommitted rows, or an older snapshot), and with no statement of it still running.
bool reads_latest_commit(sqlite3* db) {
  if (!sqlite3_get_autocommit(db)) return false;
  for (sqlite3_stmt* statement = sqlite3_next_stmt(db, nullptr); statement;
       statement = sqlite3_next_stmt(db, statement))
    if (sqlite3_stmt_busy(statement)) return false;
  return true;
}

// The file of `db`, or nothing for a connection without one (an in-memory database).
std::optional<std::string> file_of(util::sqlite::Database& db) {
  const char* file = sqlite3_db_filename(db.handle(), "main");
  if (!file || !*file) return std::nullopt;
  return std::string(file);
}

// The connection's own PRAGMA data_version, which every other connection's commit moves.
std::optional<int64_t> own_data_version(util::sqlite::Database& db) {
  auto read = db.prepare("PRAGMA data_version");
  if (!read) return std::nullopt;
  return util::sqlite::read_data_version(*read);
}

}  // namespace

std::optional<StorePoint> store_point(util::sqlite::Database& db) {
  const std::optional<std::string> path = file_of(db);
  if (!path || !reads_latest_commit(db.handle()) || db.file_replaced()) return std::nullopt;
  auto state = upkeep_state().lock();
  if (!state) return std::nullopt;
  return mark_now(**state, *path);
}

bool run_upkeep(util::sqlite::Database& db, Upkeep which, const std::function<bool()>& pass) {
  const auto index = static_cast<std::size_t>(which);
  const std::optional<std::string> path = file_of(db);
  std::optional<StorePoint> before;
  if (path && reads_latest_commit(db.handle())) {
    if (auto state = upkeep_state().lock()) {
      before = mark_now(**state, *path);
      if (before && (*state)->quiet_at[index] == before) return true;
    }
  }

  const int64_t changes_before = sqlite3_total_changes64(db.handle());
  const bool complete = pass();
  if (!before) return complete;
  const bool changed_nothing = sqlite3_total_changes64(db.handle()) == changes_before;
  if (auto state = upkeep_state().lock()) {
    // A commit by any connection while the pass ran moves the mark, and the pass may have missed
    // what it wrote: then the pass runs again next time.
    std::optional<StorePoint> after;
    if (complete && changed_nothing) after = mark_now(**state, *path);
    (*state)->quiet_at[index] = after == before ? before : std::nullopt;
  }
  return complete;
}

OwnCommit OwnCommit::begin(util::sqlite::Database& db) {
  OwnCommit own;
  own.path_ = file_of(db);
  if (!own.path_ || !db.in_transaction() || db.file_replaced()) return own;
  own.own_version_ = own_data_version(db);
  if (!own.own_version_) return own;
  auto state = upkeep_state().lock();
  if (!state) return own;
  own.before_ = mark_now(**state, *own.path_);
  if (!own.before_) return own;
  for (std::size_t i = 0; i < kUpkeepPasses; ++i)
    own.quiet_[i] = (*state)->quiet_at[i] == own.before_;
  return own;
}

bool OwnCommit::quiet_before(Upkeep which) const {
  return quiet_[static_cast<std::size_t>(which)];
}

void OwnCommit::committed(util::sqlite::Database& db, const UpkeepFlags& clean,
                          std::vector<ConversationKey> written) {
  // A connection inside a transaction, or with a statement still running, reads an older
  // snapshot, in which no later commit shows.
  if (!path_ || !own_version_ || !before_ || !reads_latest_commit(db.handle())) return;
  auto state = upkeep_state().lock();
  if (!state) return;
  UpkeepState& held = **state;
  const std::optional<StorePoint> after = mark_now(held, *path_);
  if (!after || after->epoch != before_->epoch || own_data_version(db) != own_version_) return;
  for (std::size_t i = 0; i < kUpkeepPasses; ++i)
    if (clean[i]) held.quiet_at[i] = after;
  if (!held.own_commits.empty() && held.own_commits.back().after != *before_)
    held.own_commits.clear();
  held.own_commits.push_back({*before_, *after, std::move(written)});
  if (held.own_commits.size() > kRecordedCommits) held.own_commits.pop_front();
}

std::optional<std::set<ConversationKey>> own_writes_between(const StorePoint& from,
                                                            const StorePoint& to) {
  if (from == to) return std::set<ConversationKey>{};
  auto state = upkeep_state().lock();
  if (!state) return std::nullopt;
  const std::deque<OwnRecord>& records = (*state)->own_commits;
  if (records.empty() || records.back().after != to) return std::nullopt;
  // The records form one chain, so every record from the one that begins at `from` to the last
  // is a commit between the two points, and there were no others.
  std::set<ConversationKey> written;
  for (auto record = records.rbegin(); record != records.rend(); ++record) {
    written.insert(record->written.begin(), record->written.end());
    if (record->before == from) return written;
  }
  return std::nullopt;
}

}  // namespace local_state
