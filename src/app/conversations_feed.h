// The conversations document on its way to the page, which receives it two ways: with the event
// "conversations-updated" after background work, and as the answer of its own load_conversations.
// Each point of the store's history is built once (local_state::current_document), and the event
// goes out only when the page does not hold that point's document already, so one change reaches
// the page as one document whichever road it takes first.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/shell.h"
#include "store/conversations_document.h"
#include "util/result.h"

namespace app {

class ConversationsFeed {
 public:
  // Sends the document of the store as it stands as "conversations-updated" (its text as one JSON
  // string), unless the last document the page received, by this event or as an answer, shows the
  // same point of the store's history. A document that cannot be built sends nothing.
  void send_if_new(platform::Shell& shell, local_state::Connection& db);

  // The document of the store as it stands, for the page's own request; the page holds it once it
  // is answered. Errors: local_state::current_document's.
  util::Result<std::string> answer_request(local_state::Connection& db);

 private:
  std::mutex mutex_;
  // The point of the last document the page received; nothing when it holds none whose point is
  // known.
  std::optional<local_state::StorePoint> held_;
};

}  // namespace app
