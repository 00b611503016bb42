// The intelligence program's view of conversations taken from a conversations document (the text
// of load_conversations), which the page hands over with a draft or triage request.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "channels/intelligence_records.h"
#include "util/json.h"
#include "util/result.h"

namespace intelligence {

// One conversation of the document as the program sees it; `platform` is the caller's key.
// Never fails: a member that is missing or of another kind falls back as documented per field
// (name: the first participant's name, else "Unknown"; isDm: "isDM", else true on "imessage" and
// "tinder" or with fewer than 3 participants).
ConversationInput build_conversation_input(const std::string& platform,
                                           const util::Json& conversation);

// The document's "platforms" object. Errors: "Invalid JSON: {}", "No platforms in data".
util::Result<util::Json> document_platforms(const std::string& data);

// The first conversation of `platform` whose "conversationId" is the text `conversation_id`.
// Errors: "Platform {} not found", "Conversation {} not found".
util::Result<util::Json> find_conversation(const util::Json& platforms, const std::string& platform,
                                           const std::string& conversation_id);

// Every conversation of every platform (keys in byte order, then array order), latest
// "lastActivityAt" text first (compared byte by byte; a missing one counts as empty, ties keep
// their order), the first `limit` of them.
std::vector<ConversationInput> newest_conversations(const util::Json& platforms, size_t limit);

}  // namespace intelligence
