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
// the profile) for ingest_legacy_bridge_files: a new file "zomet-{profile}.{ms}-{pid}-{n}.json",
// where {profile} is the profile's profile_file_name, which never holds ".", so distinct profiles
// never share the part before it. The files of one host are read in the order they were left.
// Error: the system's text.
util::Status leave_for_application(std::string_view profile_id, std::string_view document);

// Removes the documents left for the profile, by their exact profile part: those named as
// leave_for_application names them, and those older hosts named "zomet-{sanitize_profile form,
// cut to 200 bytes}-{13 digits}-{10 digits}-{6 or more digits}.json". No other profile's file
// goes, nor any other leftover file. Failures are dropped.
void remove_left_for_profile(std::string_view profile_id);

}  // namespace native_messaging
