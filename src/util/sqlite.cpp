/*
 * Gives a SQLite connection, its prepared statements and its write transactions owners that
 * release them, and returns failures as values. Database::prepare hands out a Statement, which
 * goes through bind, step and column reads; when destroyed it returns its handle to the
 * connection's pool, where the next prepare of the same text finds it. The Database holds that
 * pool and statements point to it weakly, so one that outlives its connection finalizes its handle
 * instead. A WriteTransaction keeps a plain pointer to its Database, which must neither move nor
 * close before the transaction ends.
 */
#include "util/sqlite.h"

#include <fmt/format.h>

#include <functional>
#include <map>

#include "util/text.h"

namespace util::sqlite {

namespace {

// SQLite's message for a call that answered `rc`. SQLITE_BUSY (with its extended forms) is the
// one kind callers branch on: another connection holds the lock, so a later try may succeed.
Error call_error(int rc, std::string message) {
  // Extended codes carry the primary code in their low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517
  // & 0xff is 5, SQLITE_BUSY.
  return {message, (rc & 0xff) == SQLITE_BUSY ? ErrorCode::store_busy : ErrorCode::none};
}

}  // namespace

// Owns the handles in its map. A handle is either here or with one Statement, so it is finalized
// once; a copy of the map would break that.
struct Database::Idle {
  Idle() = default;
  Idle(const Idle&) = delete;
  Idle& operator=(const Idle&) = delete;
  ~Idle() {
    for (auto& [sql, statement] : statements) sqlite3_finalize(statement);
  }

  // The kept statement of that text, taken out; none when there is none.
  sqlite3_stmt* take(std::string_view sql) {
    auto found = statements.find(sql);
    if (found == statements.end()) return nullptr;
    sqlite3_stmt* statement = found->second;
    // Taken out rather than lent: a second prepare of the same text meanwhile finds nothing and
    // compiles a statement of its own.
    statements.erase(found);
    return statement;
  }

  // Keeps a statement its user is done with, reset and unbound, or finalizes it when one of the
  // same text is kept already or there is no room.
  void keep(sqlite3_stmt* statement) {
    // The reset ends a run left on a row, which would hold its read transaction open while the
    // statement lies idle. It leaves the bindings alone, so they are cleared separately.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    const char* sql = sqlite3_sql(statement);
    if (!sql || statements.size() >= kIdleStatements || !statements.emplace(sql, statement).second)
      sqlite3_finalize(statement);
  }

  std::map<std::string, sqlite3_stmt*, std::less<>> statements;
};

Database::Database(sqlite3* db) : db_(db), idle_(std::make_shared<Idle>()) {}

Result<Database> Database::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed. The
    // text is therefore copied before the close; without a handle the code's general text serves.
    Error error = call_error(rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return fail(error);
  }
  return Database(db);
}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    idle_ = std::move(other.idle_);
  }
  return *this;
}

Database::~Database() {
  close();
}

bool Database::file_replaced() const {
  int moved = 0;
  // A closed connection, or a file layer that cannot answer, counts as not replaced, so close()
  // then takes its ordinary way.
  return db_ && sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK &&
         moved;
}

Status Database::checkpoint_log() {
  auto pragma = prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!pragma) return fail(pragma.error());
  auto row = pragma->step();
  if (!row) return fail(row.error());
  if (!*row) return fail("no checkpoint result");
  auto busy = pragma->integer(0);
  if (!busy) return fail(busy.error());
  if (*busy != 0) return fail("the log is still being read");
  return {};
}

