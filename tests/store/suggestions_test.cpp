/*
 * Checks suggestions from their creation to their outcome, and the endpoints kept in the same
 * store. A suggestion is added or inserted with raw SQL, read back or listed, and then resolved;
 * accepting it may add an action, merge people, set a designation or write a setting, which the
 * tests confirm by querying those tables. The endpoint tests cover adding, listing and updating,
 * and the mark that adding leaves on a conversation.
 */
#include "store/suggestions.h"

#include <gtest/gtest.h>

#include <regex>

#include "store/actions.h"
#include "store/settings.h"
#include "support/temp_home.h"

namespace local_state {
namespace {

using testing_support::exec;
using testing_support::open_store;
using testing_support::scalar;
using testing_support::TempHome;

TEST(Suggestions, a_new_suggestion_reads_back_pending_with_all_twelve_keys) {
  TempHome home;
  auto db = open_store();
  auto added = add_suggestion(db, "enrich", {}, "ai");
  ASSERT_TRUE(added) << added.error();
  // regex_match has to cover the entire id, so exactly twelve lowercase hex digits must follow the
  // prefix.
  EXPECT_TRUE(std::regex_match(added->id, std::regex("sug_[0-9a-f]{12}"))) << added->id;
  // The id and the two times differ from run to run, so they are taken from the answer itself. The
  // rest is fixed, including the key order, which is not alphabetical here.
  EXPECT_EQ(
      util::dump_compact(to_json(*added)),
      R"({"id":")" + added->id +
          R"(","type":"enrich","subject_kind":null,"subject_ref":null,"proposed_json":null,)"
          R"("rationale":null,"confidence":null,"source":"ai","status":"pending","result_ref":null,)"
          R"("created_at":")" +
          added->created_at + R"(","updated_at":")" + added->updated_at + R"("})");
}

TEST(Suggestions, confidence_reads_as_a_number_whatever_its_storage_class_and_text_is_an_error) {
  TempHome home;
  auto db = open_store();
  // confidence has REAL affinity; a BLOB keeps its class, as another writer's text could.
  exec(db,
       "INSERT INTO suggestions (id, type, confidence) VALUES ('s_int', 't', 1), ('s_real', 't', "
       "0.25)");
  EXPECT_EQ(get_suggestion(db, "s_int")->confidence, std::optional<double>(1.0));
  // The integer 1 reads as a double and is written as 1.0, so the JSON keeps it recognisable as a
  // fraction type.
  EXPECT_EQ(util::dump_compact(to_json(*get_suggestion(db, "s_int"))["confidence"]), "1.0");
  EXPECT_EQ(get_suggestion(db, "s_real")->confidence, std::optional<double>(0.25));
  // 'high' cannot be converted to a number, so SQLite stores it as text despite the REAL affinity,
  // and the reader fails instead of giving 0 or null.
  exec(db, "INSERT INTO suggestions (id, type, confidence) VALUES ('s_text', 't', 'high')");
  auto text = get_suggestion(db, "s_text");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().rfind("Failed to load suggestion: ", 0), 0u) << text.error();
  // A missing id is reported as an error with the same prefix as an unreadable row, so only the
  // rest of the text tells the two apart.
  EXPECT_EQ(get_suggestion(db, "nope").error(),
            "Failed to load suggestion: Query returned no rows");
}

