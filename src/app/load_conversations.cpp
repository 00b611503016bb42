#include "app/load_conversations.h"

#include "bridge/leftover_files.h"
#include "store/identity.h"
#include "store/open.h"

namespace app {

util::Result<util::OrderedJson> load_conversations(ConversationsFeed& feed) {
  auto db = local_state::init();
  if (!db) return util::fail(db.error());
  // Each of these only improves what the document shows; their outcomes do not change the answer.
  (void)native_messaging::ingest_legacy_bridge_files(*db);
  (void)local_state::repair_opaque_person_names(*db);
  (void)local_state::repair_people_names_from_messages(*db);
  return feed.answer_request(*db).map(
      [](std::string text) { return util::OrderedJson(std::move(text)); });
}

}  // namespace app
