// Reads a SQLite file the way an outside agent does: through Python's standard sqlite3 binding,
// which decodes every TEXT cell strictly as UTF-8 and fails a query on the first cell that is not.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

// Reads every row of each of `tables` in the database at `path`. Answers the binding's error for
// each table it cannot read, as "table: error" ("messages: Could not decode to UTF-8 column
// 'text' with text '...'"); empty when every cell decodes.
std::vector<std::string> strict_utf8_failures(const std::filesystem::path& path,
                                              const std::vector<std::string>& tables);

}  // namespace testing_support