TEST(Suggestions, pending_listing_is_by_confidence_then_newest_with_none_last) {
  TempHome home;
  auto db = open_store();
  // Each row tests one rule. 'none' has the newest date but no confidence and must come last. The
  // two rows at 0.7 are ordered by date, newest first. 'done' has the highest confidence and would
  // lead the list if its status did not keep it out.
  exec(db,
       "INSERT INTO suggestions (id, type, confidence, status, created_at) VALUES "
       "('none', 't', NULL, 'pending', '2024-01-09'), ('low_new', 't', 0.7, 'pending', "
       "'2024-01-03'), "
       "('high', 't', 0.9, 'pending', '2024-01-01'), ('low_old', 't', 0.7, 'pending', "
       "'2024-01-02'), "
       "('done', 't', 1.0, 'done', '2024-01-01')");
  // Passing nullopt means pending suggestions only, not suggestions of every status. Other
  // statuses have to be asked for by name, as in the last check.
  auto pending = list_suggestions(db, std::nullopt);
  ASSERT_TRUE(pending) << pending.error();
  std::vector<std::string> ids;
  for (const auto& s : *pending) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"high", "low_new", "low_old", "none"}));
  EXPECT_EQ(list_suggestions(db, std::string("done"))->size(), 1u);
}

// Every type with "accept", and the other outcomes: the stored status, the result reference and
// the effect on the store.
TEST(Suggestions, resolving_applies_each_type_and_records_the_outcome) {
  struct Case {
    const char* what;
    const char* type;
    const char* subject_ref;  // nullptr for none
    const char* proposal;     // nullptr for none
    const char* outcome;
    const char* status;
    // The query must give a single value. Joining with || yields NULL as soon as one part is NULL,
    // which is why the first case tests source_message_id with IS NULL and expects 1 at the end.
    const char* effect_query;  // a scalar over the store after resolving
    const char* effect;
    // True when result_ref must be the id of the one action that was added.
    bool result_is_action;
  };
  // Accepting records "accepted" even if the proposal or subject gives nothing to do: a reply
  // without text adds no action, and a merge of unknown people leaves both existing ones. Effects
  // run only for the exact outcome "accept". An unknown word such as "yes" is also stored as
  // accepted but changes nothing else.
  const Case cases[] = {
      {"reply draft", "reply_draft", nullptr,
       R"({"platform":"slack","conversationId":"c1","text":"hi"})", "accept", "accepted",
       "SELECT "
       "created_by||'|'||type||'|'||source_platform||'|'||source_conversation_id||'|'||target_kind|"
       "|'|'||"
       "target_ref||'|'||payload||'|'||status||'|'||(source_message_id IS NULL) FROM actions",
       "ai|reply|slack|c1|person|c1|hi|proposed|1", true},
      {"reply", "reply", nullptr, R"({"platform":"x","conversationId":"c2","text":"yo"})", "accept",
       "accepted", "SELECT payload FROM actions", "yo", true},
      {"reply draft without text", "reply_draft", nullptr,
       R"({"platform":"x","conversationId":"c"})", "accept", "accepted",
       "SELECT COUNT(*) FROM actions", "0", false},
      {"reply draft with text as number", "reply_draft", nullptr,
       R"({"platform":"x","conversationId":"c","text":5})", "accept", "accepted",
       "SELECT COUNT(*) FROM actions", "0", false},
      // Stored by an outside writer: add_suggestion refuses it.
      {"reply draft, proposal not JSON", "reply_draft", nullptr, "{oops", "accept", "accepted",
       "SELECT COUNT(*) FROM actions", "0", false},
      {"merge", "merge_person", nullptr, R"({"fromId":"p2","intoId":"p1"})", "accept", "accepted",
       "SELECT group_concat(person_id) FROM person_handles", "p1,p1", false},
      {"merge of people who are gone", "merge_person", nullptr,
       R"({"fromId":"gone1","intoId":"gone2"})", "accept", "accepted",
       "SELECT COUNT(*) FROM people", "2", false},
      {"promote", "promote_contact", "p2", nullptr, "accept", "accepted",
       "SELECT designation FROM people WHERE id = 'p2'", "contact", false},
      {"mute", "mute_notification", "com.chat.app", nullptr, "accept", "accepted",
       "SELECT value FROM settings WHERE key = 'notif_muted:com.chat.app'", "true", false},
      {"mute without subject", "mute_notification", nullptr, nullptr, "accept", "accepted",
       "SELECT COUNT(*) FROM settings WHERE key LIKE 'notif_muted:%'", "0", false},
      {"other type", "link_contact", "p1", R"({"fromId":"p2","intoId":"p1"})", "accept", "accepted",
       "SELECT COUNT(*) FROM people", "2", false},
      {"reject runs nothing", "promote_contact", "p2", nullptr, "reject", "rejected",
       "SELECT designation IS NULL FROM people WHERE id = 'p2'", "1", false},
      {"done runs nothing", "mute_notification", "com.chat.app", nullptr, "done", "done",
       "SELECT COUNT(*) FROM settings WHERE key LIKE 'notif_muted:%'", "0", false},
      {"unknown outcome is accepted without effect", "promote_contact", "p2", nullptr, "yes",
       "accepted", "SELECT designation IS NULL FROM people WHERE id = 'p2'", "1", false},
  };
  for (const Case& c : cases) {
    // A new home for each case keeps the actions and settings of one case out of the counts of the
    // next.
    TempHome home;
    auto db = open_store();
    // Both people own one handle, so a merge of p2 into p1 shows as "p1,p1".
    exec(db,
         "INSERT INTO people (id, display_name) VALUES ('p1', 'Ann'), ('p2', 'Ann B');"
         "INSERT INTO person_handles (id, person_id, platform) VALUES ('x:1', 'p1', 'x'), ('x:2', "
         "'p2', 'x')");
    NewSuggestion fields;
    // The fields are set only for non-null pointers, since building a std::string from a null
    // pointer is undefined behaviour. An unset field stays absent.
    if (c.subject_ref) fields.subject_ref = c.subject_ref;
    if (c.proposal) fields.proposed_json = c.proposal;
    // add_suggestion refuses text that does not parse, so such a row is inserted directly under
    // the fixed id sug_out and loaded by that id below. The proposal is placed between single
    // quotes and must not contain one. The status is left to the column's default.
    if (c.proposal && !util::parse_json(c.proposal)) {
      exec(db,
           std::string("INSERT INTO suggestions (id, type, proposed_json) VALUES ('sug_out', '") +
               c.type + "', '" + c.proposal + "')");
    }
    auto added = c.proposal && !util::parse_json(c.proposal)
                     ? get_suggestion(db, "sug_out")
                     : add_suggestion(db, c.type, fields, "ai");
    ASSERT_TRUE(added) << c.what;
    auto resolved = resolve_suggestion(db, added->id, c.outcome);
    ASSERT_TRUE(resolved) << c.what << ": " << resolved.error();
    EXPECT_EQ(resolved->status, c.status) << c.what;
    EXPECT_EQ(scalar(db, c.effect_query), c.effect) << c.what;
    // Three results are possible: the id of the new action for a usable reply, the fixed note for
    // an accepted mute with a subject, and nothing for the rest. Merges and promotions therefore
    // leave no reference, though they change people.
    if (c.result_is_action) {
      ASSERT_TRUE(resolved->result_ref) << c.what;
      EXPECT_EQ(scalar(db, "SELECT id FROM actions"), *resolved->result_ref) << c.what;
    } else if (std::string(c.type) == "mute_notification" && std::string(c.outcome) == "accept" &&
               c.subject_ref) {
      EXPECT_EQ(resolved->result_ref, std::optional<std::string>(kMutedNote));
    } else {
      EXPECT_FALSE(resolved->result_ref) << c.what;
    }
  }
}

