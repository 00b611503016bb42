/*
 * Stores suggestions and endpoints as rows of two tables and hands them out as structs or as
 * ordered JSON. A write runs one SQL statement on the main row and then reads that row back by id,
 * so the caller sees the values the database filled in. Resolving a suggestion goes in a fixed
 * order: load it, carry out its effect if accepted, then write the status, so a reported failure
 * of the effect leaves the status unwritten. The functions in commands wrap the endpoint functions
 * and turn their answers into JSON.
 */
#include "store/suggestions.h"

#include "store/actions.h"
#include "store/people.h"
#include "store/person_merge.h"
#include "store/record_json.h"
#include "store/settings.h"
#include "store/statements.h"

namespace local_state {

using util::fail;
using util::Result;
using util::sqlite::Statement;

namespace {

// The order is that of Suggestion's fields, because row_to_suggestion reads by position. A column
// added or moved here has to change in the struct and in the reads as well.
constexpr std::string_view kSuggestionColumns =
    "id, type, subject_kind, subject_ref, proposed_json, rationale, confidence, source, status, "
    "result_ref, created_at, updated_at";

// Bound to Endpoint's fields by position in the same way; enabled is the eighth column and the one
// read as a flag.
constexpr std::string_view kEndpointColumns =
    "id, name, platform, conversation_id, account_id, kind, capabilities, enabled, created_at, "
    "updated_at";

Result<Suggestion> row_to_suggestion(const Statement& row) {
  RowReader read(row);
  // The braces matter: a braced list evaluates its items from left to right, so each read takes
  // the next column. As arguments in parentheses the reads could run in any order and mix up the
  // columns.
  Suggestion suggestion{read.text(),          read.text(),          read.optional_text(),
                        read.optional_text(), read.optional_text(), read.optional_text(),
                        read.optional_real(), read.text(),          read.text(),
                        read.optional_text(), read.text(),          read.text()};
  // The reads hand over plain values, so this is where a bad column, such as text in confidence,
  // can turn the row into an error.
  return read.finish(std::move(suggestion));
}

Result<Endpoint> row_to_endpoint(const Statement& row) {
  RowReader read(row);
  Endpoint endpoint{read.text(),          read.text(), read.text(),          read.optional_text(),
                    read.optional_text(), read.text(), read.optional_text(), read.flag(),
                    read.text(),          read.text()};
  return read.finish(std::move(endpoint));
}

// Carries out an accepted proposal by its type; answers the result reference, if any. Only the
// reply, promotion and mute steps can fail the resolution.
Result<std::optional<std::string>> accept(Connection& db, const Suggestion& s) {
  // An absent proposal, or one that does not parse, becomes a default Json instead of an error, so
  // it does not by itself stop the resolution.
  const util::Json proposal =
      s.proposed_json ? util::parse_json(*s.proposed_json).value_or(util::Json()) : util::Json();
  auto text = [&](const char* key) { return util::text_member(proposal, key); };

  if (s.type == "reply" || s.type == "reply_draft") {
    auto platform = text("platform");
    auto conversation = text("conversationId");
    auto body = text("text");
    // A draft lacking one of the three adds no action, yet this counts as success: the suggestion
    // still becomes accepted and its result_ref stays as it was.
    if (!platform || !conversation || !body) return std::optional<std::string>();
    NewAction reply;
    reply.source_platform = platform;
    reply.source_conversation_id = conversation;
    // The conversation id serves twice, as the conversation the reply comes from and as the target
    // it goes to.
    reply.target_kind = "person";
    reply.target_ref = conversation;
    reply.payload = body;
    auto action = add_action(db, "ai", "reply", reply);
    if (!action) return fail(action.error());
    // The new action's id becomes the suggestion's result_ref, which links the accepted draft to
    // the action made from it.
    return std::optional<std::string>(action->id);
  }
  if (s.type == "merge_person") {
    auto from = text("fromId");
    auto into = text("intoId");
    // The user asked for the merge; a failed one does not hold the suggestion open.
    if (from && into) (void)merge_people(db, *from, *into);
    return std::optional<std::string>();
  }
  // The subject is part of the condition, so a promotion without one falls through to the last
  // return and changes nobody's designation.
  if (s.type == "promote_contact" && s.subject_ref) {
    if (auto set = set_person_designation(db, *s.subject_ref, std::string("contact")); !set)
      return fail(set.error());
    return std::optional<std::string>();
  }
  if (s.type == "mute_notification" && s.subject_ref) {
    // The key is the prefix followed by the subject: a subject_ref of "com.example.app" sets
    // "notif_muted:com.example.app" to "true".
    if (auto set = set_setting(db, std::string(kNotifMutedPrefix) + *s.subject_ref, "true"); !set)
      return fail(set.error());
    return std::optional<std::string>(kMutedNote);
  }
  // Reached by types without a step of their own and by promotions and mutes without a subject.
  // Accepting one of these changes the suggestion's row and nothing else.
  return std::optional<std::string>();
}

}  // namespace

util::OrderedJson to_json(const Suggestion& s) {
  using J = util::OrderedJson;
  // proposed_json goes out as the stored text, one JSON string, so a reader has to parse it a
  // second time to reach its members.
  return J{{"id", s.id},
           {"type", s.type},
           {"subject_kind", nullable<J>(s.subject_kind)},
           {"subject_ref", nullable<J>(s.subject_ref)},
           {"proposed_json", nullable<J>(s.proposed_json)},
           {"rationale", nullable<J>(s.rationale)},
           {"confidence", nullable<J>(s.confidence)},
           {"source", s.source},
           {"status", s.status},
           {"result_ref", nullable<J>(s.result_ref)},
           {"created_at", s.created_at},
           {"updated_at", s.updated_at}};
}

util::OrderedJson to_json(const Endpoint& e) {
  using J = util::OrderedJson;
  return J{{"id", e.id},
           {"name", e.name},
           {"platform", e.platform},
           {"conversation_id", nullable<J>(e.conversation_id)},
           {"account_id", nullable<J>(e.account_id)},
           {"kind", e.kind},
           {"capabilities", nullable<J>(e.capabilities)},
           {"enabled", e.enabled},
           {"created_at", e.created_at},
           {"updated_at", e.updated_at}};
}

Result<Suggestion> add_suggestion(Connection& db, std::string_view type, const NewSuggestion& f,
                                  std::string_view source) {
  // Stored only when it reads back: the readers take the proposal through the same parser.
  if (f.proposed_json)
    if (auto proposal = util::parse_json_or_error(*f.proposed_json); !proposal)
      return fail("Failed to add suggestion: proposed_json is not JSON: " + proposal.error());
  auto id = new_ledger_id(db, "sug_");
  if (!id) return fail("Failed to gen suggestion id: " + id.error());
  // The status and both timestamps are left out of the column list, so the table's defaults decide
  // them; reading the row back is how the caller learns them.
  auto inserted =
      sql::run(db,
               "INSERT INTO suggestions (id, type, subject_kind, subject_ref, proposed_json, "
               "rationale, confidence, source) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
               "Failed to add suggestion: ", *id, type, f.subject_kind, f.subject_ref,
               f.proposed_json, f.rationale, f.confidence, source);
  if (!inserted) return fail(inserted.error());
  return get_suggestion(db, *id);
}

Result<Suggestion> get_suggestion(Connection& db, std::string_view id) {
  return util::with_label(
      "Failed to load suggestion: ",
      read_one_row(db,
                   "SELECT " + std::string(kSuggestionColumns) + " FROM suggestions WHERE id = ?1",
                   row_to_suggestion, id));
}

Result<std::vector<Suggestion>> list_suggestions(Connection& db,
                                                 const std::optional<std::string>& status) {
  // SQLite orders NULL below every number, so DESC puts suggestions without a confidence at the
  // end: 0.4, NULL and 0.9 come out as 0.9, 0.4, NULL.
  return read_rows(
      db, kUnlabelled,
      "SELECT " + std::string(kSuggestionColumns) +
          " FROM suggestions WHERE status = ?1 ORDER BY confidence DESC, created_at DESC",
      row_to_suggestion, status.value_or("pending"));
}

Result<Suggestion> resolve_suggestion(Connection& db, std::string_view id,
                                      std::string_view outcome) {
  // Loading first means an unknown id fails here, before any effect has run.
  auto suggestion = get_suggestion(db, id);
  if (!suggestion) return fail(suggestion.error());

  std::optional<std::string> result_ref;
  if (outcome == "accept") {
    auto accepted = accept(db, *suggestion);
    // Returning before the UPDATE keeps the suggestion's status as it was, so it can be resolved
    // again once the cause is gone.
    if (!accepted) return fail(accepted.error());
    result_ref = std::move(*accepted);
  }
  // The words are compared exactly and the last arm takes whatever is left, so a new outcome needs
  // an arm of its own here or it is stored as "accepted".
  const std::string_view status = outcome == "reject" ? "rejected"
                                  : outcome == "done" ? "done"
                                                      : "accepted";
  // COALESCE keeps an earlier reference when this outcome brings none: a reply accepted with an
  // action's id and later resolved as "done" binds NULL for ?3 and still holds that id.
  auto updated =
      sql::run(db,
               "UPDATE suggestions SET status = ?2, result_ref = COALESCE(?3, result_ref), "
               "updated_at = datetime('now') WHERE id = ?1",
               "Failed to resolve suggestion: ", id, status, result_ref);
  if (!updated) return fail(updated.error());
  return get_suggestion(db, id);
}

Result<Endpoint> add_endpoint(Connection& db, std::string_view name, std::string_view platform,
                              const std::optional<std::string>& conversation_id,
                              const std::optional<std::string>& account_id, std::string_view kind,
                              const std::optional<std::string>& capabilities) {
  auto id = new_ledger_id(db, "ep_");
  if (!id) return fail("Failed to gen endpoint id: " + id.error());
  // enabled is not in the column list, so a new endpoint's state comes from the table's default.
  auto inserted =
      sql::run(db,
               "INSERT INTO endpoints (id, name, platform, conversation_id, account_id, kind, "
               "capabilities) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
               "Failed to add endpoint: ", *id, name, platform, conversation_id, account_id, kind,
               capabilities);
  if (!inserted) return fail(inserted.error());
  // Runs only after the insert succeeded, so an endpoint that was refused leaves the
  // conversation's kind alone.
  if (conversation_id) {
    // A bot conversation is not a person's; the mark is a hint, so failing to set it is harmless.
    (void)sql::run(
        db, "UPDATE conversations SET kind = 'bot' WHERE platform = ?1 AND conversation_id = ?2",
        "", platform, *conversation_id);
  }
  return get_endpoint(db, *id);
}

Result<Endpoint> get_endpoint(Connection& db, std::string_view id) {
  return util::with_label(
      "Failed to load endpoint: ",
      read_one_row(db, "SELECT " + std::string(kEndpointColumns) + " FROM endpoints WHERE id = ?1",
                   row_to_endpoint, id));
}

Result<std::vector<Endpoint>> list_endpoints(Connection& db) {
  // Names compare in plain byte order, so upper case comes before lower case.
  return read_rows(db, kUnlabelled,
                   "SELECT " + std::string(kEndpointColumns) +
                       " FROM endpoints WHERE enabled = 1 ORDER BY name COLLATE BINARY",
                   row_to_endpoint);
}

Result<Endpoint> update_endpoint(Connection& db, std::string_view id,
                                 const std::optional<std::string>& name,
                                 const std::optional<std::string>& capabilities,
                                 std::optional<bool> enabled) {
  // An absent field binds NULL and COALESCE falls back to the column. A given false is a value,
  // not NULL, so it does disable the endpoint; for the same reason capabilities can be replaced
  // but not set back to NULL here. updated_at moves even when no field is given.
  auto updated =
      sql::run(db,
               "UPDATE endpoints SET name = COALESCE(?2, name), "
               "capabilities = COALESCE(?3, capabilities), enabled = COALESCE(?4, enabled), "
               "updated_at = datetime('now') WHERE id = ?1",
               "Failed to update endpoint: ", id, name, capabilities, enabled);
  if (!updated) return fail(updated.error());
  // An UPDATE that matches no row is no error in SQL, so an unknown id is reported by this read,
  // with the label "Failed to load endpoint: ".
  return get_endpoint(db, id);
}

namespace commands {

Result<util::OrderedJson> add_endpoint(Connection& db, std::string_view name,
                                       std::string_view platform,
                                       const std::optional<std::string>& conversation_id,
                                       const std::optional<std::string>& account_id,
                                       const std::optional<std::string>& kind,
                                       const std::optional<std::string>& capabilities) {
  // The qualified name is needed because commands declares a function of the same name, which
  // would otherwise be found first.
  return local_state::add_endpoint(db, name, platform, conversation_id, account_id,
                                   kind.value_or("bot"), capabilities)
      .map([](const Endpoint& e) { return to_json(e); });
}

Result<util::OrderedJson> list_endpoints(Connection& db) {
  // map touches only a successful list; an error passes through with its message unchanged.
  return local_state::list_endpoints(db).map(json_array<Endpoint>);
}

Result<util::OrderedJson> update_endpoint(Connection& db, std::string_view id,
                                          const std::optional<std::string>& name,
                                          const std::optional<std::string>& capabilities,
                                          std::optional<bool> enabled) {
  // to_json is overloaded, so its bare name could not be passed to map; the lambda's parameter
  // type picks the Endpoint one.
  return local_state::update_endpoint(db, id, name, capabilities, enabled)
      .map([](const Endpoint& e) { return to_json(e); });
}

}  // namespace commands

}  // namespace local_state
