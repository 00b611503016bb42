// Where the store's file is. A store deleted and made again, or another file put in its place,
// under the same path is another file, whose commits a connection to the old one never sees and
// to which its writes never reach (util::sqlite::Database::file_replaced tells).
#pragma once

#include <filesystem>

namespace local_state {

// "data/zomet.db" in the Zomet folder.
std::filesystem::path store_path();

}  // namespace local_state
