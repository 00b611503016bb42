// Statement helpers of the store, the one place for them: reading a row's columns in record order,
// reads of many rows or of one required row, and (in local_state::sql) labelled single statements
// and the first text of a read. Every outside value is bound, never spliced into SQL.
//
// RowReader reads a row's columns one after another, in the order of a record's fields, keeping the
// first error. Fields are read into a braced initializer, whose elements C++ evaluates in order:
//
//   RowReader read(row);
//   Conversation c{read.text(), read.text(), read.optional_text(), ...};
//   return read.finish(std::move(c));
//
// After an error the remaining reads give empty values and finish() answers that error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "store/open.h"
#include "util/result.h"
#include "util/sqlite.h"

namespace local_state {

// SQLite's wording for a read that had to find a row and found none (ErrorCode::not_found).
inline constexpr std::string_view kNoRows = "Query returned no rows";

class RowReader {
 public:
  explicit RowReader(const util::sqlite::Statement& row) : row_(row) {}

  std::string text() { return take(row_.text(next())).value_or(std::string()); }
  std::optional<std::string> optional_text() {
    return take(row_.optional_text(next())).value_or(std::nullopt);
  }
  // TEXT cells in place, valid until the statement steps or is reset.
  std::string_view text_view() { return take(row_.text_view(next())).value_or(std::string_view()); }
  std::optional<std::string_view> optional_text_view() {
    return take(row_.optional_text_view(next())).value_or(std::nullopt);
  }
  int64_t integer() { return take(row_.integer(next())).value_or(0); }
  std::optional<int64_t> optional_integer() {
    return take(row_.optional_integer(next())).value_or(std::nullopt);
  }
  // A stored integer: true when not 0.
  bool flag() { return integer() != 0; }
  std::optional<bool> optional_flag() {
    auto value = optional_integer();
    if (!value) return std::nullopt;
    return *value != 0;
  }
  // An INTEGER or REAL cell as a floating-point number; text is an error.
  std::optional<double> optional_real() {
    return take(row_.optional_real(next())).value_or(std::nullopt);
  }

  // The first cell's error, once one was met: the cells read after it are empty.
  const std::optional<std::string>& error() const { return error_; }

  template <class T>
  util::Result<T> finish(T value) {
    if (error_) return util::fail(std::move(*error_));
    return value;
  }

 private:
  int next() { return column_++; }

  template <class T>
  std::optional<T> take(util::Result<T> value) {
    if (error_) return std::nullopt;
    if (!value) {
      error_ = std::move(value.error());
      return std::nullopt;
    }
    return std::move(*value);
  }

  const util::sqlite::Statement& row_;
  int column_ = 0;
  std::optional<std::string> error_;
};

// Labels put before SQLite's message when a read fails: `prepare` when the statement cannot be
// prepared, `bind` when its parameters cannot be bound, `rows` when a row cannot be stepped to
// or read.
struct ReadLabels {
  std::string_view prepare;
  std::string_view bind;
  std::string_view rows;
};
inline constexpr ReadLabels kUnlabelled{"", "", ""};
// The labels of the store's listings: "prepare: {}", "query: {}", "collect: {}".
inline constexpr ReadLabels kListLabels{"prepare: ", "query: ", "collect: "};

// Every row of a read through `read_row`; the first error ends it, and no partial list is
// returned.
template <class ReadRow, class... Values>
auto read_rows(const Connection& db, const ReadLabels& labels, std::string_view sql,
               ReadRow&& read_row, const Values&... values)
    -> decltype(util::sqlite::collect(std::declval<util::sqlite::Statement&>(), read_row)) {
  auto statement = db.prepare(sql);
  if (!statement) return util::fail(std::string(labels.prepare) + statement.error());
  if (auto bound = statement->bind(values...); !bound)
    return util::fail(std::string(labels.bind) + bound.error());
  return util::with_label(labels.rows, util::sqlite::collect(*statement, read_row));
}

// The one row a read must find; no row is the error "Query returned no rows".
template <class ReadRow, class... Values>
auto read_one_row(const Connection& db, std::string_view sql, ReadRow&& read_row,
                  const Values&... values)
    -> util::Result<typename std::invoke_result_t<ReadRow, util::sqlite::Statement&>::value_type> {
  auto statement = db.prepare(sql);
  if (!statement) return util::fail(statement.error());
  if (auto bound = statement->bind(values...); !bound) return util::fail(bound.error());
  auto row = util::sqlite::first_row(*statement, read_row);
  if (!row) return util::fail(row.error());
  if (!*row) return util::fail(util::ErrorCode::not_found, kNoRows);
  return std::move(**row);
}

}  // namespace local_state

namespace local_state::sql {

// Prepares, binds and runs one statement; an error is `label` followed by SQLite's message.
template <class... Values>
util::Status run(Connection& db, std::string_view sql, std::string_view label,
                 const Values&... values) {
  auto statement = db.prepare(sql);
  if (!statement) return util::fail(std::string(label) + statement.error());
  auto done = statement->bind(values...).and_then([&] { return statement->run(); });
  if (!done) return util::fail(std::string(label) + done.error());
  return {};
}

// As run(), answering how many rows the statement changed.
template <class... Values>
util::Result<uint64_t> run_counting(Connection& db, std::string_view sql, std::string_view label,
                                    const Values&... values) {
  auto done = run(db, sql, label, values...);
  if (!done) return util::fail(done.error());
  return static_cast<uint64_t>(db.changes());
}

// The first column of the first row as text, or nothing when there is no row.
inline util::Result<std::optional<std::string>> first_text(util::sqlite::Statement& statement) {
  return util::sqlite::first_row(statement, [](util::sqlite::Statement& s) { return s.text(0); });
}

// The first column of the first row of `sql` with `values` bound, or nothing when there is no
// row or the column is NULL. An error is SQLite's message alone.
template <class... Values>
util::Result<std::optional<std::string>> first_optional_text(Connection& db, std::string_view sql,
                                                             const Values&... values) {
  auto statement = db.prepare(sql);
  if (!statement) return util::fail(statement.error());
  if (auto bound = statement->bind(values...); !bound) return util::fail(bound.error());
  auto row = util::sqlite::first_row(
      *statement, [](util::sqlite::Statement& row) { return row.optional_text(0); });
  if (!row) return util::fail(row.error());
  return std::move(*row).value_or(std::nullopt);
}

}  // namespace local_state::sql