// An ok answer means the row reads back: a proposal the readers would refuse is never stored.
TEST(Suggestions, a_proposal_that_is_not_json_is_refused_and_nothing_is_stored) {
  TempHome home;
  auto db = open_store();
  // 600 levels lie beyond the limit, while 512 lie exactly on it and must still be stored.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  const std::string limit = std::string(512, '[') + std::string(512, ']');
  // The second case hides the deep array inside an object, so the depth has to be counted below
  // the top level too. An empty proposal is refused, although leaving the proposal out is allowed.
  // A bare JSON string is accepted, so the value need not be an object.
  struct Case {
    std::string proposal;
    std::string error;  // how the error begins; empty: stored
  } cases[] = {
      {deep, "Failed to add suggestion: proposed_json is not JSON: nested deeper than 512 levels"},
      {R"({"fromId":"p1","intoId":)" + deep + "}",
       "Failed to add suggestion: proposed_json is not JSON: nested deeper than 512 levels"},
      {"{oops",
       "Failed to add suggestion: proposed_json is not JSON: parse error at line 1, "
       "column 2: syntax error while parsing object key"},
      {"",
       "Failed to add suggestion: proposed_json is not JSON: parse error at line 1, column 1: "
       "syntax error while parsing value - unexpected end of input"},
      {limit, ""},
      {R"("a text")", ""},
  };
  for (const Case& c : cases) {
    // The cases share one store, so the table is emptied first. Otherwise the counts of 1 and 0
    // below would include rows from earlier cases.
    exec(db, "DELETE FROM suggestions");
    NewSuggestion proposal{.subject_kind = {},
                           .subject_ref = {},
                           .proposed_json = c.proposal,
                           .rationale = {},
                           .confidence = {}};
    auto added = add_suggestion(db, "merge_person", proposal, "ai");
    if (c.error.empty()) {
      ASSERT_TRUE(added) << added.error();
      // The proposal comes back as the same text that was given, not parsed and written anew.
      EXPECT_EQ(added->proposed_json, c.proposal);
      EXPECT_EQ(list_suggestions(db, std::nullopt)->size(), 1u);
    } else {
      // Only the start of the error is compared, up to the length of the expected text. An
      // unexpected success turns into "ok", which gives a readable mismatch without asking for an
      // error that does not exist.
      EXPECT_EQ(added ? std::string("ok") : added.error().substr(0, c.error.size()), c.error)
          << c.proposal.substr(0, 40);
      EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM suggestions"), "0");
    }
  }
}

