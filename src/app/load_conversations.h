// The commands that hand the interface its inbox: the conversations document, its newest
// conversations for the first screen, or what changed in it since the page received it last,
// built on the feed's store connection after taking in any leftover bridge files.
#pragma once

#include <cstdint>
#include <string>

#include "app/conversations_feed.h"
#include "util/json.h"
#include "util/result.h"

namespace app {

// On the feed's store connection (not the shared one of AppState), brought up to date as an
// opening would, imports leftover bridge files, repairs people's names, and answers the
// conversations document as a JSON string, through `feed`: the one built last when the store has
// not moved since, else a new one. The import and the repairs cannot make it fail. Errors:
// local_state::SharedConnection::lock_up_to_date's (an opening's), the document's.
util::Result<util::OrderedJson> load_conversations(ConversationsFeed& feed);

// The same steps, answering ConversationsFeed::answer_changes: the change from the document the
// page holds, null when there is none, or the whole document as a JSON string when it holds none.
util::Result<util::Json> load_conversation_changes(ConversationsFeed& feed);

// The same steps, answering ConversationsFeed::answer_newest for the first screen of the inbox:
// the document's `kFirstScreenConversations` newest conversations, in its own form, as an object.
inline constexpr int64_t kFirstScreenConversations = 50;
util::Result<util::Json> load_newest_conversations(ConversationsFeed& feed);

}  // namespace app
