// The agent ledger's suggestions (the identity-curation queue: merge two people, promote a
// contact, mute a notification source, send a reply draft) with the effects of accepting each
// kind, and the endpoints: bots and agents the user can address through a platform conversation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/open.h"
#include "util/json.h"
#include "util/result.h"

namespace local_state {

struct Suggestion {
  std::string id;
  std::string type;
  std::optional<std::string> subject_kind;
  std::optional<std::string> subject_ref;
  std::optional<std::string> proposed_json;
  std::optional<std::string> rationale;
  std::optional<double> confidence;
  std::string source;
  std::string status;
  std::optional<std::string> result_ref;
  std::string created_at;
  std::string updated_at;
};

struct Endpoint {
  std::string id;
  std::string name;
  std::string platform;
  std::optional<std::string> conversation_id;
  std::optional<std::string> account_id;
  std::string kind;
  std::optional<std::string> capabilities;
  bool enabled = true;
  std::string created_at;
  std::string updated_at;
};

// snake_case keys in declared order, absent values as null.
util::OrderedJson to_json(const Suggestion& suggestion);
// The same, for command answers.
inline util::OrderedJson record_json(const Suggestion& suggestion) {
  return to_json(suggestion);
}
util::OrderedJson to_json(const Endpoint& endpoint);

// What a new suggestion carries besides its type and source; absent values are stored as NULL.
struct NewSuggestion {
  std::optional<std::string> subject_kind;
  std::optional<std::string> subject_ref;
  std::optional<std::string> proposed_json;
  std::optional<std::string> rationale;
  std::optional<double> confidence;
};

// Inserts a "pending" suggestion and answers it as read back. A proposal that is not JSON (one
// nested deeper than the JSON limit included) is refused and nothing is stored. Errors: "Failed
// to add suggestion: proposed_json is not JSON: {why}", "Failed to gen suggestion id: {}",
// "Failed to add suggestion: {}", get_suggestion's.
util::Result<Suggestion> add_suggestion(Connection& db, std::string_view type,
                                        const NewSuggestion& fields, std::string_view source);

// The confidence reads as a number whatever its numeric storage class; text in it is an error.
// Error: "Failed to load suggestion: {}" ("Query returned no rows" when no row has the id).
util::Result<Suggestion> get_suggestion(Connection& db, std::string_view id);

// The suggestions of `status` ("pending" when absent), highest confidence first (none last), then
// newest first. Error: SQLite's message alone.
util::Result<std::vector<Suggestion>> list_suggestions(Connection& db,
                                                       const std::optional<std::string>& status);

// Records the outcome: "reject" gives "rejected", "done" "done", anything else "accepted"; only
// "accept" carries the proposal out first (a reply draft becomes a proposed action, a merge runs
// and its failure is not reported, a promotion designates the person "contact", a mute writes the
// setting "notif_muted:{bundle id}"). Errors: get_suggestion's, the effect's (the status then stays
// as it was), "Failed to resolve suggestion: {}".
util::Result<Suggestion> resolve_suggestion(Connection& db, std::string_view id,
                                            std::string_view outcome);

// The result reference of an accepted mute.
inline constexpr std::string_view kMutedNote = "muted (open Notification Settings to finish)";

// Inserts an enabled endpoint; a conversation id also marks that conversation's kind "bot"
// (nothing when there is no such conversation; a failure to mark is ignored). Errors: "Failed to
// gen endpoint id: {}", "Failed to add endpoint: {}", get_endpoint's.
util::Result<Endpoint> add_endpoint(Connection& db, std::string_view name,
                                    std::string_view platform,
                                    const std::optional<std::string>& conversation_id,
                                    const std::optional<std::string>& account_id,
                                    std::string_view kind,
                                    const std::optional<std::string>& capabilities);

// Finds disabled endpoints too. Error: "Failed to load endpoint: {}".
util::Result<Endpoint> get_endpoint(Connection& db, std::string_view id);

// The enabled endpoints by name in byte order. Error: SQLite's message alone.
util::Result<std::vector<Endpoint>> list_endpoints(Connection& db);

// Sets each given field (an absent one keeps its column) and updated_at.
// Errors: "Failed to update endpoint: {}", get_endpoint's.
util::Result<Endpoint> update_endpoint(Connection& db, std::string_view id,
                                       const std::optional<std::string>& name,
                                       const std::optional<std::string>& capabilities,
                                       std::optional<bool> enabled);

// The functions behind the endpoint commands; the caller holds the store's lock.
namespace commands {

// The new endpoint (kind "bot" when absent).
util::Result<util::OrderedJson> add_endpoint(Connection& db, std::string_view name,
                                             std::string_view platform,
                                             const std::optional<std::string>& conversation_id,
                                             const std::optional<std::string>& account_id,
                                             const std::optional<std::string>& kind,
                                             const std::optional<std::string>& capabilities);
// The array of enabled endpoints.
util::Result<util::OrderedJson> list_endpoints(Connection& db);
// The endpoint after the update.
util::Result<util::OrderedJson> update_endpoint(Connection& db, std::string_view id,
                                                const std::optional<std::string>& name,
                                                const std::optional<std::string>& capabilities,
                                                std::optional<bool> enabled);

}  // namespace commands

}  // namespace local_state
