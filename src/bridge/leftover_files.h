// Leftover bridge files: snapshot documents that once reached the application as files
// "zomet-*.json" in the Zomet folder's "inbox" folder. Nothing writes them any more; files left
// there are ingested and deleted whenever the conversations document is rebuilt.
#pragma once

#include <string>

#include "store/open.h"
#include "util/result.h"

namespace native_messaging {

// Ingests the leftover files in name order and deletes each one ingested; the first file that
// cannot be read, parsed or ingested stops the run and stays, with every later file.
// Success: "No legacy bridge files found" or "Ingested {} legacy bridge files into SQLite ({}
// conversations, {} messages)". Errors: "Failed to create data dir: {}", "Failed to read {}: {}",
// "Failed to parse {}: {}", the ingest's text.
util::Result<std::string> ingest_legacy_bridge_files(local_state::Connection& db);

}  // namespace native_messaging
