// A thin RAII layer over SQLite: a database, statements bound by position, and typed column reads
// that check the storage class, so a wrong stored type is an error instead of a silent conversion.
// Error texts are SQLite's own messages; callers add their labels.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/result.h"

namespace util::sqlite {

class Statement;

class Database {
 public:
  // Opens `path` with sqlite3_open_v2 flags; the error is SQLite's message.
  static Result<Database> open(const std::string& path, int flags);
  // A closed connection, as close() leaves one: handle() is null.
  Database() = default;

  Database(Database&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), idle_(std::move(other.idle_)) {}
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  sqlite3* handle() const { return db_; }
  std::string error_message() const;

  // Runs one or more statements separated by semicolons, ignoring any rows.
  Status exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql) const;

  Status set_busy_timeout(int milliseconds);
  int64_t changes() const { return sqlite3_changes64(db_); }
  bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

  // Whether the file at this connection's path is no longer the one it opened: another file was
  // renamed over it, or it was removed. Such a connection closes without the checkpoint of a last
  // connection, which would delete the log and index beside the path ("-wal", "-shm") by name
  // once the new file's connections use them.
  bool file_replaced() const;

  // Copies the whole log into this connection's own file and empties it ("PRAGMA
  // wal_checkpoint(TRUNCATE)"). Error: the database's text, or "the log is still being read"
  // when a reader kept part of it.
  Status checkpoint_log();

  // Closes the connection at once (as its destructor would); only a move-assignment gives it a
  // use again.
  void close();

  // The statements a connection keeps once their user is done with them, reset, for the next
  // prepare of the same text: preparing parses the text (and allocates the parser's room) every
  // time, which costs a connection that runs the same reads again and again more than running
  // them. At most kIdleStatements are kept. A kept statement whose tables another connection has
  // changed since is made again by SQLite at its next step, as for any prepared statement.
  struct Idle;
  static constexpr size_t kIdleStatements = 96;

 private:
  explicit Database(sqlite3* db);
  sqlite3* db_ = nullptr;
  std::shared_ptr<Idle> idle_;
};

// Binds NULL for an absent optional.
inline constexpr std::nullopt_t null = std::nullopt;

