/*
 * Joins the database's fixed relative path onto whatever folder paths::zomet_home answers.
 */
#include "store/store_file.h"

#include "util/paths.h"

namespace local_state {

std::filesystem::path store_path() {
  return paths::zomet_home() / "data" / "zomet.db";
}

}  // namespace local_state
