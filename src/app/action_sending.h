// Carrying out an approved send, reply, delegation or follow: the one road that the approval
// command and the approved-actions executor share. The action is claimed ("executing", with a new
// attempt, by compare-and-set on the status it was read in) before anything is handed to a
// channel, so it goes out once however many writers race for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/state.h"
#include "channels/action_channels.h"
#include "channels/gmail_send.h"
#include "store/actions.h"
#include "util/json.h"
#include "util/result.h"

namespace app {

// Who carries the action out; they differ in what a failure leaves behind:
//  - approval: every failure is answered and leaves the status as it was, except that an action
//    no browser profile can carry is written "failed" (and answered as written);
//  - executor: an action missing what it needs is skipped and a browser command that cannot be
//    written leaves it "approved" (both are taken again by a later pass, one the outbox refused
//    for now only after a wait: approved_actions.h); every other failure is written "failed"
//    with its text.
enum class CarryOutMode { approval, executor };

// Carries `found` (a send type or a follow, as read just before) out through its channel: Gmail,
// WhatsApp or Messages while the store lock is let go, or the browser extension, whose command
// waits in the outbox ("executing" stays until the browser answers). Answers the action as
// written. Errors: "Lock error: {}", "Action missing platform/target to follow", "follow is only
// supported for instagram", "Action missing platform/target/payload to send", the send guard's
// refusal, "Action {id} is being sent right now" (another writer claimed it first), the
// channels', the outbox's (a command too long for the browser names the limit).
util::Result<local_state::Action> carry_out_action(AppState& state, WhatsAppState& whatsapp,
                                                   const local_state::Action& found,
                                                   CarryOutMode mode);

// The error of a direct send that an earlier run of the application left "executing".
inline constexpr std::string_view kInterruptedSendError =
    "Zomet ended while this message was being sent; it may or may not have gone out";

// Run once at start, before anything sends (one instance runs per Zomet folder): attempts an
// older version wrote are brought over (local_state::upgrade_older_attempts); then every direct
// send still "executing" was left so by a run that ended during its send, so it is failed with
// kInterruptedSendError; then the browser sends are recovered (bridge/browser_sends.h). Error:
// the upgrade's, the store's listing; a row that cannot be written is skipped.
util::Status recover_sends(local_state::Connection& db);

// The answer of an approval or a rejection while the action is being sent.
std::string already_sending_error(const std::string& action_id);
// The answer of an approval or a rejection of a send or follow that is done.
std::string already_sent_error(const std::string& action_id);

}  // namespace app
