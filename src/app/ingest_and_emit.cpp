#include "app/ingest_and_emit.h"

#include <optional>

#include "app/conversations_feed.h"
#include "bridge/extension_commands.h"
#include "bridge/leftover_files.h"

namespace app {

void ingest_and_emit(Application& application) {
  // An application set up without a feed has a page that holds no known document.
  std::optional<ConversationsFeed> unregistered;
  ConversationsFeed* feed = application.state<ConversationsFeed>();
  if (!feed) feed = &unregistered.emplace(application.store_openings());
  auto db = feed->store().lock_up_to_date();
  if (!db) return;
  (void)native_messaging::ingest_legacy_bridge_files(**db);
  feed->send_if_new(application.shell(), **db);
  native_messaging::push_plan_to_all_instances(**db);
}

}  // namespace app
