// Leftover bridge files: snapshot documents that once reached the application as files
// "zomet-*.json" in the Zomet folder's "inbox" folder. Nothing writes them any more; files left
// there are ingested and deleted whenever the conversations document is rebuilt.
#pragma once

#include <string>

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

}  // namespace native_messaging
