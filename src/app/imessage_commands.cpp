#include "app/imessage_commands.h"

#include "app/with_store.h"
#include "sources/imessage_sync.h"
#include "store/connections.h"
#include "store/settings.h"

namespace app {

util::Result<std::string> connect_imessage(AppState& state) {
  auto declared = with_store(state, [](local_state::Connection& db) -> util::Status {
    if (auto set = local_state::set_setting(db, "imessage_enabled", "true"); !set) return set;
    return local_state::ensure_declared(db, "imessage", "local", "iMessage");
  });
  if (!declared) return util::fail(declared.error());
  return imessage::sync_imessage(std::nullopt, std::nullopt, std::nullopt);
}

util::Status disconnect_imessage(AppState& state) {
  return with_store(state, [](local_state::Connection& db) {
    return local_state::set_setting(db, "imessage_enabled", "false");
  });
}

}  // namespace app
