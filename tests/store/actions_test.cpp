/*
 * Exercises the table of actions and the guard that decides whether a message may be sent now.
 * Each test that needs a database opens a store in its own temporary home, fills it through the
 * API or with raw SQL as another program would, and compares what the functions return with what
 * the table holds. The action tests follow rows through creation, listing, status changes and
 * payload edits, including rows that cannot be read. The guard tests store one earlier action and
 * vary its type, status, age, target and text against a new send.
 */
#include "store/actions.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/log_capture.h"
#include "support/temp_home.h"
#include "util/time.h"

namespace local_state {
namespace {

using testing_support::exec;
using testing_support::LogCapture;
using testing_support::open_store;
using testing_support::scalar;
using testing_support::TempHome;

// Only the creator and type are supplied; the id, status and times are filled in. Both times must
// be equal, so creation has to use one stamp for the two columns.
TEST(Actions, a_new_action_reads_back_proposed_with_nulls_and_one_time) {
  TempHome home;
  auto db = open_store();
  auto added = add_action(db, "user", "task", {});
  ASSERT_TRUE(added) << added.error();
  EXPECT_TRUE(std::regex_match(added->id, std::regex("act_[0-9a-f]{12}"))) << added->id;
  EXPECT_EQ(added->status, ActionStatus::proposed);
  EXPECT_EQ(added->created_at, added->updated_at);

  // The keys are collected in their stored order, so the comparison pins the order of the fields
  // as well as their names.
  util::OrderedJson json = to_json(*added);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id", "created_by", "type", "source_platform", "source_conversation_id",
                      "source_message_id", "from_connection_id", "target_kind", "target_ref",
                      "payload", "status", "result", "error", "created_at", "updated_at"}));
  // Absent values are written as null, not left out. Indexing a missing key would itself add a
  // null, so it is the key list above that proves the fields are there.
  for (const char* key :
       {"source_platform", "source_conversation_id", "source_message_id", "from_connection_id",
        "target_kind", "target_ref", "payload", "result", "error"})
    EXPECT_TRUE(json[key].is_null()) << key;
  EXPECT_EQ(json["created_by"], "user");
}

// The insert names neither creator, status nor times, so a readable action depends on the defaults
// in the table.
TEST(Actions, rows_of_an_outside_writer_read_back_with_the_default_creator) {
  TempHome home;
  auto db = open_store();
  exec(db, "INSERT INTO actions (id, type, target_ref) VALUES ('act_outside0001', 'send', 'c1')");
  auto action = get_action(db, "act_outside0001");
  ASSERT_TRUE(action) << action.error();
  EXPECT_EQ(action->created_by, "kavor");
  EXPECT_EQ(action->target_ref, std::optional<std::string>("c1"));
}

TEST(Actions, listing_is_newest_first_within_status_and_limit) {
  TempHome home;
  auto db = open_store();
  exec(
      db,
      "INSERT INTO actions (id, type, status, created_at) VALUES "
      "('a1','send','done','2024-01-01 00:00:01'), ('a2','send','done','2024-01-01 00:00:03'), "
      "('a3','send','proposed','2024-01-01 00:00:04'), ('a4','send','done','2024-01-01 00:00:02')");
  auto ids = [](const std::vector<Action>& actions) {
    std::vector<std::string> out;
    for (const auto& a : actions) out.push_back(a.id);
    return out;
  };
  // The status filter applies before the limit: "a3" is the newest row but is not done, so the two
  // places go to "a2" (second 3) and "a4" (second 2), and "a1" is cut.
  auto done = list_actions(db, ActionStatus::done, 2);
  ASSERT_TRUE(done);
  EXPECT_EQ(ids(*done), (std::vector<std::string>{"a2", "a4"}));
  // A negative limit means no limit, while zero, further down, gives an empty list and not an
  // error.
  auto all = list_actions(db, std::nullopt, -1);
  ASSERT_TRUE(all);
  EXPECT_EQ(ids(*all), (std::vector<std::string>{"a3", "a2", "a4", "a1"}));
  EXPECT_TRUE(list_actions(db, std::nullopt, 0)->empty());
  EXPECT_TRUE(list_actions(db, ActionStatus::failed, 10)->empty());
}

