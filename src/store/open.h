// Opening the store: the only way to get a connection to "data/zomet.db". Every opening
// re-applies the schema, the migrations, the data fix, both backfills and the opaque-name repair,
// so any copy of the program can open a file that any other copy wrote.
#pragma once

#include "util/result.h"
#include "util/sqlite.h"

namespace local_state {

using Connection = util::sqlite::Database;

// Creates "data" in the Zomet folder with every missing parent.
// Error: "Failed to create data dir: {cause}".
util::Status ensure_data_dir();

// Opens (creating when missing) and brings the store up to date; see the error texts in open.cpp.
util::Result<Connection> init();

// Sets a conversation's or message's missing connection_id from a connection source with the
// same account_id. Never fails; a row with no such source is tried again next time.
void backfill_conversation_connection_ids(Connection& db);

// Fills conversation_participants from every conversation's participants_json.
// Errors: "prepare cp backfill: {}", "query cp backfill: {}".
util::Status backfill_conversation_participants(Connection& db);

}  // namespace local_state
