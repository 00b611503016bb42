// The conversations document: the one JSON text through which the interface sees the inbox. Every
// platform with its accounts (from the connections and their browser sources) and its most
// recently active conversations, each with its participants, its newest messages, its last
// message and its status. Built afresh from the store on every call; nothing is cached.
//
// Compact JSON, keys sorted at every depth (JSON parsed from stored columns included), exactly
// "_loadedAt", "_source" and "platforms" at the top. At most 1000 conversations in all, each with
// its 500 newest messages, oldest first.
#pragma once

#include <string>

#include "store/open.h"
#include "util/json.h"
#include "util/result.h"

namespace local_state {

// The document as compact JSON text. Errors: the first failing read's text, unchanged; no partial
// document is produced.
util::Result<std::string> db_zomet_data_json(Connection& db);

// The same document as a JSON value, read from that text. Errors: db_zomet_data_json's.
util::Result<util::Json> db_zomet_data_value(Connection& db);

}  // namespace local_state