// The payload is a blob where text is expected. Such a row fails the whole listing with an error
// naming the column, unlike a row with an unknown status, which is only left out.
TEST(Actions, a_listed_row_that_cannot_be_read_fails_the_listing) {
  TempHome home;
  auto db = open_store();
  exec(db, "INSERT INTO actions (id, type, payload) VALUES ('a1','send', x'00')");
  auto listed = list_actions(db, std::nullopt, 10);
  ASSERT_FALSE(listed);
  EXPECT_NE(listed.error().find("payload"), std::string::npos) << listed.error();
}

// Every status goes from its stored text to the enum and back out through JSON, so a name that
// differs between reading and writing is caught.
TEST(Actions, each_status_reads_into_its_value_and_writes_out_as_the_same_text) {
  TempHome home;
  auto db = open_store();
  const struct {
    const char* text;
    ActionStatus status;
  } cases[] = {{"proposed", ActionStatus::proposed}, {"approved", ActionStatus::approved},
               {"rejected", ActionStatus::rejected}, {"executing", ActionStatus::executing},
               {"done", ActionStatus::done},         {"failed", ActionStatus::failed}};
  for (const auto& c : cases) {
    const std::string id = std::string("a_") + c.text;
    exec(db,
         "INSERT INTO actions (id, created_by, type, status, created_at, updated_at) VALUES ('" +
             id + "', 'agent', 'task', '" + c.text +
             "', '2024-01-01 00:00:00', '2024-01-01 00:00:00')");
    auto found = get_action(db, id);
    ASSERT_TRUE(found) << c.text << ": " << found.error();
    EXPECT_EQ(found->status, c.status) << c.text;
    // Comparing the complete text pins field order, nulls and the unchanged time format. That
    // works because both times are fixed in the insert.
    EXPECT_EQ(to_json(*found).dump(),
              "{\"id\":\"" + id +
                  "\",\"created_by\":\"agent\",\"type\":\"task\",\"source_platform\":null,"
                  "\"source_conversation_id\":null,\"source_message_id\":null,"
                  "\"from_connection_id\":null,\"target_kind\":null,\"target_ref\":null,"
                  "\"payload\":null,\"status\":\"" +
                  c.text +
                  "\",\"result\":null,\"error\":null,\"created_at\":\"2024-01-01 00:00:00\","
                  "\"updated_at\":\"2024-01-01 00:00:00\"}")
        << c.text;
  }
}

// The odd row lies between two good ones in time, so the listing must step over it and still
// return both neighbours in order.
TEST(Actions, a_row_with_an_unknown_status_is_left_out_and_warned_about_once) {
  TempHome home;
  auto db = open_store();
  // Written as an outside program writes the table, beside good rows.
  exec(db,
       "INSERT INTO actions (id, type, status, created_at) VALUES "
       "('good_old','send','done','2024-01-01 00:00:01'), "
       "('odd','send','weird','2024-01-01 00:00:02'), "
       "('good_new','task','proposed','2024-01-01 00:00:03')");
  // Capturing has to start before the first listing, because the warning is given only once and
  // would otherwise be missed.
  LogCapture log;
  for (int poll = 0; poll < 3; ++poll) {
    auto listed = list_actions(db, std::nullopt, -1);
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::string> ids;
    for (const auto& a : *listed) ids.push_back(a.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"good_new", "good_old"})) << "poll " << poll;
  }
  auto odd = get_action(db, "odd");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "Failed to load action: Query returned no rows");
  // Three listings and one lookup have met the row by now, yet the warning is counted once, so a
  // caller that polls does not fill the log.
  EXPECT_EQ(log.count("action odd has the unknown status \"weird\""), 1u);
  // The row counts as missing for changes too, with the same error as an id that does not exist.
  EXPECT_EQ(
      change_action_status(db, "odd", {ActionStatus::approved}, ActionStatus::executing).error(),
      "Failed to load action: Query returned no rows");
  // Read with plain SQL because the API hides the row. The other program's text must survive
  // untouched.
  EXPECT_EQ(scalar(db, "SELECT status FROM actions WHERE id = 'odd'"), "weird");
}

