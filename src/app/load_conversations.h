// The command that hands the interface its inbox: the conversations document, built on a store
// connection of its own after taking in any leftover bridge files.
#pragma once

#include <string>

#include "app/conversations_feed.h"
#include "util/json.h"
#include "util/result.h"

namespace app {

// Opens its own store connection (not the shared one), imports leftover bridge files, repairs
// people's names, and answers the conversations document as a JSON string, through `feed`: the
// one built last when the store has not moved since, else a new one. The import and the repairs
// cannot make it fail. Errors: local_state::init's, the document's.
util::Result<util::OrderedJson> load_conversations(ConversationsFeed& feed);

}  // namespace app