void Database::close() {
  // Statements still in use finalize themselves once they are done.
  idle_.reset();
  if (!db_) return;
  // The last connection to a file checkpoints its log into it and deletes the log as it closes;
  // for a replaced file that would delete, by name, the log the new file's connections write.
  if (file_replaced()) sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  // Unlike sqlite3_close, this accepts statements still in use: the connection's resources go once
  // the last of them is finalized.
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

std::string Database::error_message() const {
  return sqlite3_errmsg(db_);
}

Status Database::exec(std::string_view sql) {
  // sqlite3_exec reads up to a terminating NUL, which a string_view need not have.
  std::string owned(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, owned.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  Error error = call_error(rc, message ? message : sqlite3_errstr(rc));
  sqlite3_free(message);
  return fail(error);
}

Result<Statement> Database::prepare(std::string_view sql) const {
  if (idle_)
    if (sqlite3_stmt* kept = idle_->take(sql)) return Statement(db_, kept, idle_);
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(call_error(rc, error_message()));
  }
  // A text of more than one statement prepares its first only; it is not kept under its text.
  const std::string_view rest = tail ? sql.substr(static_cast<size_t>(tail - sql.data())) : "";
  // "SELECT 1;\n" leaves "\n" and counts as one statement; "SELECT 1; SELECT 2" leaves " SELECT 2"
  // and does not.
  const bool one_statement = rest.find_first_not_of(" \t\r\n;") == std::string_view::npos;
  // Blank text prepares with SQLITE_OK but a null handle, so it gets no pool to return to.
  return Statement(db_, stmt, one_statement && stmt ? idle_ : std::weak_ptr<Idle>());
}

Status Database::set_busy_timeout(int milliseconds) {
  if (sqlite3_busy_timeout(db_, milliseconds) != SQLITE_OK) return fail(error_message());
  return {};
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // Must come before home_ is overwritten, or the old handle would go to another connection's
    // pool.
    release();
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    home_ = std::move(other.home_);
  }
  return *this;
}

Statement::~Statement() {
  release();
}

void Statement::release() {
  if (!stmt_) return;
  // The lock succeeds only while the connection's pool exists, and keeps it alive during keep().
  // Nulling stmt_ in the same step makes a later release do nothing.
  if (std::shared_ptr<Database::Idle> home = home_.lock())
    home->keep(std::exchange(stmt_, nullptr));
  else
    sqlite3_finalize(std::exchange(stmt_, nullptr));
}

Status Statement::check(int rc) const {
  if (rc == SQLITE_OK) return {};
  return fail(call_error(rc, sqlite3_errmsg(db_)));
}

Status Statement::bind_one(int index, std::nullopt_t) {
  return check(sqlite3_bind_null(stmt_, index));
}

