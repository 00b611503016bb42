// The Messages reader's state as a snapshot document: the platform "imessage" with the one
// account that stands for this Mac's Messages, "imessage:local".
#pragma once

#include "sources/imessage_records.h"
#include "util/json.h"

namespace local_state {

// {"_profile": {"id": "imessage", "name": "imessage"}, "platforms": {"imessage": the state as
// JSON with "accounts" set to the one account}}. The state is read only through its JSON form.
// Never fails; the same state always gives the same document.
util::Json imessage_payload_json(const imessage::PlatformState& state);

}  // namespace local_state
