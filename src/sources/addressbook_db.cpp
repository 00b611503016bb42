/*
 * Opens a source database ready for reading or writing and turns single cells into optionals,
 * which lets callers skip a row that does not fit.
 */
#include "sources/addressbook_db.h"

#include "util/files.h"

namespace contacts::db {

namespace {
// Milliseconds that SQLite waits on a lock held by another connection before it reports busy.
constexpr int kBusyMs = 5'000;
}

util::Result<util::sqlite::Database> open_source(const std::filesystem::path& path, int flags) {
  auto database = util::sqlite::Database::open(path.string(), flags);
  if (!database)
    return util::fail("Failed to open " + util::files::path_text(path) + ": " + database.error());
  sqlite3_extended_result_codes(database->handle(), 1);
  if (auto busy = database->set_busy_timeout(kBusyMs); !busy)
    return util::fail("Failed to open " + util::files::path_text(path) + ": " + busy.error());
  return database;
}

std::optional<std::string> text_cell(const util::sqlite::Statement& row, int column) {
  auto text = row.utf8_text(column);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::optional<std::string>> optional_text_cell(const util::sqlite::Statement& row,
                                                             int column) {
  // NULL has to be tested first, since text_cell gives nothing for it as well. NULL returns a
  // filled outer optional around an empty one; an unreadable cell returns an empty outer one.
  if (row.is_null(column)) return std::optional<std::string>();
  auto text = text_cell(row, column);
  if (!text) return std::nullopt;
  return std::optional<std::string>(std::move(*text));
}

std::optional<std::int64_t> integer_cell(const util::sqlite::Statement& row, int column) {
  auto value = row.integer(column);
  if (!value) return std::nullopt;
  return *value;
}

}  // namespace contacts::db