Status Statement::bind_one(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's value may be a
  // temporary.
  return check(
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind_one(int index, int64_t value) {
  return check(sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind_one(int index, double value) {
  return check(sqlite3_bind_double(stmt_, index, value));
}

Status Statement::bind_one(int index, Blob value) {
  return check(
      sqlite3_bind_blob64(stmt_, index, value.bytes.data(), value.bytes.size(), SQLITE_TRANSIENT));
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(call_error(rc, sqlite3_errmsg(db_)));
}

Status Statement::run() {
  while (true) {
    auto more = step();
    if (!more) return fail(more.error());
    if (!*more) return {};
  }
}

Status Statement::reset() {
  // sqlite3_reset repeats the last step's error; a fresh step reports it where it belongs.
  sqlite3_reset(stmt_);
  return {};
}

namespace {
const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}
}  // namespace

// Reading an Integer in column 2, named "id", as text gives "Invalid column type Integer at index:
// 2, name: id (expected Text)".
std::string Statement::type_error(int column, const char* wanted) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return fmt::format("Invalid column type {} at index: {}, name: {} (expected {})",
                     storage_class_name(sqlite3_column_type(stmt_, column)), column,
                     name ? name : "?", wanted);
}

Result<std::string_view> Statement::text_view(int column) const {
  // The class is checked before the value is fetched, because sqlite3_column_text would convert a
  // number to text, after which its reported type is undefined.
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return fail(type_error(column, "Text"));
  auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // The length is asked for after sqlite3_column_text, so that it counts the bytes of the UTF-8
  // form.
  return std::string_view(data, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

Result<std::optional<std::string_view>> Statement::optional_text_view(int column) const {
  if (is_null(column)) return std::optional<std::string_view>();
  auto view = text_view(column);
  if (!view) return fail(view.error());
  return std::optional<std::string_view>(*view);
}

Result<std::string> Statement::text(int column) const {
  auto view = text_view(column);
  if (!view) return fail(view.error());
  return std::string(*view);
}

Result<std::optional<std::string>> Statement::optional_text(int column) const {
  if (is_null(column)) return std::optional<std::string>();
  auto value = text(column);
  if (!value) return fail(value.error());
  return std::optional<std::string>(std::move(*value));
}

Result<std::string> Statement::utf8_text(int column) const {
  auto view = text_view(column);
  if (!view) return fail(view.error());
  return text::replace_invalid_utf8(*view);
}

Result<std::optional<std::string>> Statement::optional_utf8_text(int column) const {
  if (is_null(column)) return std::optional<std::string>();
  auto value = utf8_text(column);
  if (!value) return fail(value.error());
  return std::optional<std::string>(std::move(*value));
}

Result<std::string_view> Statement::blob_view(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_BLOB) return fail(type_error(column, "Blob"));
  // An empty BLOB has no buffer: its data pointer is null.
  auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
  size_t size = static_cast<size_t>(sqlite3_column_bytes(stmt_, column));
  return size == 0 ? std::string_view() : std::string_view(data, size);
}

Result<std::optional<std::string_view>> Statement::optional_blob_view(int column) const {
  if (is_null(column)) return std::optional<std::string_view>();
  auto value = blob_view(column);
  if (!value) return fail(value.error());
  return std::optional<std::string_view>(*value);
}

Result<int64_t> Statement::integer(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER)
    return fail(type_error(column, "Integer"));
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<std::optional<int64_t>> Statement::optional_integer(int column) const {
  if (is_null(column)) return std::optional<int64_t>();
  auto value = integer(column);
  if (!value) return fail(value.error());
  return std::optional<int64_t>(*value);
}

Result<double> Statement::real(int column) const {
  int type = sqlite3_column_type(stmt_, column);
  // Integers pass too: a stored 3 reads as 3.0, while magnitudes beyond 2^53 may be rounded.
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return fail(type_error(column, "Real"));
  return sqlite3_column_double(stmt_, column);
}

Result<std::optional<double>> Statement::optional_real(int column) const {
  if (is_null(column)) return std::optional<double>();
  auto value = real(column);
  if (!value) return fail(value.error());
  return std::optional<double>(*value);
}

Result<WriteTransaction> WriteTransaction::begin(Database& db) {
  // Asked before the exec, which itself opens a transaction. Nested levels share one savepoint
  // name; SQLite resolves it to the innermost, so they must end in reverse order of their begin.
  bool nested = db.in_transaction();
  auto status = db.exec(nested ? "SAVEPOINT zomet_write" : "BEGIN IMMEDIATE");
  if (!status) return fail(status.error());
  return WriteTransaction(&db, nested);
}

std::optional<int64_t> read_data_version(Statement& data_version) {
  // bind() without values only resets and clears, so the step starts a new read. The integer is
  // copied out before the reset below, which also runs after an error.
  auto row = data_version.bind().and_then(
      [&] { return first_row(data_version, [](Statement& s) { return s.integer(0); }); });
  (void)data_version.reset();
  if (!row || !*row) return std::nullopt;
  return **row;
}

Status WriteTransaction::commit() {
  // Cleared first, so the destructor does nothing whatever the outcome. A second commit, or one
  // after a move, would dereference null.
  Database* db = std::exchange(db_, nullptr);
  auto status = db->exec(nested_ ? "RELEASE zomet_write" : "COMMIT");
  if (!status) {
    // A COMMIT that fails, as with SQLITE_BUSY, can leave the transaction open, so it is ended
    // here and the first error is returned. ROLLBACK TO undoes the changes but leaves the
    // savepoint on the stack; RELEASE removes it.
    db->exec(nested_ ? "ROLLBACK TO zomet_write; RELEASE zomet_write" : "ROLLBACK");
    return status;
  }
  return {};
}

WriteTransaction::~WriteTransaction() {
  // A null db_ means the transaction was committed, failed to commit or was moved from.
  if (db_) db_->exec(nested_ ? "ROLLBACK TO zomet_write; RELEASE zomet_write" : "ROLLBACK");
}

}  // namespace util::sqlite
