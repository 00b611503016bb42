/*
 * Turns requests that name a platform into declared connections, and carries out the commands that
 * forget a profile, remove a browser or choose a primary source. Request files are taken from
 * their folder one at a time and end in declare_and_focus, which finishes its store work before it
 * touches the window. No state is kept here: the functions take the lock of AppState for their
 * store work, and where plans are pushed, that follows the change under the same lock.
 */
#include "app/declared_sources.h"

#include <filesystem>
#include <system_error>

#include <unicode/uchar.h>

#include "bridge/browser_sends.h"
#include "bridge/extension_commands.h"
#include "bridge/host.h"
#include "bridge/host_files.h"
#include "bridge/leftover_files.h"
#include "store/connections.h"
#include "store/plans.h"
#include "store/settings.h"
#include "store/statements.h"
#include "util/files.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/text.h"

namespace app {

namespace fs = std::filesystem;
using util::fail;

namespace {
constexpr const char* kLog = "declared_sources";

// The profile's instance record goes, and everything that waits for it in the outbox: its sends
// are failed with `error`, so none waits for a browser that is gone.
void remove_profile_files(local_state::Connection& db, const std::string& profile_id,
                          std::string_view error) {
  (void)util::files::remove_file(native_messaging::instance_path(profile_id));
  native_messaging::withdraw_profile(db, profile_id, error);
}

// The outcome is dropped on purpose: a label that cannot be deleted does not fail the command that
// asked for it.
void delete_source_label(local_state::Connection& db, const std::string& profile_id) {
  (void)local_state::delete_setting(db, std::string(local_state::kSourceLabelPrefix) + profile_id);
}
}  // namespace

std::string platform_label(const std::string& platform) {
  if (platform == "x") return "X";
  if (platform == "linkedin") return "LinkedIn";
  if (platform == "whatsapp") return "WhatsApp";
  if (platform == "imessage") return "iMessage";
  if (platform == "instagram") return "Instagram";
  return util::text::capitalise_first(platform);
}

void declare_and_focus(Application& application, const std::string& platform,
                       const std::optional<std::string>& profile_id) {
  // size() counts bytes, not characters, which is the unit of the limit. The log line quotes only
  // a prefix, since a refused name can be of any length.
  if (platform.size() > native_messaging::kMaxPlatformBytes) {
    util::log::warn(kLog, "platform {} refused: a platform name holds at most {} bytes",
                    util::text::quoted_prefix(platform), native_messaging::kMaxPlatformBytes);
    return;
  }
  // Without an AppState, or when the store lock fails, the declaration is skipped and the window
  // still comes forward. Only a declaration that fails returns early and leaves the window alone.
  if (auto* state = application.state<AppState>()) {
    if (auto db = state->db.lock()) {
      auto declared = local_state::ensure_declared_for_source(**db, platform, "extension",
                                                              platform_label(platform), profile_id);
      if (!declared) {
        util::log::warn(kLog, "declare {}: {}", platform, declared.error());
        return;
      }
      native_messaging::push_plan_to_all_instances(**db);
    }
  }
  auto& shell = application.shell();
  (void)shell.show_window();
  (void)shell.unminimize_window();
  (void)shell.focus_window();
  (void)shell.emit("open-connection", util::Json(platform));
}

void process_declare_requests(Application& application) {
  for (const fs::path& file : util::files::regular_files(paths::zomet_home() / "requests",
                                                         util::files::has_json_extension)) {
    std::optional<std::string> platform;
    std::optional<std::string> profile_id;
    // Moved to a name no one else uses before it is read, so the file removed is the file read:
    // one renamed into place meanwhile waits under the request's name for the next pass.
    fs::path taken = file;
    // "a.json" becomes "a.json.taken", which no longer ends in ".json", so a later listing does
    // not take it for a request.
    taken += ".taken";
    // A file that cannot be moved keeps its name, so the next pass finds it again, and the other
    // requests still get their turn.
    if (auto moved = util::files::rename(file, taken); !moved) {
      util::log::warn(kLog, "{} cannot be taken: {}", util::files::path_text(file), moved.error());
      continue;
    }
    // Text that cannot be read or parsed leaves `platform` empty. The file is removed all the
    // same, so a malformed request is not tried again on each pass.
    if (auto text = util::files::read_text(taken, util::files::FileKind::command)) {
      if (auto request = util::parse_json(*text)) {
        if (const std::string* p = util::string_member(*request, "platform")) platform = *p;
        // An empty "profileId" and "default" both count as no profile: {"platform": "x",
        // "profileId": "default"} declares "x" with `profile_id` unset.
        if (const std::string* p = util::string_member(*request, "profileId");
            p && !p->empty() && *p != "default")
          profile_id = *p;
      }
    }
    (void)util::files::remove_file(taken);
    if (platform) declare_and_focus(application, *platform, profile_id);
  }
}

util::Status forget_extension_instance(AppState& state, const std::string& profile_id) {
  auto db = state.db.lock();
  if (!db) return fail(db.error());
  remove_profile_files(**db, profile_id, native_messaging::kForgottenError);
  // The first failing statement answers SQLite's message; the later ones do not run.
  auto forgotten =
      local_state::sql::run(**db, "DELETE FROM connection_sources WHERE chrome_profile_id = ?1", "",
                            profile_id)
          .and_then([&] {
            // Runs after the delete, to give a primary to connections left without one. If rows 4
            // (primary), 7 and 9 belong to a connection and 4 was deleted, the sum over 7 and 9 is
            // 0, so 7, the lowest rowid, becomes primary.
            return local_state::sql::run(
                **db,
                "UPDATE connection_sources SET is_primary = 1 WHERE rowid IN ("
                " SELECT min(rowid) FROM connection_sources GROUP BY connection_id"
                " HAVING sum(is_primary = 1) = 0)",
                "");
          })
          .and_then([&] {
            // Also depends on the delete: an active extension connection with no source row left
            // goes to "needs_session". Other methods and statuses keep theirs.
            return local_state::sql::run(
                **db,
                "UPDATE connections SET status = 'needs_session', updated_at = datetime('now')"
                " WHERE method = 'extension' AND status = 'active' AND NOT EXISTS"
                " (SELECT 1 FROM connection_sources cs WHERE cs.connection_id = connections.id)",
                "");
          });
  if (!forgotten) return forgotten;
  delete_source_label(**db, profile_id);
  // Only once the profile is forgotten: the documents it left wait for the store until then.
  native_messaging::remove_left_for_profile(profile_id);
  return {};
}

util::Result<util::Json> remove_browser_and_connections(AppState& state,
                                                        const std::string& profile_id) {
  local_state::BrowserRemoval removal;
  {
    auto db = state.db.lock();
    if (!db) return fail(db.error());
    // The store change comes first, so when it fails the plans, the instance record and the label
    // are all left as they were.
    auto removed = local_state::remove_browser_and_connections(**db, profile_id);
    if (!removed) return fail(removed.error());
    removal = *removed;
    // Pushed before the profile's files go, so that whatever this leaves waiting for the profile
    // is withdrawn along with its other sends.
    native_messaging::push_plan_to_all_instances(**db);
    remove_profile_files(**db, profile_id, native_messaging::kRemovedError);
    delete_source_label(**db, profile_id);
  }
  return local_state::to_json(removal);
}

util::Status set_primary_source(AppState& state, const std::string& connection_id,
                                const std::string& chrome_profile_id) {
  auto db = state.db.lock();
  if (!db) return fail(db.error());
  // A failure answers the store's error and pushes no plans, since nothing new was chosen.
  if (auto set = local_state::set_primary_source(**db, connection_id, chrome_profile_id); !set)
    return set;
  native_messaging::push_plan_to_all_instances(**db);
  return {};
}

}  // namespace app
