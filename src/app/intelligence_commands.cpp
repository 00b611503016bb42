/*
 * Drafts replies and triage briefings from the conversations document. Both commands first cut the
 * document down to a typed input, then send it to the long-lived program or, when no client can be
 * had, run it once in place. Either route ends in the same JSON type. Only drafts touch the store,
 * and only after the text exists, so the store lock is not held while a draft is being written.
 */
#include "app/intelligence_commands.h"

#include "channels/conversation_input.h"
#include "channels/intelligence.h"
#include "channels/intelligence_sidecar.h"
#include "store/actions.h"
#include "util/log.h"

namespace app {

namespace {
constexpr const char* kLog = "intelligence";
// Bounds the triage input on both routes: of 35 conversations, 20 are sent and 15 left out.
constexpr size_t kTriageLimit = 20;

// Stores a non-empty draft as a proposed reply and adds its id to the answer. A store that
// cannot be locked or refuses the row leaves the draft unrecorded; the draft is still answered.
void record_draft(AppState& state, util::Json& draft, const std::string& platform,
                  const std::string& conversation_id) {
  const std::string* reply = util::string_member(draft, "reply");
  if (!reply || reply->empty()) return;
  // Held until the function returns, so the action is added under the lock.
  auto db = state.db.lock();
  if (!db) {
    util::log::warn(kLog, "draft not recorded: {}", db.error());
    return;
  }
  local_state::NewAction fields;
  fields.source_platform = platform;
  fields.source_conversation_id = conversation_id;
  fields.target_kind = "person";
  // The conversation's id serves as both source and target, as the reply goes back where it came
  // from.
  fields.target_ref = conversation_id;
  fields.payload = *reply;
  auto action = local_state::add_action(**db, "ai", "reply", fields);
  if (!action) {
    util::log::warn(kLog, "draft not recorded: {}", action.error());
    return;
  }
  // Set only once the row exists, so an answer without "actionId" means that nothing was recorded.
  draft["actionId"] = action->id;
}
}  // namespace

util::Result<std::shared_ptr<::sidecar::SidecarClient>> sidecar(SidecarState& state) {
  return state.live_or_start([&state] { return ::sidecar::spawn_intelligence(state.app.shell()); });
}

util::Json intelligence_status() {
  return {{"available", intelligence::is_available()}};
}

util::Result<util::Json> draft_reply(
    SidecarState& sidecars, AppState& state, const std::string& data, const std::string& platform,
    const std::string& conversation_id, const std::optional<std::string>& context,
    const std::optional<std::string>& instruction, const std::optional<std::string>& tone,
    const std::optional<std::string>& signature, const std::optional<std::string>& stream_id) {
  // The document and the conversation are checked before a client is asked for, so bad input fails
  // without starting a program.
  auto platforms = intelligence::document_platforms(data);
  if (!platforms) return util::fail(platforms.error());
  auto conversation = intelligence::find_conversation(*platforms, platform, conversation_id);
  if (!conversation) return util::fail(conversation.error());
  intelligence::DraftInput input{intelligence::build_conversation_input(platform, *conversation),
                                 context, instruction, tone, signature};

  util::Json draft;
  if (auto client = sidecar(sidecars)) {
    // The stream id goes only with this request; the one-shot run below takes none.
    auto reply = (*client)->request("draft", intelligence::to_payload(input), stream_id,
                                    ::sidecar::kDraftTimeout);
    if (!reply) return util::fail(reply.error());
    draft = std::move(*reply);
  } else {
    util::log::info(kLog, "long-lived program unavailable ({}); one-shot draft", client.error());
    auto output = intelligence::draft(input);
    if (!output) return util::fail("Draft failed: " + output.error());
    draft = util::Json(intelligence::to_ordered_json(*output));
  }
  // Both routes meet here, so a one-shot draft is recorded just like one from the long-lived
  // program.
  record_draft(state, draft, platform, conversation_id);
  return draft;
}

util::Result<util::Json> triage_conversations(SidecarState& sidecars, const std::string& data,
                                              const std::optional<std::string>& context) {
  auto platforms = intelligence::document_platforms(data);
  if (!platforms) return util::fail(platforms.error());
  intelligence::TriageInput input{intelligence::newest_conversations(*platforms, kTriageLimit),
                                  context};
  // The request's result, error included, is returned as it is, so a failed request does not fall
  // through to the one-shot run.
  if (auto client = sidecar(sidecars))
    return (*client)->request("triage", intelligence::to_payload(input), std::nullopt,
                              ::sidecar::kTriageTimeout);
  auto briefing = intelligence::triage(input);
  if (!briefing) return util::fail("Triage failed: " + briefing.error());
  return util::Json(intelligence::to_ordered_json(*briefing));
}

}  // namespace app
