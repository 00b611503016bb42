// The debug bundle a user sends when something is wrong: a summary of the store without message
// content, the host's logs and the instance records, zipped into one archive on the Desktop.
#pragma once

#include <string>
#include <vector>

#include "app/state.h"
#include "util/json.h"
#include "util/result.h"
#include "util/time.h"

namespace app {

// The text of "debug-summary.txt" at the time `at`: the heading lines, the connections and the
// message counts per platform (both left out when the store lock is poisoned), the instance
// records and, when there are any, the lines naming the entries left out of the archive.
std::string debug_summary(AppState& state, util::time::TimePoint at,
                          const std::vector<util::Json>& instances,
                          const std::vector<std::string>& left_out = {});

// Writes the summary into the Zomet folder, zips it with the logs and the instance records into
// a new archive "zomet-debug-{local time}.zip" and answers its path, revealing it. Only regular
// files are packed, each read beneath the Zomet folder without following a link; a symbolic link,
// any other kind of entry and a file that cannot be read are left out and named in the summary.
// Every export writes a new archive: a name that is taken (an earlier export of the same second,
// a link, any file) is never opened, and the next name, "zomet-debug-{local time}-2.zip" and on,
// is taken instead. The archive goes to the desktop folder; where it cannot be written there, to
// the home folder, and then to the Zomet folder. Errors: the system's text when the summary
// cannot be written; "zip failed: {archive}: {cause}" for each place tried, joined by "; ", when
// none took it (and no archive of this export left).
util::Result<std::string> export_debug_bundle(AppState& state);

}  // namespace app
