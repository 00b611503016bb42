// Approving or rejecting an action of the agent ledger: a rejection is only recorded; an approved
// send, reply or delegation goes out at once through its channel, a follow on Instagram goes to
// the browser extension, and any other type is only marked "approved".
#pragma once

#include <string>

#include "app/state.h"
#include "store/actions.h"
#include "util/result.h"

namespace app {

// How many of the newest actions an approval looks its action up in.
inline constexpr int64_t kApprovalLookup = 1000;

// Answers the action as written. A rejection is refused while a caller of this process holds the
// action's send claim ("Action {id} is being sent right now"), changing nothing; the send's own
// outcome is written. A send through Gmail, WhatsApp or Messages is first claimed (in this
// process, and "executing" by compare-and-set on the status read) so it goes out once; the store
// lock is let go while the channel works, and a channel failure puts the status found back. A
// send or follow already "done", or "executing" in the browser extension, is refused. An action
// that no browser profile can carry is written "failed" with the routing error and answered.
// Errors: "Lock error: {}", the store's, "No action {id}", "Action {id} was already sent",
// "Action {id} is being sent right now", "Action missing platform/target to follow", "follow is
// only supported for instagram", "Action missing platform/target/payload to send", the send
// guard's refusal, the channels' and the outbox's.
util::Result<local_state::Action> approve_action(AppState& state, WhatsAppState& whatsapp,
                                                 const std::string& id, bool approve);

}  // namespace app