TEST(Actions, status_changes_keep_result_and_error_unless_given) {
  TempHome home;
  auto db = open_store();
  auto added = add_action(db, "ai", "reply", {});
  ASSERT_TRUE(added);
  using S = ActionStatus;
  ASSERT_TRUE(change_action_status(db, added->id, {S::proposed}, S::executing));
  // The nullopt stands for the result and means "leave as it is", not "clear"; only the error is
  // written here.
  ASSERT_TRUE(change_action_status(db, added->id, {S::executing}, S::failed, std::nullopt,
                                   std::string("boom")));
  // A failed action may go back to executing, which is how a retry starts. The error of the first
  // attempt stays in the row.
  ASSERT_TRUE(change_action_status(db, added->id, {S::failed}, S::executing));
  auto second = change_action_status(db, added->id, {S::executing}, S::done, std::string("msg-1"));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->moved);
  EXPECT_EQ(second->action.status, ActionStatus::done);
  // The old "boom" remains beside the new result, so an error in a row does not mean that the
  // action failed; the status decides that.
  EXPECT_EQ(second->action.error, std::optional<std::string>("boom"));
  EXPECT_EQ(second->action.result, std::optional<std::string>("msg-1"));

  // A payload edit is accepted even for a finished action and leaves the status alone.
  auto payload = update_action_payload(db, added->id, "edited");
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->payload, std::optional<std::string>("edited"));
  EXPECT_EQ(payload->status, ActionStatus::done);
}

// Each call reports the load error instead of quietly succeeding on zero rows, and the count shows
// that no update creates the row it did not find.
TEST(Actions, updates_of_a_missing_id_fail_with_the_load_error_and_write_nothing) {
  TempHome home;
  auto db = open_store();
  const std::string missing = "Failed to load action: Query returned no rows";
  EXPECT_EQ(get_action(db, "act_nope").error(), missing);
  EXPECT_EQ(
      change_action_status(db, "act_nope", {ActionStatus::executing}, ActionStatus::done).error(),
      missing);
  EXPECT_EQ(update_action_payload(db, "act_nope", "x").error(), missing);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM actions"), "0");
}

// A change applies only from the statuses it expects; a late writer finds the row moved on and
// leaves it, and a change the lifecycle refuses writes nothing.
TEST(Actions, a_status_change_applies_only_from_the_status_it_expects) {
  using S = ActionStatus;
  // One change and what becomes of it: the status in the row, the statuses the caller expects, and
  // the one it asks for.
  struct Case {
    const char* stored;
    std::vector<S> from;
    S to;
    const char* outcome;  // "moved", "kept" or the error
  };
  // Two conditions apply. An executing row asked to move from proposed or approved to rejected is
  // "kept", since its status is not among those expected. A done row asked to move from done to
  // rejected matches the expectation, but the lifecycle forbids that step, so the answer is an
  // error.
  const Case cases[] = {
      {"executing", {S::executing}, S::done, "moved"},
      {"done", {S::executing}, S::failed, "kept"},  // a late failure after a success
      {"failed", {S::executing}, S::done, "kept"},  // a late result after the time-out rule
      {"failed", {S::failed}, S::done, "moved"},    // the late answer to the attempt it expired
      {"executing", {S::proposed, S::approved}, S::rejected, "kept"},
      {"approved", {S::proposed, S::approved}, S::rejected, "moved"},
      {"approved", {S::approved}, S::executing, "moved"},
      {"executing", {S::executing}, S::approved, "moved"},  // a claim undone
      {"done", {S::done}, S::rejected, "Action a1 cannot go from done to rejected"},
      {"rejected", {S::rejected}, S::failed, "Action a1 cannot go from rejected to failed"},
      // A browser's ok to an earlier attempt: the message went out, whatever the user did since.
      {"rejected", {S::rejected}, S::done, "moved"},
      {"approved", {S::approved}, S::done, "moved"},
      {"done", {S::done}, S::executing, "Action a1 cannot go from done to executing"},
      {"approved", {S::approved}, S::failed, "Action a1 cannot go from approved to failed"},
  };
  // A new store for each case lets the id "a1" be used again and keeps the later query, which has
  // no WHERE, down to one row.
  for (const Case& c : cases) {
    TempHome home;
    auto db = open_store();
    exec(db, std::string("INSERT INTO actions (id, type, status) VALUES ('a1', 'send', '") +
                 c.stored + "')");
    auto changed = change_action_status(db, "a1", c.from, c.to, std::string("r"));
    // A row that has moved on is not an error: the call succeeds with `moved` false, so callers
    // must look at that flag before assuming their change was made.
    const std::string outcome = !changed ? changed.error() : changed->moved ? "moved" : "kept";
    EXPECT_EQ(outcome, c.outcome) << c.stored << " -> " << status_name(c.to);
    // Reads the column directly, so that "kept" and the refusals are shown to have left the stored
    // status as it was.
    EXPECT_EQ(scalar(db, "SELECT status FROM actions"),
              outcome == "moved" ? std::string(status_name(c.to)) : std::string(c.stored));
  }
}

