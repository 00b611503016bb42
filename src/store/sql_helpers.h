// Small pieces the store's modules share: labelled single statements, the first text of a read,
// and the text members of JSON objects. Row reads are in statements.h.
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

// The first column of the first row of `sql` with `values` bound: nothing when there is no
// row, an empty text option when the column is NULL. An error is SQLite's message alone.
template <class... Values>
util::Result<std::optional<std::optional<std::string>>> first_optional_text(Connection& db, std::string_view sql,
                                                                            const Values&... values) {
  auto statement = db.prepare(sql);
  if (!statement) return util::fail(statement.error());
  if (auto bound = statement->bind(values...); !bound) return util::fail(bound.error());
  return util::sqlite::first_row(*statement,
                                 [](util::sqlite::Statement& row) { return row.optional_text(0); });
}

// A member that is a JSON string, copied; any other type or a missing member is nothing.
inline std::optional<std::string> text_member(const util::Json& object, const char* key) {
  if (const std::string* value = util::string_member(object, key)) return *value;
  return std::nullopt;
}

}  // namespace local_state::sql