// Bytes bound as a BLOB (a plain string binds as TEXT).
struct Blob {
  std::string_view bytes;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept
      : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), home_(std::move(other.home_)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Resets the statement and binds the values to parameters 1..N.
  template <class... Values>
  Status bind(const Values&... values) {
    if (auto reset_status = reset(); !reset_status) return reset_status;
    sqlite3_clear_bindings(stmt_);
    int index = 0;
    Status status;
    ((status ? (status = bind_one(++index, values), 0) : 0), ...);
    return status;
  }

  // Resets the statement and binds a list of texts to parameters 1..N, for statements whose
  // number of parameters follows the data (one placeholder per value of a list).
  Status bind_texts(const std::vector<std::string>& values) {
    if (auto reset_status = reset(); !reset_status) return reset_status;
    sqlite3_clear_bindings(stmt_);
    int index = 0;
    for (const std::string& value : values)
      if (auto status = bind_one(++index, value); !status) return status;
    return {};
  }

  // Advances one row: true while a row is available, false once the statement is done.
  Result<bool> step();
  // Steps to completion, ignoring rows: for INSERT, UPDATE and DELETE.
  Status run();
  Status reset();

  int column_count() const { return sqlite3_column_count(stmt_); }
  bool is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

  // Typed reads of the current row. A cell of another storage class is an error;
  // the optional forms also accept NULL.
  Result<std::string> text(int column) const;
  Result<std::optional<std::string>> optional_text(int column) const;
  // A TEXT cell without copying it; valid until the next step or reset.
  Result<std::string_view> text_view(int column) const;
  Result<std::optional<std::string_view>> optional_text_view(int column) const;
  // A TEXT cell of a database that another program writes, as valid UTF-8: SQLite keeps whatever
  // bytes a writer stored, so each ill-formed sequence comes back as U+FFFD.
  Result<std::string> utf8_text(int column) const;
  Result<std::optional<std::string>> optional_utf8_text(int column) const;
  Result<int64_t> integer(int column) const;
  Result<std::optional<int64_t>> optional_integer(int column) const;
  // A BLOB cell without copying it; valid until the next step or reset.
  Result<std::string_view> blob_view(int column) const;
  Result<std::optional<std::string_view>> optional_blob_view(int column) const;
  // Reads INTEGER or REAL as a floating-point number.
  Result<double> real(int column) const;
  Result<std::optional<double>> optional_real(int column) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::weak_ptr<Database::Idle> home)
      : db_(db), stmt_(stmt), home_(std::move(home)) {}
  // Hands the statement back to its connection's idle ones, or finalizes it.
  void release();

  Status check(int rc) const;
  Status bind_one(int index, std::nullopt_t);
  Status bind_one(int index, std::string_view value);
  Status bind_one(int index, const std::string& value) {
    return bind_one(index, std::string_view(value));
  }
  Status bind_one(int index, const char* value) { return bind_one(index, std::string_view(value)); }
  Status bind_one(int index, int64_t value);
  Status bind_one(int index, int value) { return bind_one(index, static_cast<int64_t>(value)); }
  Status bind_one(int index, bool value) { return bind_one(index, static_cast<int64_t>(value)); }
  Status bind_one(int index, double value);
  Status bind_one(int index, Blob value);
  template <class T>
  Status bind_one(int index, const std::optional<T>& value) {
    if (!value) return bind_one(index, std::nullopt);
    return bind_one(index, *value);
  }
  std::string type_error(int column, const char* wanted) const;

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  // The idle statements of the connection it was prepared on; empty for one that is not kept.
  std::weak_ptr<Database::Idle> home_;
};

// Runs `read_row` on every row and collects its values; the first error ends the query.
template <class F>
auto collect(Statement& statement, F&& read_row)
    -> Result<std::vector<typename std::invoke_result_t<F, Statement&>::value_type>> {
  using Row = typename std::invoke_result_t<F, Statement&>::value_type;
  std::vector<Row> rows;
  while (true) {
    auto more = statement.step();
    if (!more) return fail(more.error());
    if (!*more) return rows;
    auto row = read_row(statement);
    if (!row) return fail(row.error());
    rows.push_back(std::move(*row));
  }
}

// The first row read by `read_row`, or nothing when the query has no row.
template <class F>
auto first_row(Statement& statement, F&& read_row)
    -> Result<std::optional<typename std::invoke_result_t<F, Statement&>::value_type>> {
  using Row = typename std::invoke_result_t<F, Statement&>::value_type;
  auto more = statement.step();
  if (!more) return fail(more.error());
  if (!*more) return std::optional<Row>();
  auto row = read_row(statement);
  if (!row) return fail(row.error());
  return std::optional<Row>(std::move(*row));
}

// What a prepared "PRAGMA data_version" reads now, or nothing when it cannot be read. The value
// moves with every commit of another connection to the file. The statement is reset at once: one
// left on its row holds a read transaction open, in which the connection sees no later commit and
// the log cannot be written again from its start.
std::optional<int64_t> read_data_version(Statement& data_version);

// A write transaction that also nests: outside a transaction it is BEGIN IMMEDIATE (taking the
// write lock at once, so a reader never has to upgrade and fail), inside one it is a savepoint.
// Left without commit(), it rolls back.
class WriteTransaction {
 public:
  static Result<WriteTransaction> begin(Database& db);

  WriteTransaction(WriteTransaction&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), nested_(other.nested_) {}
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  WriteTransaction& operator=(WriteTransaction&&) = delete;
  ~WriteTransaction();

  Status commit();

 private:
  WriteTransaction(Database* db, bool nested) : db_(db), nested_(nested) {}
  Database* db_;
  bool nested_;
};

}  // namespace util::sqlite
