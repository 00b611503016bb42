// The agent ledger's commands over the store: adding and listing actions and replacing their
// text, adding, listing and resolving suggestions. Each runs on the AppState connection under its
// lock and answers the store's result or its error text unchanged. Each is a thin step over the
// store that fills in the defaults, so it is defined here, where it is declared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/actions.h"
#include "store/suggestions.h"

namespace app::ledger {

// How many actions list_actions answers when the caller names no limit.
inline constexpr int64_t kDefaultActionLimit = 50;

// A missing creator is "user".
inline util::Result<local_state::Action> add_action(
    local_state::Connection& db, const std::optional<std::string>& created_by,
    const std::string& type, const std::optional<std::string>& source_platform,
    const std::optional<std::string>& source_conversation_id,
    const std::optional<std::string>& source_message_id,
    const std::optional<std::string>& from_connection_id,
    const std::optional<std::string>& target_kind, const std::optional<std::string>& target_ref,
    const std::optional<std::string>& payload) {
  return local_state::add_action(db, created_by.value_or("user"), type,
                                 {source_platform, source_conversation_id, source_message_id,
                                  from_connection_id, target_kind, target_ref, payload});
}

inline util::Result<std::vector<local_state::Action>> list_actions(
    local_state::Connection& db, const std::optional<std::string>& status,
    const std::optional<int64_t>& limit) {
  std::optional<local_state::ActionStatus> wanted;
  if (status) {
    // A listing answers no action whose status is outside the six, so such a filter finds none.
    wanted = local_state::parse_status(*status);
    if (!wanted) return std::vector<local_state::Action>();
  }
  return local_state::list_actions(db, wanted, limit.value_or(kDefaultActionLimit));
}

// A missing source is "ai".
inline util::Result<local_state::Suggestion> add_suggestion(
    local_state::Connection& db, const std::string& type,
    const std::optional<std::string>& subject_kind, const std::optional<std::string>& subject_ref,
    const std::optional<std::string>& proposed_json, const std::optional<std::string>& rationale,
    const std::optional<double>& confidence, const std::optional<std::string>& source) {
  return local_state::add_suggestion(
      db, type, {subject_kind, subject_ref, proposed_json, rationale, confidence},
      source.value_or("ai"));
}

}  // namespace app::ledger
