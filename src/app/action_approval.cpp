#include "app/action_approval.h"

#include <algorithm>
#include <variant>

#include "app/action_sending.h"
#include "bridge/action_commands.h"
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
};

// A claimed browser-bound action: "failed" with the routing error when no profile carries it;
// otherwise its command is queued ("executing" stays) or, when the outbox cannot be written, the
// claim is let go and the error answered.
Result<Action> hand_to_browser(Connection& db, const Action& found,
                               const util::Result<std::string>& profile,
                               const util::Json& command) {
  if (!profile) {
    finish_action(db, found.id, "failed", std::nullopt, profile.error());
    return local_state::get_action(db, found.id);
  }
  if (auto queued = native_messaging::queue_extension_command(*profile, command); !queued) {
    (void)local_state::release_action(db, found);
    return fail(queued.error());
  }
  return local_state::get_action(db, found.id);
}

Result<Action> approve_follow(Connection& db, const Action& action) {
  const auto& username = action.target_ref ? action.target_ref : action.payload;
  if (!action.source_platform || !username) return fail("Action missing platform/target to follow");
  if (*action.source_platform != "instagram") return fail("follow is only supported for instagram");
  if (auto claimed = claim_action(db, action); !claimed) return fail(claimed.error());
  auto profile = actions::extension_profile_for_action(db, "instagram", action.from_connection_id,
                                                       std::nullopt);
  return hand_to_browser(db, action, profile,
                         profile ? follow_user_command(action.id, *username) : util::Json());
}

Result<Action> approve_browser_send(Connection& db, const Action& action) {
  const std::string& platform = *action.source_platform;
  if (auto claimed = claim_action(db, action); !claimed) return fail(claimed.error());
  auto profile = actions::extension_profile_for_action(db, platform, action.from_connection_id,
                                                       action.target_ref);
  auto hint =
      profile ? actions::workspace_hint_for(db, platform, *action.target_ref) : std::nullopt;
  return hand_to_browser(
      db, action, profile,
      send_message_command(action.id, platform, *action.target_ref, *action.payload, hint));
}

// A rejection is the truth only for an action that no channel has: one not handed over yet, or a
// browser command taken back from the outbox before any host claimed it.
Result<Action> reject(Connection& db, const std::string& id) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto found = local_state::get_action(db, id);
    if (!found) return fail(found.error());
    const std::string& status = found->status;
    if (status == "rejected") return found;
    if (status == "done" && action_kind(found->type) != ActionKind::other)
      return fail(already_sent_error(id));
    std::optional<util::Result<local_state::StatusChange>> changed;
    if (status == "proposed" || status == "approved") {
      changed = local_state::change_action_status(db, id, {"proposed", "approved"}, "rejected");
    } else if (status == "executing") {
      if (is_direct_send(*found) || !native_messaging::withdraw_action_command(id))
        return fail(already_sending_error(id));
      changed = local_state::change_action_status(db, id, {"executing"}, "rejected");
    } else {
      return fail("Action " + id + " is " + status +
                  "; only a proposed or approved action can be rejected");
    }
    if (!*changed) return fail(changed->error());
    if ((*changed)->moved) return std::move((*changed)->action);
    // Another writer changed it first: answer by what it is now.
  }
  return fail(already_sending_error(id));
}

// Everything up to the channel call, under the lock: the answer, or a claimed direct send.
std::variant<Result<Action>, ClaimedSend> prepare(Connection& db, const std::string& id,
                                                  bool approve) {
  if (!approve) return reject(db, id);
  auto listed = local_state::list_actions(db, std::nullopt, kApprovalLookup);
  if (!listed) return Result<Action>(fail(listed.error()));
  auto found =
      std::find_if(listed->begin(), listed->end(), [&](const Action& a) { return a.id == id; });
  if (found == listed->end()) return Result<Action>(fail("No action " + id));
  const Action& action = *found;
  // A send or follow that is done, or under way in any channel, is never carried out twice:
  // approving it again (a card still on screen) would repeat it.
  if (action_kind(action.type) != ActionKind::other) {
    if (action.status == "done") return Result<Action>(fail(already_sent_error(id)));
    if (action.status == "executing") return Result<Action>(fail(already_sending_error(id)));
  }
  switch (action_kind(action.type)) {
    case ActionKind::other: {
      auto approved = local_state::change_action_status(db, id, {action.status}, "approved");
      if (!approved) return Result<Action>(fail(approved.error()));
      return Result<Action>(std::move(approved->action));
    }
    case ActionKind::follow:
      return approve_follow(db, action);
    case ActionKind::send:
      break;
  }
  if (!action.source_platform || !action.target_ref || !action.payload)
    return Result<Action>(fail("Action missing platform/target/payload to send"));
  if (auto allowed =
          local_state::can_send(db, *action.source_platform, *action.target_ref, *action.payload);
      !allowed)
    return Result<Action>(fail(allowed.error()));
  auto channel = direct_channel(*action.source_platform);
  if (!channel) return approve_browser_send(db, action);
  DirectSend send{*channel, std::nullopt, *action.target_ref, *action.payload,
                  action.source_message_id};
  if (*channel == DirectChannel::gmail) {
    auto resolved = actions::resolve_gmail_send(db, action);
    if (!resolved) return Result<Action>(fail(resolved.error()));
    send.gmail = std::move(*resolved);
  }
  if (auto claimed = claim_action(db, action); !claimed)
    return Result<Action>(fail(claimed.error()));
  return ClaimedSend{action, std::move(send)};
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
  // A lost lock or a failed write leaves the claimed action "executing", so it is never sent
  // again without the user being told the outcome is unknown (the next start marks it "failed").
  if (!db) return fail(db.error());
  if (!sent) {
    (void)local_state::release_action(**db, claimed.found);
    return fail(sent.error());
  }
  auto done = local_state::change_action_status(**db, id, {"executing"}, "done", *sent);
  if (!done) return fail(done.error());
  return std::move(done->action);
}

}  // namespace app
