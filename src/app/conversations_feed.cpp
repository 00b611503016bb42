#include "app/conversations_feed.h"

#include "app/conversation_changes.h"
#include "app/newest_conversations.h"
#include "store/queries.h"

namespace app {

namespace {

// Whether `held` shows the point of the store's history `now` shows, or is the same document.
bool holds(const std::optional<local_state::Document>& held, const local_state::Document& now) {
  if (!held) return false;
  return held->layout == now.layout || (now.point && now.point == held->point);
}

}  // namespace

void ConversationsFeed::send_if_new(platform::Shell& shell, local_state::Connection& db) {
  // Held while the document is built and sent, so that what the page holds is what was sent
  // last.
  std::lock_guard<std::mutex> lock(mutex_);
  auto document = cache_.current(db);
  if (!document || holds(held_, *document)) return;
  if (!held_) {
    // The payload is the document's text as one JSON string; the interface parses it.
    if (shell.emit("conversations-updated", util::Json(*document->text()))) held_ = *document;
    return;
  }
  std::optional<util::Json> change = conversation_changes(*held_, *document);
  if (!change || shell.emit("conversations-changed", *change)) held_ = *document;
}

util::Result<std::string> ConversationsFeed::answer_request(local_state::Connection& db) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto document = cache_.current(db);
  if (!document) return util::fail(document.error());
  held_ = *document;
  return *document->text();
}

util::Result<util::Json> ConversationsFeed::answer_newest(local_state::Connection& db,
                                                          int64_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto document = cache_.current_or_newest(db, count);
  if (!document) return util::fail(document.error());
  // The store lists conversations most recently active first, as the document does.
  auto listed = local_state::list_conversations(db, std::nullopt, count);
  if (!listed) return util::fail(listed.error());
  std::vector<local_state::ConversationKey> newest;
  for (const local_state::Conversation& c : *listed)
    newest.emplace_back(c.platform, c.conversation_id);
  return newest_conversations(*document, newest);
}

util::Result<util::Json> ConversationsFeed::answer_changes(local_state::Connection& db) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto document = cache_.current(db);
  if (!document) return util::fail(document.error());
  std::optional<local_state::Document> held = std::exchange(held_, *document);
  if (!held) return util::Json(*document->text());
  if (holds(held, *document)) return util::Json(nullptr);
  return conversation_changes(*held, *document).value_or(util::Json(nullptr));
}

}  // namespace app
