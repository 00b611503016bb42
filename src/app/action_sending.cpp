#include "app/action_sending.h"

#include <variant>

#include "app/whatsapp.h"
#include "bridge/browser_sends.h"
#include "bridge/outbox.h"
#include "channels/browser_routing.h"
#include "platform/stop_point.h"
#include "sources/imessage_send.h"
#include "store/attempts.h"

namespace app {

namespace {

using actions::ActionKind;
using actions::DirectChannel;
using local_state::Action;
using local_state::ActionStatus;
using local_state::Attempt;
using local_state::AttemptChange;
using local_state::Connection;
using util::fail;
using util::Result;

// A send through Gmail, WhatsApp or Messages, prepared under the store lock and run without it.
struct DirectSend {
  DirectChannel channel;
  std::optional<actions::GmailSend> gmail;  // resolved for Gmail
  std::string conversation_id;              // target_ref
  std::string text;                         // payload
  std::optional<std::string> reply_to;      // source_message_id, for WhatsApp
};

// A direct send claimed under the lock, to run once the lock is let go.
struct ClaimedSend {
  Attempt attempt;
  DirectSend send;
};

// Runs the channel (without any lock; it may take up to the channel's time limit) and answers the
// result to write: the sent message's id when the channel reports one.
Result<std::optional<std::string>> run_direct_send(WhatsAppState& whatsapp,
                                                   const DirectSend& send) {
  switch (send.channel) {
    case DirectChannel::gmail:
      return actions::gmail_execute_send(*send.gmail, send.text);
    case DirectChannel::whatsapp:
      return send_whatsapp_message(whatsapp, send.conversation_id, send.text, send.reply_to);
    case DirectChannel::imessage:
      break;
  }
  if (auto sent = imessage_send::send_imessage(send.conversation_id, send.text); !sent)
    return fail(sent.error());
  return std::optional<std::string>();
}

std::string_view channel_of(const Action& action) {
  if (action.source_platform && actions::action_kind(action.type) == ActionKind::send)
    if (auto channel = actions::direct_channel(*action.source_platform))
      return actions::channel_name(*channel);
  return local_state::kBrowserChannel;
}

// Changes the claimed attempt and its action by `change`; what another writer changed first is
// left as it is (logged by the store). Answers the action as it stands.
Result<Action> settle(Connection& db, const Attempt& attempt, AttemptChange change,
                      const local_state::ChangeDetails& details = {}) {
  auto changed = local_state::change_attempt(db, attempt.id, change, details);
  if (!changed) return fail(changed.error());
  return std::move(changed->action);
}

Result<Action> fail_attempt(Connection& db, const Attempt& attempt, const std::string& error) {
  return settle(db, attempt, AttemptChange::fail, {.error = error});
}

// Undoes a claim that handed nothing on: the action goes back to the status it was claimed from.
void release(Connection& db, const Attempt& attempt, const Action& found) {
  (void)settle(db, attempt, AttemptChange::release, {.action_to = found.status});
}

Result<Attempt> claim(Connection& db, const Action& found) {
  auto claimed = local_state::claim_with_attempt(db, found, channel_of(found));
  if (!claimed) return fail(claimed.error());
  if (!*claimed) return fail(already_sending_error(found.id));
  return std::move(**claimed);
}

// A refusal before anything was claimed: answered by the approval (the status stays); written
// "failed" by the executor.
Result<Action> refuse(Connection& db, const Action& found, CarryOutMode mode,
                      const std::string& text) {
  if (mode == CarryOutMode::executor) {
    auto attempt = claim(db, found);
    if (attempt) (void)fail_attempt(db, *attempt, text);
  }
  return fail(text);
}

// A browser-bound action: "failed" with the routing error when no profile carries it; otherwise
// claimed and its command queued ("executing" stays), or, when the outbox cannot take it, the
// claim undone and the error answered.
// The browser command for a message: actionId, conversationId, platform, text, type
// "send_message", workspaceHint (null when none).
util::Json send_message_command(const std::string& action_id, const std::string& platform,
                                const std::string& conversation_id, const std::string& text,
                                const std::optional<std::string>& workspace_hint) {
  return {{"actionId", action_id},
          {"conversationId", conversation_id},
          {"platform", platform},
          {"text", text},
          {"type", "send_message"},
          {"workspaceHint", workspace_hint ? util::Json(*workspace_hint) : util::Json(nullptr)}};
}

// The browser command for a follow on Instagram: actionId, platform, type "follow_user", username.
util::Json follow_user_command(const std::string& action_id, const std::string& username) {
  return {{"actionId", action_id},
          {"platform", "instagram"},
          {"type", "follow_user"},
          {"username", username}};
}

Result<Action> hand_to_browser(Connection& db, const Action& found, CarryOutMode mode,
                               const Result<std::string>& profile, const util::Json& command) {
  if (profile) {
    if (auto fits = native_messaging::fits_browser_as_attempt(command); !fits)
      return refuse(db, found, mode, fits.error());
  }
  auto attempt = claim(db, found);
  if (!attempt) return fail(attempt.error());
  platform::stop_point("claim");
  if (!profile) return fail_attempt(db, *attempt, profile.error());
  if (auto queued = native_messaging::queue_browser_attempt(db, *attempt, *profile, command);
      !queued) {
    // The executor fails an action the outbox refuses for good, once; one it refuses for now
    // waits for a later pass, which claims the same attempt again.
    const auto& refusal = queued.error();
    if (mode == CarryOutMode::executor && refusal.kind == native_messaging::outbox::Refusal::lasts)
      (void)fail_attempt(db, *attempt, refusal.text);
    else
      release(db, *attempt, found);
    return fail(refusal.text);
  }
  return local_state::get_action(db, found.id);
}

// Everything up to the channel call, under the lock: the answer, or a claimed direct send.
std::variant<Result<Action>, ClaimedSend> prepare(Connection& db, const Action& found,
                                                  CarryOutMode mode) {
  const auto& platform = found.source_platform;
  if (actions::action_kind(found.type) == ActionKind::follow) {
    const auto& username = found.target_ref ? found.target_ref : found.payload;
    if (!platform || !username)
      return Result<Action>(fail("Action missing platform/target to follow"));
    if (*platform != "instagram")
      return refuse(db, found, mode, "follow is only supported for instagram");
    auto profile = actions::extension_profile_for_action(db, "instagram", found.from_connection_id,
                                                         std::nullopt);
    return hand_to_browser(db, found, mode, profile,
                           profile ? follow_user_command(found.id, *username) : util::Json());
  }
  if (!platform || !found.target_ref || !found.payload)
    return Result<Action>(fail("Action missing platform/target/payload to send"));
  // The guard reads the sends before this one is claimed, since a claimed send counts.
  if (auto allowed = local_state::can_send(db, *platform, *found.target_ref, *found.payload);
      !allowed)
    return refuse(db, found, mode, allowed.error());
  auto channel = actions::direct_channel(*platform);
  if (!channel) {
    auto profile = actions::extension_profile_for_action(db, *platform, found.from_connection_id,
                                                         found.target_ref);
    auto hint =
        profile ? actions::workspace_hint_for(db, *platform, *found.target_ref) : std::nullopt;
    return hand_to_browser(
        db, found, mode, profile,
        send_message_command(found.id, *platform, *found.target_ref, *found.payload, hint));
  }
  DirectSend send{*channel, std::nullopt, *found.target_ref, *found.payload,
                  found.source_message_id};
  if (*channel == DirectChannel::gmail) {
    auto resolved = actions::resolve_gmail_send(db, found);
    if (!resolved) return refuse(db, found, mode, resolved.error());
    send.gmail = std::move(*resolved);
  }
  auto attempt = claim(db, found);
  if (!attempt) return Result<Action>(fail(attempt.error()));
  return ClaimedSend{std::move(*attempt), std::move(send)};
}

}  // namespace

Result<Action> carry_out_action(AppState& state, WhatsAppState& whatsapp, const Action& found,
                                CarryOutMode mode) {
  auto prepared = [&]() -> std::variant<Result<Action>, ClaimedSend> {
    auto db = state.db.lock();
    if (!db) return Result<Action>(fail(db.error()));
    return prepare(**db, found, mode);
  }();
  if (auto* answer = std::get_if<Result<Action>>(&prepared)) return std::move(*answer);
  auto& claimed = std::get<ClaimedSend>(prepared);
  auto sent = run_direct_send(whatsapp, claimed.send);
  auto db = state.db.lock();
  // A lost lock leaves the claimed action "executing", so it is never sent again without the
  // user being told the outcome is unknown (the next start fails it).
  if (!db) return fail(db.error());
  if (sent) return settle(**db, claimed.attempt, AttemptChange::answer_ok, {.result = *sent});
  if (mode == CarryOutMode::approval)
    release(**db, claimed.attempt, found);
  else
    (void)settle(**db, claimed.attempt, AttemptChange::answer_failed, {.error = sent.error()});
  return fail(sent.error());
}

util::Status recover_sends(Connection& db) {
  if (auto upgraded = local_state::upgrade_older_attempts(db); !upgraded) return upgraded;
  auto executing = local_state::list_actions(db, ActionStatus::executing, -1);
  if (!executing) return fail(executing.error());
  for (const Action& action : *executing) {
    if (!actions::is_direct_send(action)) continue;
    // Cut off in the middle of the channel's call: it may or may not have gone out.
    auto current = local_state::current_attempt(db, action.id);
    if (current && *current)
      (void)settle(db, **current, AttemptChange::expire,
                   {.error = std::string(kInterruptedSendError)});
  }
  return native_messaging::recover_browser_sends(db);
}

std::string already_sending_error(const std::string& action_id) {
  return "Action " + action_id + " is being sent right now";
}

std::string already_sent_error(const std::string& action_id) {
  return "Action " + action_id + " was already sent";
}

}  // namespace app
