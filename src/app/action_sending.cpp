#include "app/action_sending.h"

#include <set>
#include <vector>

#include "app/whatsapp.h"
#include "bridge/action_commands.h"
#include "bridge/outbox.h"
#include "bridge/outbox_claims.h"
#include "sources/imessage_send.h"
#include "util/log.h"
#include "util/time.h"

namespace app {

namespace {
constexpr const char* kLog = "actions";
}  // namespace

ActionKind action_kind(std::string_view type) {
  if (type == "send" || type == "reply" || type == "delegate") return ActionKind::send;
  if (type == "follow") return ActionKind::follow;
  return ActionKind::other;
}

std::optional<DirectChannel> direct_channel(std::string_view platform) {
  if (platform == "gmail" || platform == "email") return DirectChannel::gmail;
  if (platform == "whatsapp") return DirectChannel::whatsapp;
  if (platform == "imessage") return DirectChannel::imessage;
  return std::nullopt;
}

bool is_direct_send(const local_state::Action& action) {
  return action_kind(action.type) == ActionKind::send && action.source_platform &&
         direct_channel(*action.source_platform);
}

util::Status fail_interrupted_sends(local_state::Connection& db) {
  auto executing = local_state::list_actions(db, std::string("executing"), -1);
  if (!executing) return util::fail(executing.error());
  for (const local_state::Action& action : *executing)
    if (is_direct_send(action))
      finish_action(db, action.id, "failed", std::nullopt, std::string(kInterruptedSendError));
  return {};
}

util::Status fail_unconfirmed_browser_sends(local_state::Connection& db) {
  const std::string before = util::time::sqlite_datetime(util::time::now() - kUnconfirmedAfter);
  auto unchanged = local_state::list_executing_unchanged_since(db, before);
  if (!unchanged) return util::fail(unchanged.error());
  std::vector<const local_state::Action*> handed;
  for (const local_state::Action& action : *unchanged)
    if (action_kind(action.type) != ActionKind::other && !is_direct_send(action))
      handed.push_back(&action);
  if (handed.empty()) return {};
  const auto outbox = native_messaging::outbox_dir();
  native_messaging::take_back_stale_claims(outbox);
  std::set<std::string> waiting = native_messaging::waiting_command_actions(outbox);
  waiting.merge(native_messaging::queued_command_actions());
  for (const local_state::Action* action : handed)
    if (!waiting.contains(action->id))
      finish_action(db, action->id, "failed", std::nullopt, std::string(kUnconfirmedError));
  return {};
}

util::Status recover_browser_sends(local_state::Connection& db) {
  native_messaging::take_back_stale_claims(native_messaging::outbox_dir());
  return fail_unconfirmed_browser_sends(db);
}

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

util::Json follow_user_command(const std::string& action_id, const std::string& username) {
  return {{"actionId", action_id},
          {"platform", "instagram"},
          {"type", "follow_user"},
          {"username", username}};
}

util::Result<std::optional<std::string>> run_direct_send(WhatsAppState& whatsapp,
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
    return util::fail(sent.error());
  return std::optional<std::string>();
}

std::string already_sending_error(const std::string& action_id) {
  return "Action " + action_id + " is being sent right now";
}

std::string already_sent_error(const std::string& action_id) {
  return "Action " + action_id + " was already sent";
}

util::Status claim_action(local_state::Connection& db, const local_state::Action& found) {
  auto claimed = local_state::change_action_status(db, found.id, {found.status}, "executing");
  if (!claimed) return util::fail(claimed.error());
  if (!claimed->moved) return util::fail(already_sending_error(found.id));
  return {};
}

void finish_action(local_state::Connection& db, const std::string& id, std::string_view to,
                   const std::optional<std::string>& result,
                   const std::optional<std::string>& error) {
  auto finished = local_state::change_action_status(db, id, {"executing"}, to, result, error);
  if (!finished)
    util::log::warn(kLog, "action {} not marked {}: {}", id, to, finished.error());
  else if (!finished->moved)
    util::log::info(kLog, "action {} not marked {}: another writer left it {}", id, to,
                    finished->action.status);
}

}  // namespace app
