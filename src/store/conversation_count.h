#pragma once

#include <cstdint>

#include "store/open.h"
#include "util/result.h"

namespace local_state {

// How many conversations the store holds, all of them: the Inbox shows only the newest, and says
// so when there are more. Errors: "Failed to count conversations: {}".
util::Result<int64_t> count_conversations(Connection& db);

}  // namespace local_state
