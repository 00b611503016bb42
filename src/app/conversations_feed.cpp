#include "app/conversations_feed.h"

namespace app {

void ConversationsFeed::send_if_new(platform::Shell& shell, local_state::Connection& db) {
  // Held while the document is built and sent, so that what the page holds is what was sent
  // last.
  std::lock_guard<std::mutex> lock(mutex_);
  auto document = local_state::current_document(db);
  if (!document) return;
  if (document->point && document->point == held_) return;
  // The payload is the document's text as one JSON string; the interface parses it.
  if (shell.emit("conversations-updated", util::Json(*document->text))) held_ = document->point;
}

util::Result<std::string> ConversationsFeed::answer_request(local_state::Connection& db) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto document = local_state::current_document(db);
  if (!document) return util::fail(document.error());
  held_ = document->point;
  return *document->text;
}

}  // namespace app
