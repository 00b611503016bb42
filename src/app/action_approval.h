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

// Answers the action as written. A rejection is accepted only while the action is "proposed" or
// "approved", or "executing" with its browser command withdrawn from the outbox before any host
// took it; otherwise it is refused and changes nothing ("Action {id} is being sent right now",
// "Action {id} was already sent"). An approved send or follow is claimed ("executing", by
// compare-and-set on the status read) before it is handed to its channel, so it goes out once;
// the store lock is let go while a direct channel works, and a channel failure puts the status
// found back. A send or follow already "done" or "executing" is refused. An action that no
// browser profile can carry is written "failed" with the routing error and answered.
// Errors: "Lock error: {}", the store's, "No action {id}", "Action {id} was already sent",
// "Action {id} is being sent right now", "Action {id} is {status}; only a proposed or approved
// action can be rejected", "Action missing platform/target to follow", "follow is only supported
// for instagram", "Action missing platform/target/payload to send", the send guard's refusal, the
// channels' and the outbox's.
util::Result<local_state::Action> approve_action(AppState& state, WhatsAppState& whatsapp,
                                                 const std::string& id, bool approve);

}  // namespace app
