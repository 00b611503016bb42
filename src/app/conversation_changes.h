// What the page is sent when the conversations it holds change: in place of the whole document,
// the conversations whose objects differ and what is listed now, from which the page makes the
// new document out of the one it holds.
//
// {"_loadedAt": the new document's,
//  "platforms": {name: {"accounts": [...], "conversationIds": [ids in listed order],
//                       "lastFetched": text, when the document has it}}  (every platform listed),
//  "conversations": [the object of each conversation listed now whose object is new or differs],
//  "removed": [{"platform", "conversationId"} of each conversation listed before and not now]}
//
// Each conversation's object is the one of the new document, byte for byte, with its "platform";
// a conversation is keyed by platform and "conversationId", as the document keys it.
#pragma once

#include <optional>

#include "store/conversations_document.h"
#include "util/json.h"

namespace app {

// The change from `held` to `now`; nothing when `now` shows what `held` does (the time it was
// loaded aside).
std::optional<util::Json> conversation_changes(const local_state::Document& held,
                                               const local_state::Document& now);

}  // namespace app
