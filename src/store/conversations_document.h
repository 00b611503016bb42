// The conversations document: the one JSON text through which the interface sees the inbox. Every
// platform with its accounts (from the connections and their browser sources) and its most
// recently active conversations, each with its participants, its newest messages, its last
// message and its status. db_zomet_data_json builds it afresh on every call; current_document
// keeps the one it built last, for as long as no connection commits to the store, and after
// commits that were all this process's own ingests reads again only the conversations they wrote.
//
// Compact JSON, keys sorted at every depth (JSON parsed from stored columns included), exactly
// "_loadedAt", "_source" and "platforms" at the top. At most 1000 conversations in all, each with
// its 500 newest messages, oldest first.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "store/open.h"
#include "store/upkeep.h"
#include "util/json.h"
#include "util/result.h"

namespace local_state {

// The document as compact JSON text. Errors: the first failing read's text, unchanged; no partial
// document is produced.
util::Result<std::string> db_zomet_data_json(Connection& db);

// The same document as a JSON value, read from that text. Errors: db_zomet_data_json's.
util::Result<util::Json> db_zomet_data_value(Connection& db);

// A document, and the point of the store's history it shows.
struct Document {
  std::shared_ptr<const std::string> text;
  // Nothing when a connection committed while it was built: it may show rows of before and after
  // that commit, so it stands for no point.
  std::optional<StorePoint> point;
};

// The document of the store as it stands: the one built last, when the store is still where it
// stood then (no connection has committed since), else one built now on `db`. When every commit
// since the last one is an ingest of this process that proved it was the only commit in its
// time (store/upkeep.h, own_writes_between), the new one takes the objects of the conversations
// those ingests did not write from the last one's text as they are; the statuses, the accounts
// and which conversations are listed in what order are read anew. Either way it is the text that
// db_zomet_data_json gives. One build runs at a time in the process; a caller that comes while
// one runs waits for it, and takes it when the store has not moved meanwhile. Errors:
// db_zomet_data_json's.
util::Result<Document> current_document(Connection& db);

}  // namespace local_state
