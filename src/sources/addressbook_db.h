// Reading the address book's own databases: how a source is opened and how its rows are read.
// The rows belong to another program, so a row that does not read as expected is skipped rather
// than failing the read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"
#include "util/sqlite.h"

namespace contacts::db {

// Opens a source database with `flags`, extended result codes and a 5-second busy time-out.
// Error: "Failed to open {path}: {cause}".
util::Result<util::sqlite::Database> open_source(const std::filesystem::path& path, int flags);

// A TEXT cell, with ill-formed UTF-8 sequences replaced by U+FFFD (a bad byte never costs the
// row); nothing for NULL or another storage class.
std::optional<std::string> text_cell(const util::sqlite::Statement& row, int column);
// A cell that is NULL (an absent value) or TEXT as above; nothing when it is neither.
std::optional<std::optional<std::string>> optional_text_cell(const util::sqlite::Statement& row,
                                                             int column);
// An INTEGER cell.
std::optional<std::int64_t> integer_cell(const util::sqlite::Statement& row, int column);

// Prepares `sql` and calls `on_row` for each row; a failing step ends the reading quietly.
// The error is the database's text when the statement cannot be prepared.
template <class OnRow>
util::Status for_each_row(const util::sqlite::Database& database, std::string_view sql,
                          OnRow&& on_row) {
  auto statement = database.prepare(sql);
  if (!statement) return util::fail(statement.error());
  while (true) {
    auto more = statement->step();
    if (!more || !*more) return {};
    on_row(*statement);
  }
}

}  // namespace contacts::db
