// The message object of the conversations document written as text straight from a row of the
// messages table, without making a Message or a JSON value of it first: the document writes up to
// half a million of them.
#pragma once

#include <string>

#include "util/result.h"
#include "util/sqlite.h"

namespace local_state {

// Appends the current row's message (the columns of kMessageColumns, in that order) to `out`,
// byte for byte as util::dump_compact(db_message_json(m)) writes the Message that map_message
// reads from the row. Error: map_message's for a cell of another storage class (the first such
// column's); nothing is appended then.
util::Status append_message_text(std::string& out, const util::sqlite::Statement& row);

}  // namespace local_state
