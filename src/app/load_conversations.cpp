#include "app/load_conversations.h"

#include "bridge/leftover_files.h"
#include "store/identity.h"

namespace app {

namespace {

// The feed's store connection, brought up to date, with leftover files imported and names
// repaired; the answer runs under its lock.
template <class Answer>
auto on_prepared_store(ConversationsFeed& feed, Answer&& answer)
    -> decltype(answer(std::declval<local_state::Connection&>())) {
  auto db = feed.store().lock_up_to_date();
  if (!db) return util::fail(db.error());
  // Each of these only improves what the document shows; their outcomes do not change the answer.
  (void)native_messaging::ingest_legacy_bridge_files(**db);
  (void)local_state::repair_opaque_person_names(**db);
  (void)local_state::repair_people_names_from_messages(**db);
  return answer(**db);
}

}  // namespace

util::Result<util::OrderedJson> load_conversations(ConversationsFeed& feed) {
  return on_prepared_store(feed, [&](local_state::Connection& db) {
    return feed.answer_request(db).map(
        [](std::string text) { return util::OrderedJson(std::move(text)); });
  });
}

util::Result<util::Json> load_conversation_changes(ConversationsFeed& feed) {
  return on_prepared_store(feed,
                           [&](local_state::Connection& db) { return feed.answer_changes(db); });
}

util::Result<util::Json> load_newest_conversations(ConversationsFeed& feed) {
  return on_prepared_store(feed, [&](local_state::Connection& db) {
    return feed.answer_newest(db, kFirstScreenConversations);
  });
}

}  // namespace app
