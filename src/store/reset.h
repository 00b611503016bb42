// Emptying what the application gathered into the store, all of it or none.
#pragma once

#include "store/open.h"
#include "util/result.h"

namespace local_state {

// Empties the thirteen tables of gathered data (messages and their raw records, conversations and
// their statuses, connections and their sources, endpoints, actions, suggestions, people with
// their identifiers and handles, settings) in one transaction; notifications and the participant
// index stay. A writer on another connection lands wholly before (and is wiped) or wholly after
// (and stays whole). Error: "Failed to reset the store: " and SQLite's message, with nothing
// emptied.
util::Status empty_gathered_tables(Connection& db);

}  // namespace local_state
