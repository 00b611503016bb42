// The Messages reader's state as a snapshot document: the platform "imessage" with the one
// account that stands for this Mac's Messages, "imessage:local". The store takes the state in its
// JSON form (sources/imessage_records.h converts its records implicitly), so it knows nothing of
// the reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "store/open.h"
#include "util/json.h"
#include "util/result.h"

namespace local_state {

// {"_profile": {"id": "imessage", "name": "imessage"}, "platforms": {"imessage": the state's JSON
// object with "accounts" set to the one account}}. A state that is not an object counts as an
// empty one. Never fails; the same state always gives the same document.
util::Json imessage_payload_json(util::Json state);

// The newest message the store holds of the Messages chat `conversation_id`: the largest of its
// message ids, which are the Messages database's row ids, read through an index. Nothing for a
// chat without stored messages. Error: SQLite's message.
util::Result<std::optional<int64_t>> newest_imessage_row(const Connection& db,
                                                         std::string_view conversation_id);

// The newest message the store holds of any Messages chat; nothing while it holds none. Error:
// SQLite's message.
util::Result<std::optional<int64_t>> newest_imessage_row(const Connection& db);

// The last activity the store holds of the Messages chat `conversation_id`, as its snapshot gave
// it; nothing for a chat the store does not hold, or holds without one. Error: SQLite's message.
util::Result<std::optional<std::string>> imessage_last_activity(Connection& db,
                                                                std::string_view conversation_id);

}  // namespace local_state
