// What approving an action and the background executor share: which branch an action takes, the
// browser commands they queue, and the claim ("executing", by compare-and-set in the store) that
// lets only one writer of any process carry an action out, before it is handed to a channel.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "app/state.h"
#include "channels/gmail_send.h"
#include "store/actions.h"
#include "util/json.h"
#include "util/result.h"

namespace app {

// The branch an action's type takes, compared byte for byte.
enum class ActionKind { send, follow, other };
ActionKind action_kind(std::string_view type);

// The channel a send goes through by its platform, compared exactly; nothing for the platforms
// that the browser extension serves. "email", the platform of e-mail conversations and of the
// reply drafts made from them, goes through Gmail like "gmail".
enum class DirectChannel { gmail, whatsapp, imessage };
std::optional<DirectChannel> direct_channel(std::string_view platform);

// Whether the action is a send that goes through Gmail, WhatsApp or Messages (and not to the
// browser extension).
bool is_direct_send(const local_state::Action& action);

// The error of a direct send that an earlier run of the application left "executing".
inline constexpr std::string_view kInterruptedSendError =
    "Zomet ended while this message was being sent; it may or may not have gone out";

// Run once at start, before anything sends (one instance runs per Zomet folder): every direct
// send still "executing" was left so by a run that ended during its send, so it is marked "failed"
// with kInterruptedSendError and goes out again only when approved again. Actions handed to the
// browser extension are left to the extension's report or to fail_unconfirmed_browser_sends. Error:
// list_actions's; a row that cannot be written is skipped.
util::Status fail_interrupted_sends(local_state::Connection& db);

// How long a send or follow handed to the browser extension may go without a result once its
// command no longer waits in the outbox, and the error it is then failed with.
inline constexpr std::chrono::minutes kUnconfirmedAfter{10};
inline constexpr std::string_view kUnconfirmedError =
    "The browser did not confirm it within 10 minutes — it may or may not have gone out";

// A send or follow handed to the browser extension that is still "executing" although its command
// no longer waits in the outbox (neither under its file's name nor under the claim of a process
// that runs) and whose row was last written kUnconfirmedAfter ago or longer is marked "failed"
// with kUnconfirmedError, so it can be approved again. A claim left by a process that no longer
// runs is taken back into the outbox first, where it waits again. Run at start and by the
// approved-actions loop, under the store lock. Error: the store's listing; a row that cannot be
// written is skipped.
util::Status fail_unconfirmed_browser_sends(local_state::Connection& db);

// Run once at start: takes back every outbox claim of a process that no longer runs, then
// fail_unconfirmed_browser_sends.
util::Status recover_browser_sends(local_state::Connection& db);

// The browser command for a message: actionId, conversationId, platform, text, type
// "send_message", workspaceHint (null when none).
util::Json send_message_command(const std::string& action_id, const std::string& platform,
                                const std::string& conversation_id, const std::string& text,
                                const std::optional<std::string>& workspace_hint);

// The browser command for a follow on Instagram: actionId, platform, type "follow_user", username.
util::Json follow_user_command(const std::string& action_id, const std::string& username);

// A send through Gmail, WhatsApp or Messages, prepared under the store lock and run without it.
struct DirectSend {
  DirectChannel channel;
  std::optional<actions::GmailSend> gmail;  // resolved for Gmail
  std::string conversation_id;              // target_ref
  std::string text;                         // payload
  std::optional<std::string> reply_to;      // source_message_id, for WhatsApp
};

// Runs the channel (without any lock; it may take up to the channel's time limit) and answers the
// result to write: the sent message's id when the channel reports one. Errors: the channel's.
util::Result<std::optional<std::string>> run_direct_send(WhatsAppState& whatsapp,
                                                         const DirectSend& send);

// The answer of an approval or a rejection while the action is being sent.
std::string already_sending_error(const std::string& action_id);
// The answer of an approval or a rejection of a send or follow that is done.
std::string already_sent_error(const std::string& action_id);

// Claims the action for one sender: "executing" only while it is still in the status `found`
// was read in. Error: "Action {id} is being sent right now" when another writer changed it
// first, the store's.
util::Status claim_action(local_state::Connection& db, const local_state::Action& found);

// Writes the outcome of a claimed action: `to` ("done" or "failed") only while it is "executing".
// A row another writer changed meanwhile is left as it is, with a log line.
void finish_action(local_state::Connection& db, const std::string& id, std::string_view to,
                   const std::optional<std::string>& result,
                   const std::optional<std::string>& error);

}  // namespace app
