#include "app/ingest_and_emit.h"

#include "app/conversations_feed.h"
#include "bridge/extension_commands.h"
#include "bridge/leftover_files.h"
#include "store/open.h"

namespace app {

void ingest_and_emit(Application& application) {
  auto db = local_state::init(application.store_openings());
  if (!db) return;
  (void)native_messaging::ingest_legacy_bridge_files(*db);
  // An application set up without a feed has a page that holds no known document.
  ConversationsFeed unregistered;
  ConversationsFeed* feed = application.state<ConversationsFeed>();
  (feed ? *feed : unregistered).send_if_new(application.shell(), *db);
  native_messaging::push_plan_to_all_instances(*db);
}

}  // namespace app
