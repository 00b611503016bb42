// Small pieces the store's modules share: labelled single statements, sequential row reads that
// keep the first error, and the JSON forms of optional texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/open.h"
#include "util/json.h"
#include "util/result.h"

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
  return util::sqlite::first_row(statement,
                                 [](util::sqlite::Statement& s) { return s.text(0); });
}

// Reads the columns of the current row one after another into fields; after the first error
// the remaining reads do nothing and error() names it.
class RowReader {
 public:
  explicit RowReader(const util::sqlite::Statement& statement) : s_(statement) {}

  RowReader& text(std::string& out) { return read(out, [&](int c) { return s_.text(c); }); }
  RowReader& optional_text(std::optional<std::string>& out) {
    return read(out, [&](int c) { return s_.optional_text(c); });
  }
  RowReader& integer(int64_t& out) { return read(out, [&](int c) { return s_.integer(c); }); }
  // An integer column read as a flag: non-zero is true.
  RowReader& flag(bool& out) {
    int64_t value = 0;
    integer(value);
    out = value != 0;
    return *this;
  }
  // NULL is absent; otherwise non-zero is true.
  RowReader& optional_flag(std::optional<bool>& out) {
    std::optional<int64_t> value;
    read(value, [&](int c) { return s_.optional_integer(c); });
    if (value) out = *value != 0;
    return *this;
  }

  explicit operator bool() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  template <class T, class Read>
  RowReader& read(T& out, Read&& read_column) {
    int column = next_++;
    if (!error_.empty()) return *this;
    auto value = read_column(column);
    if (!value) error_ = value.error();
    else out = std::move(*value);
    return *this;
  }

  const util::sqlite::Statement& s_;
  int next_ = 0;
  std::string error_;
};

// An optional text as JSON: the text, or null.
template <class JsonType = util::Json>
JsonType optional_json(const std::optional<std::string>& value) {
  return value ? JsonType(*value) : JsonType();
}

// A member that is a JSON string, copied; any other type or a missing member is nothing.
inline std::optional<std::string> text_member(const util::Json& object, const char* key) {
  if (const std::string* value = util::string_member(object, key)) return *value;
  return std::nullopt;
}

}  // namespace local_state::sql
