// Merging two people: the same human often appears as several people (one per platform they
// write on), and a merge makes them one.
#pragma once

#include <string_view>

#include "store/connection.h"
#include "util/result.h"

namespace local_state {

// Moves `from`'s name (when `into` has none), handles and identifiers onto `into`, then removes
// every person left without handles. Equal ids do nothing. A missing `into` fails and changes
// nothing. Errors: "into person: {}", "Cannot merge into {}: no such person", "from name: {}",
// "carry name: {}", "repoint handles: {}", "repoint identifiers: {}", "delete orphans: {}".
util::Status merge_people(Connection& db, std::string_view from, std::string_view into);

}  // namespace local_state