TEST(Suggestions, resolving_an_unknown_id_fails_and_a_failed_effect_keeps_the_status) {
  TempHome home;
  auto db = open_store();
  EXPECT_EQ(resolve_suggestion(db, "sug_none", "accept").error(),
            "Failed to load suggestion: Query returned no rows");

  NewSuggestion muted;
  muted.subject_ref = "app";
  auto added = add_suggestion(db, "mute_notification", muted, "ai");
  ASSERT_TRUE(added);
  // The trigger aborts any insert into settings, which makes the effect of the mute fail while the
  // suggestion itself can still be read and written.
  exec(db,
       "CREATE TRIGGER no_settings BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, 'settings "
       "locked'); END");
  auto resolved = resolve_suggestion(db, added->id, "accept");
  ASSERT_FALSE(resolved);
  // The error of the failed setting comes through without a prefix from resolve_suggestion. The
  // status must stay pending, so the suggestion can be resolved again later.
  EXPECT_EQ(resolved.error(), "set_setting: settings locked");
  EXPECT_EQ(get_suggestion(db, added->id)->status, "pending");
}

TEST(Suggestions, a_reply_accepted_twice_adds_two_actions) {
  TempHome home;
  auto db = open_store();
  NewSuggestion reply;
  reply.proposed_json = R"({"platform":"x","conversationId":"c","text":"t"})";
  auto added = add_suggestion(db, "reply", reply, "ai");
  ASSERT_TRUE(added);
  ASSERT_TRUE(resolve_suggestion(db, added->id, "accept"));
  // Resolving does not require a pending status, and a second accept runs the effect again. A
  // caller that wants a single action has to resolve the suggestion only once.
  ASSERT_TRUE(resolve_suggestion(db, added->id, "accept"));
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM actions"), "2");
}

