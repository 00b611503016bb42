#include "app/action_approval.h"

#include <algorithm>

#include "app/action_sending.h"
#include "bridge/browser_sends.h"
#include "channels/action_channels.h"
#include "store/attempts.h"

namespace app {

namespace {
using actions::ActionKind;
using local_state::Action;
using local_state::ActionStatus;
using local_state::AttemptChange;
using local_state::Connection;
using util::fail;
using util::Result;

// Takes back a browser command that no host has yet; answers the rejection when it could.
std::optional<Result<local_state::StatusChange>> withdraw_and_reject(Connection& db,
                                                                     const Action& found) {
  auto current = local_state::current_attempt(db, found.id);
  if (!current) return Result<local_state::StatusChange>(fail(current.error()));
  if (!*current || !local_state::rule_of(AttemptChange::withdraw).from_includes((*current)->state))
    return std::nullopt;
  if (!native_messaging::withdraw_action_command(found.id)) return std::nullopt;
  auto withdrawn = local_state::change_attempt(db, (*current)->id, AttemptChange::withdraw,
                                               {ActionStatus::rejected});
  if (!withdrawn) return Result<local_state::StatusChange>(fail(withdrawn.error()));
  return local_state::StatusChange{withdrawn->action_moved, std::move(withdrawn->action)};
}

// A rejection is the truth only for an action that no channel has: one not handed over yet, or a
// browser command taken back from the outbox before any host claimed it.
Result<Action> reject(Connection& db, const std::string& id) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto found = local_state::get_action(db, id);
    if (!found) return fail(found.error());
    const ActionStatus status = found->status;
    if (status == ActionStatus::rejected) return found;
    if (status == ActionStatus::done && actions::action_kind(found->type) != ActionKind::other)
      return fail(already_sent_error(id));
    std::optional<Result<local_state::StatusChange>> changed;
    if (status == ActionStatus::proposed || status == ActionStatus::approved) {
      changed = local_state::change_action_status(
          db, id, {ActionStatus::proposed, ActionStatus::approved}, ActionStatus::rejected);
    } else if (status == ActionStatus::executing) {
      if (!actions::is_direct_send(*found)) changed = withdraw_and_reject(db, *found);
      if (!changed) return fail(already_sending_error(id));
    } else {
      return fail("Action " + id + " is " + std::string(local_state::status_name(status)) +
                  "; only a proposed or approved action can be rejected");
    }
    if (!*changed) return fail(changed->error());
    if ((*changed)->moved) return std::move((*changed)->action);
    // Another writer changed it first: answer by what it is now.
  }
  return fail(already_sending_error(id));
}

// The action to approve, found among the newest, or the answer.
Result<Action> look_up(Connection& db, const std::string& id) {
  auto listed = local_state::list_actions(db, std::nullopt, kApprovalLookup);
  if (!listed) return fail(listed.error());
  auto found =
      std::find_if(listed->begin(), listed->end(), [&](const Action& a) { return a.id == id; });
  if (found == listed->end()) return fail("No action " + id);
  return std::move(*found);
}
}  // namespace

Result<Action> approve_action(AppState& state, WhatsAppState& whatsapp, const std::string& id,
                              bool approve) {
  Action found;
  {
    auto db = state.db.lock();
    if (!db) return fail(db.error());
    if (!approve) return reject(**db, id);
    auto action = look_up(**db, id);
    if (!action) return fail(action.error());
    found = std::move(*action);
    if (actions::action_kind(found.type) == ActionKind::other) {
      auto approved =
          local_state::change_action_status(**db, id, {found.status}, ActionStatus::approved);
      if (!approved) return fail(approved.error());
      return std::move(approved->action);
    }
    // A send or follow that is done, or under way in any channel, is never carried out twice:
    // approving it again (a card still on screen) would repeat it.
    if (found.status == ActionStatus::done) return fail(already_sent_error(id));
    if (found.status == ActionStatus::executing) return fail(already_sending_error(id));
  }
  return carry_out_action(state, whatsapp, found, CarryOutMode::approval);
}

}  // namespace app