// Matching is exact, so "Done" with a capital is no status. The list is written by hand, and a new
// status has to be added here to be covered.
TEST(Actions, every_status_name_reads_back_as_its_status_and_others_as_none) {
  for (auto status : {ActionStatus::proposed, ActionStatus::approved, ActionStatus::rejected,
                      ActionStatus::executing, ActionStatus::done, ActionStatus::failed})
    EXPECT_EQ(parse_status(status_name(status)), status);
  EXPECT_EQ(parse_status("queued"), std::nullopt);
  EXPECT_EQ(parse_status("Done"), std::nullopt);
}

// Stores the one earlier action that the send guard weighs.
void store_earlier(Connection& db, const char* type, const char* status,
                   const std::optional<std::string>& target, const char* payload,
                   const std::string& updated_at) {
  // Writes the row directly because the guard's answer depends on the status and the time of last
  // update, which adding an action sets by itself. An empty target is bound as NULL.
  auto insert = db.prepare(
      "INSERT INTO actions (id, type, status, target_ref, payload, updated_at) "
      "VALUES ('act_1', ?1, ?2, ?3, ?4, ?5)");
  // A fatal assertion returns only from this helper, not from the test that called it, so the test
  // goes on after a failed insert.
  ASSERT_TRUE(insert);
  ASSERT_TRUE(insert->bind(type, status, target, payload, updated_at));
  ASSERT_TRUE(insert->run());
}

// Each row: the earlier action (type, status, seconds since its last update, target, payload), the
// guard's arguments, and its answer ("" lets the send go ahead).
TEST(SendGuard, refuses_by_pace_and_by_duplicate_payload) {
  struct Case {
    const char* what;
    const char* type;
    const char* status;
    int age_seconds;
    const char* stored_target;  // nullptr stores NULL
    const char* stored_payload;
    const char* target;
    const char* payload;
    std::string_view answer;
  };
  // An empty view stands for "no refusal" in the table below.
  const std::string_view ok;
  // Pace applies to sends and replies that are executing or done less than five seconds ago,
  // whatever the target. A duplicate is the exact same text to another target within 86400
  // seconds; a stored NULL counts as another target. The rows at 1 second with text "x" for both A
  // and B would meet both rules, so their passing shows that the type or status exempts them from
  // each.
  const Case cases[] = {
      {"send done 3 s ago", "send", "done", 3, "A", "x", "B", "y", kTooSoonRefusal},
      {"send done 6 s ago", "send", "done", 6, "A", "x", "B", "y", ok},
      {"reply executing 3 s ago", "reply", "executing", 3, "A", "x", "A", "y", kTooSoonRefusal},
      {"delegate done 1 s ago", "delegate", "done", 1, "A", "x", "B", "x", ok},
      {"follow done 1 s ago", "follow", "done", 1, "A", "x", "B", "x", ok},
      {"approved send 1 s ago", "send", "approved", 1, "A", "x", "B", "x", ok},
      {"failed send 1 s ago", "send", "failed", 1, "A", "x", "B", "x", ok},
      {"proposed send 1 s ago", "send", "proposed", 1, "A", "x", "B", "x", ok},
      {"same text, other target", "reply", "executing", 600, "A", "hello", "B", "hello",
       kDuplicateRefusal},
      {"same text, same target", "reply", "executing", 600, "A", "hello", "A", "hello", ok},
      {"text in another case", "reply", "executing", 600, "A", "hello", "B", "Hello", ok},
      {"same text a day later", "reply", "done", 86400 + 5, "A", "hello", "B", "hello", ok},
      {"same text just within a day", "reply", "done", 86400 - 60, "A", "hello", "B", "hello",
       kDuplicateRefusal},
      {"earlier send without a target", "send", "done", 600, nullptr, "hello", "B", "hello",
       kDuplicateRefusal},
      {"rejected with the same text", "reply", "rejected", 600, "A", "hello", "B", "hello", ok},
  };
  for (const Case& c : cases) {
    TempHome home;
    auto db = open_store();
    std::optional<std::string> target;
    if (c.stored_target) target = c.stored_target;
    // SQLite makes the stamp from the real clock in whole seconds, so a row can be up to a second
    // older than its nominal age. The ages 3 and 6 keep clear of the five-second limit, and 60
    // seconds short of a day leaves time for the test to run.
    store_earlier(
        db, c.type, c.status, target, c.stored_payload,
        scalar(db, "SELECT datetime('now', '-" + std::to_string(c.age_seconds) + " seconds')"));
    auto guard = can_send(db, "slack", c.target, c.payload);
    if (c.answer.empty()) {
      EXPECT_TRUE(guard) << c.what << ": " << guard.error();
    } else {
      // Must be fatal, because the next line reads the error, which exists only when the guard
      // refused.
      ASSERT_FALSE(guard) << c.what;
      EXPECT_EQ(guard.error(), c.answer) << c.what;
    }
  }
}