TEST(Endpoints, adding_with_a_conversation_marks_it_a_bot_conversation) {
  TempHome home;
  auto db = open_store();
  // D2 shares only the platform with the new endpoint and x/D1 only the conversation id. Marking
  // just slack/D1 proves that both parts are matched.
  exec(db,
       "INSERT INTO conversations (platform, conversation_id) VALUES ('slack', 'D1'), ('slack', "
       "'D2'), ('x', 'D1')");
  // The kind is passed as nullopt here, and the command fills in "bot".
  auto endpoint = commands::add_endpoint(db, "Helper", "slack", std::string("D1"), std::nullopt,
                                         std::nullopt, std::string("files reports"));
  ASSERT_TRUE(endpoint) << endpoint.error();
  EXPECT_TRUE(
      std::regex_match((*endpoint)["id"].get<std::string>(), std::regex("ep_[0-9a-f]{12}")));
  std::vector<std::string> keys;
  for (const auto& [key, value] : endpoint->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "platform", "conversation_id",
                                            "account_id", "kind", "capabilities", "enabled",
                                            "created_at", "updated_at"}));
  EXPECT_EQ((*endpoint)["kind"], "bot");
  // The flag is a JSON boolean, not the integer that the column holds.
  EXPECT_EQ((*endpoint)["enabled"], true);
  EXPECT_EQ(scalar(db,
                   "SELECT group_concat(platform || '/' || conversation_id) FROM conversations "
                   "WHERE kind = 'bot'"),
            "slack/D1");

  // Without a conversation id there is nothing to mark, so the number of bot conversations stays
  // at 1.
  ASSERT_TRUE(
      add_endpoint(db, "Gate", "slack", std::nullopt, std::nullopt, "gateway", std::nullopt));
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM conversations WHERE kind = 'bot'"), "1");
}

TEST(Endpoints, listing_is_enabled_only_in_byte_order_and_updates_keep_absent_fields) {
  TempHome home;
  auto db = open_store();
  auto lower =
      add_endpoint(db, "alpha", "slack", std::nullopt, std::nullopt, "bot", std::string("caps"));
  auto upper = add_endpoint(db, "Zulu", "slack", std::nullopt, std::nullopt, "bot", std::nullopt);
  ASSERT_TRUE(lower && upper);
  auto listed = commands::list_endpoints(db);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  // Zulu was added second but comes first, because an uppercase Z has a lower byte value than a
  // lowercase a. An order that ignores case would put alpha first.
  EXPECT_EQ((*listed)[0]["name"], "Zulu");

  // The time is moved far back so that an update made in the same second as the insert still shows
  // as a change.
  exec(db, "UPDATE endpoints SET updated_at = '2000-01-01 00:00:00'");
  // Only the enabled flag is given. The two nullopt arguments mean keep the stored value, so the
  // name and capabilities must survive.
  auto disabled = update_endpoint(db, lower->id, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(disabled);
  EXPECT_FALSE(disabled->enabled);
  EXPECT_EQ(disabled->capabilities, std::optional<std::string>("caps"));
  EXPECT_EQ(disabled->name, "alpha");
  // A disabled endpoint drops out of the list but can still be loaded by its id.
  EXPECT_EQ(list_endpoints(db)->size(), 1u);
  EXPECT_FALSE(get_endpoint(db, lower->id)->enabled);

  // An update without any field still succeeds and renews updated_at, so it also works as a plain
  // touch.
  auto touched = update_endpoint(db, upper->id, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(touched);
  EXPECT_NE(touched->updated_at, "2000-01-01 00:00:00");
  EXPECT_EQ(touched->name, "Zulu");
  EXPECT_EQ(update_endpoint(db, "ep_none", std::string("n"), std::nullopt, std::nullopt).error(),
            "Failed to load endpoint: Query returned no rows");
}

TEST(Endpoints, any_non_zero_enabled_reads_true) {
  TempHome home;
  auto db = open_store();
  // The value 2 shows that the flag is tested against zero, not compared with 1.
  exec(db, "INSERT INTO endpoints (id, name, platform, enabled) VALUES ('ep_a', 'A', 'x', 2)");
  EXPECT_TRUE(get_endpoint(db, "ep_a")->enabled);
}

}  // namespace
}  // namespace local_state
