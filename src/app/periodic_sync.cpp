/*
 * Runs synchronisation passes one after another on a background thread. A pass queues requests for
 * the online browser profiles, then refreshes Messages if enabled, then the email inboxes; the
 * steps share one thread, so a slow one delays those after it. The browser step and the interval
 * use the shared AppState connection under its lock, while the Messages and email steps work
 * through connections opened for them.
 */
#include "app/periodic_sync.h"

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ingest_and_emit.h"
#include "app/local_sources.h"
#include "app/state.h"
#include "app/thread_loop.h"
#include "bridge/extension_commands.h"
#include "bridge/host_files.h"
#include "channels/email_sync.h"
#include "sources/imessage_sync.h"
#include "store/connections.h"
#include "store/open.h"
#include "store/settings.h"
#include "util/log.h"

namespace app {

namespace {
constexpr const char* kLog = "sync";
constexpr uint64_t kDefaultMinutes = 60;

// The platforms of the profile's active extension connections, in query order. Error: the
// statement cannot be prepared. A failing query gives none, and a row that is not text is left
// out.
util::Result<std::vector<std::string>> extension_platforms(local_state::Connection& db,
                                                           const std::string& profile_id) {
  std::vector<std::string> platforms;
  // DISTINCT lists a platform once even when the profile has two active connections on it.
  auto statement = db.prepare(
      "SELECT DISTINCT c.platform FROM connections c "
      "JOIN connection_sources s ON s.connection_id = c.id "
      "WHERE s.chrome_profile_id = ?1 AND c.method = 'extension' AND c.status = 'active'");
  if (!statement) return util::fail(statement.error());
  if (!statement->bind(profile_id)) return platforms;
  while (true) {
    auto more = statement->step();
    // Platforms gathered before the failure are dropped too, so no request goes out with a partial
    // list.
    if (!more) return std::vector<std::string>();
    if (!*more) return platforms;
    if (auto platform = statement->text(0)) platforms.push_back(std::move(*platform));
  }
}

void request_browser_syncs(AppState& state) {
  for (const util::Json& instance : native_messaging::list_instances()) {
    auto online = instance.find("online");
    auto profile = instance.find("profileId");
    // The type is tested before get, which throws on a mismatch; an exception here would abandon
    // the whole pass.
    if (online == instance.end() || !online->is_boolean() || !online->get<bool>()) continue;
    if (profile == instance.end() || !profile->is_string()) continue;
    const std::string profile_id = profile->get<std::string>();
    std::vector<std::string> platforms;
    {
      // The lock is released at the end of this block, so queueing the request does not keep
      // others from the shared connection. A failure skips this profile only.
      auto db = state.db.lock();
      if (!db) continue;
      auto found = extension_platforms(**db, profile_id);
      if (!found) continue;
      platforms = std::move(*found);
    }
    if (platforms.empty()) continue;
    util::Json request = {{"platforms", platforms}, {"type", "sync_request"}};
    (void)native_messaging::queue_extension_command(profile_id, request);
  }
}

// The Gmail step: only when its setting is exactly "true", ending with the store re-read.
void sync_email_inboxes(Application& application) {
  {
    auto db = local_state::init(application.store_openings());
    if (!db) return;
    auto enabled = local_state::get_setting(*db, "email_enabled");
    if (!enabled || !*enabled || **enabled != "true") return;
  }
  // Stays empty when the store or the address list cannot be read; the loop then does nothing, but
  // the re-read at the end still runs.
  std::vector<std::string> addresses;
  if (auto db = local_state::init(application.store_openings())) {
    if (auto active = local_state::active_email_addresses(*db)) addresses = std::move(*active);
  }
  for (const std::string& address : addresses) {
    auto synced = email::sync_inbox(application.store_openings(), address);
    if (synced) continue;
    // A store that cannot be opened or read for one inbox is tried again at the next pass.
    using Step = email::InboxFailure::Step;
    if (synced.error().step == Step::fetch)
      util::log::warn(kLog, "email refresh failed for {}: {}", address, synced.error().error);
    else if (synced.error().step == Step::ingest)
      util::log::warn(kLog, "email ingest failed for {}: {}", address, synced.error().error);
  }
  // Runs once after the last inbox, even if some failed, so what the others stored is still taken
  // up.
  ingest_and_emit(application);
}
}  // namespace

uint64_t sync_interval_minutes(Application& application) {
  auto* state = application.state<AppState>();
  if (!state) return kDefaultMinutes;
  // Stays empty when the setting is absent or unreadable, which leaves the choice to
  // sync_interval_minutes_from; kDefaultMinutes covers only a missing AppState or a failed lock.
  std::optional<std::string> text;
  {
    auto db = state->db.lock();
    if (!db) return kDefaultMinutes;
    auto value = local_state::get_setting(**db, "sync_interval_minutes");
    if (value) text = *value;
  }
  return local_state::sync_interval_minutes_from(text);
}

std::chrono::milliseconds interval_wait(uint64_t minutes, std::chrono::milliseconds minute) {
  return units_of_wait(minutes, minute);
}

void periodic_sync(Application& application) {
  auto* state = application.state<AppState>();
  if (!state) return;
  request_browser_syncs(*state);
  if (imessage_enabled(application.store_openings())) {
    (void)imessage::refresh_imessage_to_db(application.store_openings());
    // Follows the refresh whatever its result, which is ignored.
    ingest_and_emit(application);
  }
  sync_email_inboxes(application);
}

void start_periodic_sync(Application& application, SyncOptions options) {
  application.run_in_background([&application, options](std::stop_token stop) {
    // The try surrounds the whole loop, so a standard exception from one pass ends the later ones
    // as well, but does not escape the thread.
    try {
      repeat_until_stopped(stop, options.first_wait, [&] {
        periodic_sync(application);
        // Read after the pass, so a changed setting counts from the next wait. The wait starts
        // when the pass ends: with 60 minutes and a pass of 5, passes begin 65 minutes apart.
        const auto wait = interval_wait(sync_interval_minutes(application), options.minute);
        if (options.on_interval) options.on_interval(wait);
        return wait;
      });
    } catch (const std::exception& e) {
      util::log::error(kLog, "periodic synchronisation stopped: {}", e.what());
    }
  });
}

}  // namespace app