// The gap is counted in whole milliseconds from the last send's stamp to the clock, so a gap of
// exactly five seconds is never read as four.
TEST(SendGuard, the_pace_check_lets_a_send_through_from_exactly_five_seconds) {
  struct Case {
    const char* stamp;  // the earlier send's updated_at
    const char* now;
    bool allowed;
  };
  // From 12:00:00 to 12:00:04.999 is 4999 ms, which is refused; one more millisecond makes 5000
  // and passes. The pair around midnight has the same two gaps across a change of date. A stamp
  // five seconds ahead gives -5000 ms, also below the limit, and is refused.
  const Case cases[] = {
      {"2026-03-01 12:00:00", "2026-03-01T12:00:04.999Z", false},
      {"2026-03-01 12:00:00", "2026-03-01T12:00:05.000Z", true},
      {"2026-03-01 12:00:00", "2026-03-01T12:00:05.001Z", true},
      {"2026-03-01 23:59:57", "2026-03-02T00:00:01.999Z", false},
      {"2026-03-01 23:59:57", "2026-03-02T00:00:02.000Z", true},
      // Stamps written by another program, with fractions of a second.
      {"2026-03-01T12:00:00.250Z", "2026-03-01T12:00:05.249Z", false},
      {"2026-03-01 12:00:00.250", "2026-03-01T12:00:05.250Z", true},
      // A stamp ahead of the clock is a send just made.
      {"2026-03-01 12:00:10", "2026-03-01T12:00:05.000Z", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stamp) + " then " + c.now);
    TempHome home;
    auto db = open_store();
    store_earlier(db, "send", "done", "A", "x", c.stamp);
    // The clock is pinned only around the guard call and released before the assertions, since a
    // fatal one returns early and would leave it pinned for later tests.
    util::time::set_now_for_tests(util::time::parse_rfc3339(c.now));
    // Target and text both differ from the stored send, so the duplicate rule cannot answer and
    // the result comes from the pace rule alone.
    auto guard = can_send(db, "whatsapp", "B", "y");
    util::time::set_now_for_tests(std::nullopt);
    if (c.allowed) {
      EXPECT_TRUE(guard) << guard.error();
    } else {
      ASSERT_FALSE(guard);
      EXPECT_EQ(guard.error(), kTooSoonRefusal);
    }
  }
}

// With an empty table there is no last stamp to measure from, and that must count as permission,
// or the first message could not go out.
TEST(SendGuard, passes_with_no_sent_actions) {
  TempHome home;
  auto db = open_store();
  EXPECT_TRUE(can_send(db, "whatsapp", "c1", "hi"));
}

}  // namespace
}  // namespace local_state
