// The debug bundle a user sends when something is wrong: a summary of the store without message
// content, the host's logs and the instance records, zipped into one archive on the Desktop.
#pragma once

#include <string>
#include <vector>

#include "app/state.h"
#include "util/result.h"
#include "util/time.h"

namespace app {

// The text of "debug-summary.txt" at the time `at`: the heading lines, the connections and the
// message counts per platform (both left out when the store lock is poisoned), the instance
// records and, when there are any, the lines naming the entries left out of the archive.
std::string debug_summary(AppState& state, util::time::TimePoint at,
                          const std::vector<std::string>& left_out = {});

// Writes the summary into the Zomet folder, zips it with the logs and the instance records into
// "zomet-debug-{local time}.zip" on the desktop (else in the home folder), reveals the archive and
// answers its path. Only regular files that open for reading are packed; a symbolic link (never
// followed), any other kind of entry and a file that cannot be read are left out and named in
// the summary. Errors: the system's text when the summary cannot be written, "Failed to run
// zip: {}", "zip failed" (and no archive of this export left), "No home folder for the debug
// bundle".
util::Result<std::string> export_debug_bundle(AppState& state);

}  // namespace app
