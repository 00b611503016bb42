// The conversations document on its way to the page, which receives it two ways: with the events
// "conversations-updated" (the whole document) and "conversations-changed" (what changed since
// the document the page holds, app/conversation_changes.h) after background work, and as the
// answer of its own load_conversations and load_conversation_changes (and, for its first screen,
// the newest conversations of load_newest_conversations). The feed owns the cache of
// the document built last (local_state::DocumentCache), so each point of the store's history is
// built once, and it keeps the document the page received last, so an event goes out only when
// the page does not hold that point's document already, and then carries only what changed. It
// also keeps the store connection its users work on (store()), so the commands and the passes
// that build the document do not each open the store anew.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/shell.h"
#include "store/conversations_document.h"
#include "store/shared_connection.h"
#include "util/json.h"
#include "util/result.h"

namespace app {

class ConversationsFeed {
 public:
  // `openings` is the process's, which outlives the feed.
  explicit ConversationsFeed(local_state::Openings& openings) : store_(openings) {}

  // The connection kept for the feed's users: each lock_up_to_date() gives the store as an
  // opening of their own would. Taken before any of the methods below, never under them.
  local_state::SharedConnection& store() { return store_; }

  // Tells the page of the document of the store as it stands, unless the page holds it already
  // (the last document it received, by an event or as an answer, shows the same point of the
  // store's history or the same conversations): "conversations-changed" with the change from the
  // one it holds, or, when it holds none, "conversations-updated" with the whole text as one JSON
  // string. A document that cannot be built sends nothing.
  void send_if_new(platform::Shell& shell, local_state::Connection& db);

  // The document of the store as it stands, for the page's own request; the page holds it once it
  // is answered. Errors: local_state::DocumentCache::current's.
  util::Result<std::string> answer_request(local_state::Connection& db);

  // The newest `count` conversations of the store's document as it stands
  // (app/newest_conversations.h), for the page's first screen: cut from the document built last,
  // or, before any was built, from one of those conversations alone, which comes far sooner than
  // a first build of the whole (local_state::DocumentCache::current_or_newest). What the page
  // holds does not change: a part is not the document. Errors: current_or_newest's, the
  // conversations' list's.
  util::Result<util::Json> answer_newest(local_state::Connection& db, int64_t count);

  // For the page's request of what changed: the change from the document it holds to the one of
  // the store as it stands (an object; null when nothing changed), or the whole document's text
  // as a JSON string when it holds none. Errors: local_state::DocumentCache::current's.
  util::Result<util::Json> answer_changes(local_state::Connection& db);

 private:
  local_state::SharedConnection store_;
  std::mutex mutex_;
  local_state::DocumentCache cache_;
  // The last document the page received; nothing when it holds none that the feed knows.
  std::optional<local_state::Document> held_;
};

}  // namespace app
