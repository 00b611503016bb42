#include "app/load_conversations.h"

#include "bridge/leftover_files.h"
#include "store/identity.h"
#include "store/open.h"

namespace app {

namespace {

// A store connection of the command's own, with leftover files imported and names repaired.
util::Result<local_state::Connection> prepared_store(local_state::Openings& openings) {
  auto db = local_state::init(openings);
  if (!db) return util::fail(db.error());
  // Each of these only improves what the document shows; their outcomes do not change the answer.
  (void)native_messaging::ingest_legacy_bridge_files(*db);
  (void)local_state::repair_opaque_person_names(*db);
  (void)local_state::repair_people_names_from_messages(*db);
  return db;
}

}  // namespace

util::Result<util::OrderedJson> load_conversations(local_state::Openings& openings,
                                                   ConversationsFeed& feed) {
  auto db = prepared_store(openings);
  if (!db) return util::fail(db.error());
  return feed.answer_request(*db).map(
      [](std::string text) { return util::OrderedJson(std::move(text)); });
}

util::Result<util::Json> load_conversation_changes(local_state::Openings& openings,
                                                   ConversationsFeed& feed) {
  auto db = prepared_store(openings);
  if (!db) return util::fail(db.error());
  return feed.answer_changes(*db);
}

util::Result<util::Json> load_newest_conversations(local_state::Openings& openings,
                                                   ConversationsFeed& feed) {
  auto db = prepared_store(openings);
  if (!db) return util::fail(db.error());
  return feed.answer_newest(*db, kFirstScreenConversations);
}

}  // namespace app
