/*
 * Carries out approved sends and follows in passes on a background thread. Each pass first settles
 * browser sends left open, then reads the auto-send setting and the approved batch, and hands each
 * action that is due to carry_out_action in executor mode. The RefusalBackoff is a local of the
 * thread's work, handed from pass to pass. The store lock is taken for short steps and let go
 * before an action is carried out.
 */
#include "app/approved_actions.h"

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "app/action_sending.h"
#include "app/state.h"
#include "bridge/browser_sends.h"
#include "channels/action_channels.h"
#include "store/attempts.h"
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
    // A failed read, a setting never written and any text but exactly "true" (such as "TRUE" or
    // "1") all give an empty batch, so doubt leaves auto-send off.
    if (!enabled || !*enabled || **enabled != "true") return {};
  }
  auto db = state.db.lock();
  if (!db) return {};
  auto listed =
      local_state::list_actions(**db, local_state::ActionStatus::approved, kExecutorBatch);
  if (!listed) return {};
  std::vector<Action> kept;
  for (Action& action : *listed)
    if (actions::action_kind(action.type) != actions::ActionKind::other)
      kept.push_back(std::move(action));
  return kept;
}
// Whether the pass left the action's claim undone: the outbox refused its command for now.
bool refused_for_now(AppState& state, const std::string& action_id) {
  auto db = state.db.lock();
  if (!db) return false;
  auto current = local_state::current_attempt(**db, action_id);
  // An action with no attempt, or one whose attempt cannot be read, counts as not refused, and the
  // caller then drops its wait.
  return current && *current && (*current)->state == local_state::AttemptState::released;
}
}  // namespace

bool RefusalBackoff::due(const std::string& action_id, util::time::TimePoint now) const {
  auto wait = waits_.find(action_id);
  return wait == waits_.end() || now >= wait->second.due;
}

void RefusalBackoff::refused(const std::string& action_id, util::time::TimePoint now) {
  const util::time::Duration longest = kLongestRefusalWait;
  auto [wait, first] = waits_.try_emplace(action_id, Wait{now, kFirstRefusalWait});
  // try_emplace leaves an existing entry alone, so only a repeated refusal reaches the doubling: 5
  // s, 10, 20, 40, 80, 160, then 300, where 320 would pass the limit.
  if (!first) wait->second.length = std::min(wait->second.length * 2, longest);
  wait->second.due = now + wait->second.length;
}

void RefusalBackoff::forget(const std::string& action_id) {
  waits_.erase(action_id);
}

void RefusalBackoff::keep_only(const std::vector<std::string>& action_ids) {
  std::erase_if(waits_, [&](const auto& wait) {
    return std::find(action_ids.begin(), action_ids.end(), wait.first) == action_ids.end();
  });
}

void execute_approved_actions(Application& application, RefusalBackoff& backoff) {
  auto* state = application.state<AppState>();
  auto* whatsapp = application.state<WhatsAppState>();
  if (!state || !whatsapp) return;
  if (auto db = state->db.lock()) {
    // What ended hosts could not write, then the browser sends that went unanswered too long.
    native_messaging::apply_handed_over(**db);
    if (auto checked = native_messaging::fail_unconfirmed_browser_sends(**db); !checked)
      util::log::warn(kLog, "unconfirmed browser sends not checked: {}", checked.error());
  }
  const std::vector<Action> batch = approved_batch(*state);
  std::vector<std::string> ids;
  for (const Action& action : batch) ids.push_back(action.id);
  // Runs on an empty batch too: a pass with auto-send off clears all waits, and an action missing
  // from one batch starts again from 5 s.
  backoff.keep_only(ids);
  // Read once, so waits set in this pass count from its start, not from the end of a slow send.
  const util::time::TimePoint now = util::time::now();
  for (const Action& action : batch) {
    if (!backoff.due(action.id, now)) continue;
    std::shared_ptr<void> busy;
    if (actions::action_kind(action.type) == actions::ActionKind::send)
      busy = application.mark_busy("sending action " + action.id);
    auto done = carry_out_action(*state, *whatsapp, action, CarryOutMode::executor);
    if (done) {
      backoff.forget(action.id);
      continue;
    }
    util::log::info(kLog, "approved action {}: {}", action.id, done.error());
    if (refused_for_now(*state, action.id))
      backoff.refused(action.id, now);
    else
      backoff.forget(action.id);
  }
}

void start_approved_actions(Application& application, ExecutorOptions options) {
  application.run_in_background([&application, options](std::stop_token stop) {
    // The catch stands outside the loop, so a thrown exception ends the executor until the next
    // start; uncaught, it would end the whole process.
    try {
      RefusalBackoff backoff;
      while (wait_unless_stopped(stop, options.period))
        execute_approved_actions(application, backoff);
    } catch (const std::exception& e) {
      util::log::error(kLog, "approved-actions executor stopped: {}", e.what());
    }
  });
}

}  // namespace app
