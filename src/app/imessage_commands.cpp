/*
 * Turns the Messages source on and off and runs its sync. Both the command and the first sync
 * after connecting go through sync_imessage here, so a first sync that stops short also reaches
 * the watcher. Disconnecting only writes the setting.
 */
#include "app/imessage_commands.h"

#include "app/file_watcher.h"
#include "app/with_store.h"
#include "sources/imessage_sync.h"
#include "store/connections.h"
#include "store/settings.h"

namespace app {

util::Result<std::string> sync_imessage(Application& application, std::optional<uint32_t> days,
                                        std::optional<uint32_t> limit,
                                        std::optional<uint32_t> messages_per_chat) {
  auto synced =
      imessage::sync_imessage(application.store_openings(), days, limit, messages_per_chat);
  if (!synced) return util::fail(synced.error());
  if (synced->behind) {
    // An application with no MessagesReadOn registered still answers the text; the remaining chats
    // are then not handed on.
    if (auto* read_on = application.state<MessagesReadOn>()) read_on->request();
  }
  return std::move(synced->text);
}

util::Result<std::string> connect_imessage(Application& application, AppState& state) {
  auto declared = with_store(state, [](local_state::Connection& db) -> util::Status {
    // A setting that cannot be written ends the step before the connection is declared.
    if (auto set = local_state::set_setting(db, "imessage_enabled", "true"); !set) return set;
    return local_state::ensure_declared(db, "imessage", "local", "iMessage");
  });
  if (!declared) return util::fail(declared.error());
  return sync_imessage(application, std::nullopt, std::nullopt, std::nullopt);
}

util::Status disconnect_imessage(AppState& state) {
  return with_store(state, [](local_state::Connection& db) {
    return local_state::set_setting(db, "imessage_enabled", "false");
  });
}

}  // namespace app
