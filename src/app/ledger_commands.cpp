/*
 * Passes ledger requests on to the store, filling in a creator, a source or a limit the caller
 * left out. The connection comes from the caller, who must hold its lock, as nothing here takes
 * one. Results and errors return unchanged.
 */
#include "app/ledger_commands.h"

namespace app::ledger {

util::Result<local_state::Action> add_action(
    local_state::Connection& db, const std::optional<std::string>& created_by,
    const std::string& type, const std::optional<std::string>& source_platform,
    const std::optional<std::string>& source_conversation_id,
    const std::optional<std::string>& source_message_id,
    const std::optional<std::string>& from_connection_id,
    const std::optional<std::string>& target_kind, const std::optional<std::string>& target_ref,
    const std::optional<std::string>& payload) {
  // The braces fill the fields by position, and all seven are optional texts, so two swapped names
  // would still compile. An empty creator counts as given and is kept.
  return local_state::add_action(db, created_by.value_or("user"), type,
                                 {source_platform, source_conversation_id, source_message_id,
                                  from_connection_id, target_kind, target_ref, payload});
}

util::Result<std::vector<local_state::Action>> list_actions(local_state::Connection& db,
                                                            const std::optional<std::string>& status,
                                                            const std::optional<int64_t>& limit) {
  // Only an absent limit becomes 50; a given 0 goes to the store as 0.
  return local_state::list_actions(db, status, limit.value_or(kDefaultActionLimit));
}

util::Result<local_state::Suggestion> add_suggestion(
    local_state::Connection& db, const std::string& type,
    const std::optional<std::string>& subject_kind, const std::optional<std::string>& subject_ref,
    const std::optional<std::string>& proposed_json, const std::optional<std::string>& rationale,
    const std::optional<double>& confidence, const std::optional<std::string>& source) {
  // A missing confidence stays absent instead of becoming 0.
  return local_state::add_suggestion(db, type,
                                     {subject_kind, subject_ref, proposed_json, rationale, confidence},
                                     source.value_or("ai"));
}

}  // namespace app::ledger
