// The Messages reader's state as a snapshot document: the platform "imessage" with the one
// account that stands for this Mac's Messages, "imessage:local". The store takes the state in its
// JSON form (sources/imessage_records.h converts its records implicitly), so it knows nothing of
// the reader.
#pragma once

#include "util/json.h"

namespace local_state {

// {"_profile": {"id": "imessage", "name": "imessage"}, "platforms": {"imessage": the state's JSON
// object with "accounts" set to the one account}}. A state that is not an object counts as an
// empty one. Never fails; the same state always gives the same document.
util::Json imessage_payload_json(util::Json state);

}  // namespace local_state
