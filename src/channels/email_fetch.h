// Reading one Gmail inbox through the client: the recent threads, then only the messages the store
// does not hold yet, turned into conversation records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "channels/email_records.h"
#include "util/result.h"

namespace email {

// The threads of the last `days` days, at most `max` (each raised to 1 when 0), in the search's
// order; a thread whose messages are all in `known` is left out. Calls, one after another: one
// search, one thread call per thread of two or more messages, one message call per new message.
// A failing search or thread call fails the whole fetch with its text; a failing message call only
// leaves that message out (it is tried again by a later fetch). Opens no store connection.
util::Result<std::vector<Conversation>> fetch_email_conversations(
    std::string_view address, uint32_t days, uint32_t max,
    const std::unordered_set<std::string>& known);

// Gmail's internalDate: decimal milliseconds since 1970 (an optional sign), written in the
// records' timestamp form; nothing when it is not such a number or lies outside the clock's range.
std::optional<std::string> timestamp_from_internal_date(std::string_view text);

}  // namespace email
