#include "app/action_sending.h"

#include <mutex>
#include <set>
#include <vector>

#include "app/whatsapp.h"
#include "bridge/outbox.h"
#include "bridge/outbox_claims.h"
#include "sources/imessage_send.h"
#include "util/time.h"

namespace app {

namespace {
std::mutex claims_mutex;
std::set<std::string>& claimed_ids() {
  static std::set<std::string> ids;
  return ids;
}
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
      (void)local_state::fail_executing_action(db, action.id, kInterruptedSendError);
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
  const std::set<std::string> waiting = native_messaging::waiting_command_actions(outbox);
  for (const local_state::Action* action : handed)
    if (!waiting.contains(action->id))
      (void)local_state::fail_executing_action(db, action->id, kUnconfirmedError);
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

std::optional<SendClaim> SendClaim::take(const std::string& action_id) {
  std::lock_guard lock(claims_mutex);
  if (!claimed_ids().insert(action_id).second) return std::nullopt;
  return SendClaim(action_id);
}

bool SendClaim::held(const std::string& action_id) {
  std::lock_guard lock(claims_mutex);
  return claimed_ids().contains(action_id);
}

SendClaim::SendClaim(SendClaim&& other) noexcept : id_(std::exchange(other.id_, std::string())) {}

SendClaim::~SendClaim() {
  if (id_.empty()) return;
  std::lock_guard lock(claims_mutex);
  claimed_ids().erase(id_);
}

std::string already_sending_error(const std::string& action_id) {
  return "Action " + action_id + " is being sent right now";
}

}  // namespace app
