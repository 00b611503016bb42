/*
 * Stamps the current time into one fixed file under the Zomet folder, making the file's own folder
 * first so the write has somewhere to land.
 */
#include "util/data_event.h"

#include "util/files.h"
#include "util/paths.h"
#include "util/time.h"

namespace util {

std::filesystem::path data_event_path() {
  return paths::zomet_home() / "events" / "data-changed";
}

void touch_data_event() {
  std::filesystem::path path = data_event_path();
  (void)files::create_dirs(path.parent_path());
  (void)files::write_atomic(path, time::rfc3339(time::now()));
}

}  // namespace util
