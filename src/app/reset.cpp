#include "app/reset.h"

#include <filesystem>
#include <system_error>

#include "app/whatsapp.h"
#include "bridge/browser_sends.h"
#include "bridge/extension_commands.h"
#include "bridge/host_files.h"
#include "store/reset.h"
#include "util/files.h"
#include "util/log.h"
#include "util/paths.h"

namespace app {

namespace fs = std::filesystem;

namespace {

// Empties the tables and removes the bridge's state folder, while no bridge runs.
util::Result<util::Json> empty_store_and_bridge_state(AppState& state) {
  {
    auto db = state.db.lock();
    if (!db) return util::fail(db.error());
    // Nothing that waits in the outbox goes out once the actions that asked for it are gone.
    native_messaging::withdraw_everything();
    // A store that could not be emptied is reported, and nothing else is done, so the user can
    // try again rather than see a wipe that did not happen.
    if (auto emptied = local_state::empty_gathered_tables(**db); !emptied)
      return util::fail(emptied.error());
  }
  (void)util::files::remove_all(whatsapp::state_dir());
  return util::Json();
}

}  // namespace

util::Result<util::Json> reset_store(AppState& state, WhatsAppState& whatsapp) {
  if (auto emptied =
          with_whatsapp_discarded(whatsapp, [&] { return empty_store_and_bridge_state(state); });
      !emptied)
    return util::fail(emptied.error());
  fs::path home = paths::zomet_home();
  for (const fs::path& file :
       {paths::conversations_path(), home / "activity.jsonl", home / "dev-trace.jsonl"})
    (void)util::files::remove_file(file);
  int legacy_removed = util::files::remove_matching(home / "inbox", "zomet-", ".json");

  // The extension's "reset" is each profile's next command: everything that waited was withdrawn.
  for (const util::Json& instance : native_messaging::list_instances()) {
    if (const std::string* profile = util::string_member(instance, "profileId"))
      (void)native_messaging::queue_extension_command(*profile, {{"type", "reset"}});
  }
  (void)util::files::remove_all(home / "instances");

  util::log::info("reset", "reset_store: cleared SQLite tables, removed {} legacy files",
                  legacy_removed);
  return util::Json{{"legacyFilesRemoved", legacy_removed}, {"ok", true}};
}

}  // namespace app
