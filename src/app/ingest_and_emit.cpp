#include "app/ingest_and_emit.h"

#include "bridge/leftover_files.h"
#include "bridge/extension_commands.h"
#include "store/conversations_document.h"
#include "store/open.h"

namespace app {

void ingest_and_emit(Application& application) {
  auto db = local_state::init();
  if (!db) return;
  (void)native_messaging::ingest_legacy_bridge_files(*db);
  // The payload is the document's text as one JSON string; the interface parses it.
  if (auto document = local_state::db_zomet_data_json(*db))
    (void)application.shell().emit("conversations-updated", util::Json(*document));
  native_messaging::push_plan_to_all_instances(*db);
}

}  // namespace app
