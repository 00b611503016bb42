#include "app/action_approval.h"

#include <algorithm>
#include <variant>

#include "app/action_sending.h"
#include "bridge/outbox.h"
#include "channels/browser_routing.h"

namespace app {

namespace {
using local_state::Action;
using local_state::Connection;
using util::fail;
using util::Result;

// A direct send claimed under the lock, to run once the lock is let go.
struct ClaimedSend {
  Action found;
  DirectSend send;
  SendClaim claim;
};

Result<Action> approve_follow(Connection& db, const Action& action) {
  const auto& username = action.target_ref ? action.target_ref : action.payload;
  if (!action.source_platform || !username) return fail("Action missing platform/target to follow");
  if (*action.source_platform != "instagram") return fail("follow is only supported for instagram");
  auto profile =
      actions::extension_profile_for_action(db, "instagram", action.from_connection_id, std::nullopt);
  if (!profile) return local_state::update_action_status(db, action.id, "failed", std::nullopt, profile.error());
  auto queued = native_messaging::queue_extension_command(*profile, follow_user_command(action.id, *username));
  if (!queued) return fail(queued.error());
  return local_state::update_action_status(db, action.id, "executing", std::nullopt, std::nullopt);
}

Result<Action> approve_browser_send(Connection& db, const Action& action) {
  const std::string& platform = *action.source_platform;
  auto profile =
      actions::extension_profile_for_action(db, platform, action.from_connection_id, action.target_ref);
  if (!profile) return local_state::update_action_status(db, action.id, "failed", std::nullopt, profile.error());
  auto hint = actions::workspace_hint_for(db, platform, *action.target_ref);
  auto queued = native_messaging::queue_extension_command(
      *profile, send_message_command(action.id, platform, *action.target_ref, *action.payload, hint));
  if (!queued) return fail(queued.error());
  return local_state::update_action_status(db, action.id, "executing", std::nullopt, std::nullopt);
}

// Everything up to the channel call, under the lock: the answer, or a claimed direct send.
std::variant<Result<Action>, ClaimedSend> prepare(Connection& db, const std::string& id, bool approve) {
  if (!approve) {
    // A rejection answered while the message goes out would be untrue once it is sent; the
    // send's own outcome is written instead.
    if (SendClaim::held(id)) return Result<Action>(fail(already_sending_error(id)));
    return local_state::update_action_status(db, id, "rejected", std::nullopt, std::nullopt);
  }
  auto listed = local_state::list_actions(db, std::nullopt, kApprovalLookup);
  if (!listed) return Result<Action>(fail(listed.error()));
  auto found = std::find_if(listed->begin(), listed->end(), [&](const Action& a) { return a.id == id; });
  if (found == listed->end()) return Result<Action>(fail("No action " + id));
  const Action& action = *found;
  // A send or follow that is done, or under way in the browser extension, is never carried out
  // twice: approving it again (a card still on screen) would repeat it. A direct send under way
  // is refused below while this process's claim on it is held; one that an ended run left
  // "executing" was marked "failed" at start and may be approved again.
  if (action_kind(action.type) != ActionKind::other) {
    if (action.status == "done") return Result<Action>(fail("Action " + id + " was already sent"));
    if (action.status == "executing" && !is_direct_send(action))
      return Result<Action>(fail(already_sending_error(id)));
  }
  switch (action_kind(action.type)) {
    case ActionKind::other:
      return local_state::update_action_status(db, id, "approved", std::nullopt, std::nullopt);
    case ActionKind::follow:
      return approve_follow(db, action);
    case ActionKind::send:
      break;
  }
  if (!action.source_platform || !action.target_ref || !action.payload)
    return Result<Action>(fail("Action missing platform/target/payload to send"));
  if (auto allowed = local_state::can_send(db, *action.source_platform, *action.target_ref, *action.payload);
      !allowed)
    return Result<Action>(fail(allowed.error()));
  auto claim = SendClaim::take(id);
  if (!claim) return Result<Action>(fail(already_sending_error(id)));
  auto channel = direct_channel(*action.source_platform);
  if (!channel) return approve_browser_send(db, action);
  DirectSend send{*channel, std::nullopt, *action.target_ref, *action.payload, action.source_message_id};
  if (*channel == DirectChannel::gmail) {
    auto resolved = actions::resolve_gmail_send(db, action);
    if (!resolved) return Result<Action>(fail(resolved.error()));
    send.gmail = std::move(*resolved);
  }
  auto claimed = local_state::claim_action(db, id, action.status);
  if (!claimed) return Result<Action>(fail(claimed.error()));
  if (!*claimed) return Result<Action>(fail(already_sending_error(id)));
  return ClaimedSend{action, std::move(send), std::move(*claim)};
}
}  // namespace

Result<Action> approve_action(AppState& state, WhatsAppState& whatsapp, const std::string& id,
                              bool approve) {
  auto prepared = [&]() -> std::variant<Result<Action>, ClaimedSend> {
    auto db = state.db.lock();
    if (!db) return Result<Action>(fail(db.error()));
    return prepare(**db, id, approve);
  }();
  if (auto* answer = std::get_if<Result<Action>>(&prepared)) return std::move(*answer);
  auto& claimed = std::get<ClaimedSend>(prepared);
  auto sent = run_direct_send(whatsapp, claimed.send);
  auto db = state.db.lock();
  // A lost lock or a failed write leaves the claimed action "executing", and still claimed, so
  // this run never sends it again.
  if (!db) {
    claimed.claim.keep_for_this_run();
    return fail(db.error());
  }
  if (!sent) {
    (void)local_state::release_action(**db, claimed.found);
    return fail(sent.error());
  }
  auto done = local_state::update_action_status(**db, id, "done", *sent, std::nullopt);
  if (!done) claimed.claim.keep_for_this_run();
  return done;
}

}  // namespace app
