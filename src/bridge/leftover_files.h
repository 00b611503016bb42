// Leftover bridge files: snapshot documents that reach the application as files "zomet-*.json" in
// the Zomet folder's "inbox" folder, as they once all did. Files left by older bridges, and the
// documents of data messages that a host had to end before the store took them, are ingested and
// deleted whenever the conversations document is rebuilt.
#pragma once

#include <string>
#include <string_view>

#include "store/open.h"
#include "util/result.h"

namespace native_messaging {

// Ingests the leftover files in name order and deletes each one ingested. A file that cannot be
// read (a link, a FIFO or anything else that is not a regular file among them) or parsed is set
// aside (renamed with the suffix ".unreadable", which the reader skips) and
// logged with its reason, and the run goes on; a failing ingest stops the run, and that file
// stays with every later one.
// Success: "No legacy bridge files found" or "Ingested {} legacy bridge files into SQLite ({}
// conversations, {} messages)", counting the files ingested. Errors: "Failed to create data dir:
// {}", the ingest's text.
util::Result<std::string> ingest_legacy_bridge_files(local_state::Connection& db);

// Leaves a snapshot document (the compact JSON text of a data message, its accounts stamped with
// the profile) for ingest_legacy_bridge_files: a new file "zomet-{profile}-{ms}-{pid}-{n}.json",
// where {profile} is the profile's sanitize_profile form (cut to 200 bytes, so the name stays
// within the file system's limit). Forgetting the profile removes it with the profile's other
// leftover files, and the files of one host are read in the order they were left. Error: the
// system's text.
util::Status leave_for_application(std::string_view profile_id, std::string_view document);

}  // namespace native_messaging
