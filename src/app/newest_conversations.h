// The first screen of the inbox before the whole document: the document's newest conversations
// in the document's own form, so the page reads it as it reads the whole one and shows it at
// once, while the whole document is on its way.
//
// {"_loadedAt": the document's,
//  "platforms": {name: {"accounts": [...], "conversations": [the newest ones it lists, in its
//                order], "lastFetched": text, when the document has it}}  (every platform listed)}
//
// Each conversation's object is the document's, value for value.
#pragma once

#include <vector>

#include "store/change_marks.h"
#include "store/conversations_document.h"
#include "util/json.h"

namespace app {

// The part of `document` that shows the conversations of `newest` (most recently active first,
// as the store lists them); one the document does not list is left out.
util::Json newest_conversations(const local_state::Document& document,
                                const std::vector<local_state::ConversationKey>& newest);

}  // namespace app
