#include "app/approved_actions.h"

#include <exception>
#include <string>
#include <vector>

#include "app/action_sending.h"
#include "app/state.h"
#include "bridge/browser_sends.h"
#include "channels/action_channels.h"
#include "store/settings.h"
#include "util/log.h"

namespace app {

namespace {
using local_state::Action;

constexpr const char* kLog = "actions";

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
  auto listed = local_state::list_actions(
      **db, std::string(local_state::status_name(local_state::ActionStatus::approved)),
      kExecutorBatch);
  if (!listed) return {};
  std::vector<Action> kept;
  for (Action& action : *listed)
    if (actions::action_kind(action.type) != actions::ActionKind::other)
      kept.push_back(std::move(action));
  return kept;
}
}  // namespace

void execute_approved_actions(Application& application) {
  auto* state = application.state<AppState>();
  auto* whatsapp = application.state<WhatsAppState>();
  if (!state || !whatsapp) return;
  if (auto db = state->db.lock()) {
    // What ended hosts could not write, then the browser sends that went unanswered too long.
    native_messaging::apply_handed_over(**db);
    if (auto checked = native_messaging::fail_unconfirmed_browser_sends(**db); !checked)
      util::log::warn(kLog, "unconfirmed browser sends not checked: {}", checked.error());
  }
  for (const Action& action : approved_batch(*state)) {
    std::shared_ptr<void> busy;
    if (actions::action_kind(action.type) == actions::ActionKind::send)
      busy = application.mark_busy("sending action " + action.id);
    if (auto done = carry_out_action(*state, *whatsapp, action, CarryOutMode::executor); !done)
      util::log::info(kLog, "approved action {}: {}", action.id, done.error());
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
