#include "app/approved_actions.h"

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "app/action_sending.h"
#include "app/state.h"
#include "bridge/outbox.h"
#include "channels/browser_routing.h"
#include "store/settings.h"
#include "util/log.h"

namespace app {

namespace {
using local_state::Action;
using local_state::Connection;

constexpr const char* kLog = "actions";

// Claims an approved action for this pass; false when another writer changed it first.
bool claim(Connection& db, const Action& action) {
  return claim_action(db, action).has_value();
}

// Queues a browser command for a claimed action: it stays "executing" when written, goes back
// to "approved" when the outbox cannot be written (so a later pass tries again).
void queue_claimed(Connection& db, const Action& action, const util::Result<std::string>& profile,
                   const util::Json& command) {
  if (!profile) return finish_action(db, action.id, "failed", std::nullopt, profile.error());
  if (!native_messaging::queue_extension_command(*profile, command))
    (void)local_state::release_action(db, action);
}

void run_follow(AppState& state, const Action& action) {
  const auto& username = action.target_ref ? action.target_ref : action.payload;
  if (!action.source_platform || !username) return;
  auto db = state.db.lock();
  if (!db || !claim(**db, action)) return;
  if (*action.source_platform != "instagram")
    return finish_action(**db, action.id, "failed", std::nullopt,
                         std::string("follow is only supported for instagram"));
  auto profile = actions::extension_profile_for_action(**db, "instagram", action.from_connection_id,
                                                       std::nullopt);
  queue_claimed(**db, action, profile,
                profile ? follow_user_command(action.id, *username) : util::Json());
}

void run_send(AppState& state, WhatsAppState& whatsapp, const Action& action) {
  if (!action.source_platform || !action.target_ref || !action.payload) return;
  const std::string& platform = *action.source_platform;
  std::optional<DirectSend> send;
  {
    auto db = state.db.lock();
    if (!db) return;
    // The guard reads the sends before this one is claimed, since a claimed send counts.
    auto allowed = local_state::can_send(**db, platform, *action.target_ref, *action.payload);
    if (!claim(**db, action)) return;
    if (!allowed) return finish_action(**db, action.id, "failed", std::nullopt, allowed.error());
    auto channel = direct_channel(platform);
    if (!channel) {
      auto profile = actions::extension_profile_for_action(
          **db, platform, action.from_connection_id, action.target_ref);
      auto hint =
          profile ? actions::workspace_hint_for(**db, platform, *action.target_ref) : std::nullopt;
      return queue_claimed(
          **db, action, profile,
          send_message_command(action.id, platform, *action.target_ref, *action.payload, hint));
    }
    send = DirectSend{*channel, std::nullopt, *action.target_ref, *action.payload,
                      action.source_message_id};
    if (*channel == DirectChannel::gmail) {
      auto resolved = actions::resolve_gmail_send(**db, action);
      if (!resolved)
        return finish_action(**db, action.id, "failed", std::nullopt, resolved.error());
      send->gmail = std::move(*resolved);
    }
  }
  auto sent = run_direct_send(whatsapp, *send);
  // A sent message whose status cannot be written stays "executing", so it is never repeated.
  auto db = state.db.lock();
  if (!db) return;
  if (!sent) return finish_action(**db, action.id, "failed", std::nullopt, sent.error());
  finish_action(**db, action.id, "done", *sent, std::nullopt);
}

// The setting and the batch, each read under its own lock hold; nothing when auto-send is off.
std::vector<Action> approved_batch(AppState& state) {
  {
    auto db = state.db.lock();
    if (!db) return {};
    auto enabled = local_state::get_setting(**db, "agent_autosend_enabled");
    if (!enabled || !*enabled || **enabled != "true") return {};
  }
  auto db = state.db.lock();
  if (!db) return {};
  auto listed = local_state::list_actions(**db, std::string("approved"), kExecutorBatch);
  if (!listed) return {};
  std::vector<Action> kept;
  for (Action& action : *listed)
    if (action_kind(action.type) != ActionKind::other) kept.push_back(std::move(action));
  return kept;
}
}  // namespace

void execute_approved_actions(Application& application) {
  auto* state = application.state<AppState>();
  auto* whatsapp = application.state<WhatsAppState>();
  if (!state || !whatsapp) return;
  if (auto db = state->db.lock()) {
    if (auto checked = fail_unconfirmed_browser_sends(**db); !checked)
      util::log::warn(kLog, "unconfirmed browser sends not checked: {}", checked.error());
  }
  for (const Action& action : approved_batch(*state)) {
    if (action_kind(action.type) == ActionKind::follow)
      run_follow(*state, action);
    else {
      auto busy = application.mark_busy("sending action " + action.id);
      run_send(*state, *whatsapp, action);
    }
  }
}

void start_approved_actions(Application& application, ExecutorOptions options) {
  application.run_in_background([&application, options](std::stop_token stop) {
    try {
      while (wait_unless_stopped(stop, options.period)) execute_approved_actions(application);
    } catch (const std::exception& e) {
      util::log::error(kLog, "approved-actions executor stopped: {}", e.what());
    }
  });
}

}  // namespace app
