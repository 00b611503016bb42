// The commands that reach the intelligence program: its status, reply drafts and triage. Drafts
// and triage use the long-lived program whenever a client can be had, and the one-shot run only
// when none can; a long-lived request that fails is the command's error, never retried.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/state.h"
#include "util/json.h"
#include "util/result.h"

namespace app {

// The slot's live client, or a newly started program (see ClientSlot::live_or_start).
util::Result<std::shared_ptr<::sidecar::SidecarClient>> sidecar(SidecarState& state);

// {"available": intelligence::is_available()}.
util::Json intelligence_status();

// Drafts a reply to one conversation of the conversations document `data`. A draft whose "reply"
// is a non-empty text is stored as a proposed "reply" action created by "ai", and its id is set
// as "actionId" in the answer. Errors: "Invalid JSON: {}", "No platforms in data", "Platform {}
// not found", "Conversation {} not found", the long-lived request's error, "Draft failed: {}".
util::Result<util::Json> draft_reply(
    SidecarState& sidecars, AppState& state, const std::string& data, const std::string& platform,
    const std::string& conversation_id, const std::optional<std::string>& context,
    const std::optional<std::string>& instruction, const std::optional<std::string>& tone,
    const std::optional<std::string>& signature, const std::optional<std::string>& stream_id);

// The program's briefing on the 20 most recently active conversations of `data`. Errors:
// "Invalid JSON: {}", "No platforms in data", the long-lived request's error, "Triage failed: {}".
util::Result<util::Json> triage_conversations(SidecarState& sidecars, const std::string& data,
                                              const std::optional<std::string>& context);

}  // namespace app
