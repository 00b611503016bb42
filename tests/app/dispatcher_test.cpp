/*
 * Sends commands by name with JSON arguments and checks the answers: which names match, how
 * argument errors read, and how results and failures come back as JSON. The fixture's call, value
 * and error helpers serve the tests that need an application already set up. The last two tests do
 * without it: one dispatches against an application holding no state, the other only reads the
 * command table.
 */
#include "app/dispatcher.h"

#include "support/app_fixture.h"

namespace {

using testing_support::AppFixture;
using util::Json;

using DispatcherTest = AppFixture;

TEST_F(DispatcherTest, names_match_exactly) {
  // Near misses in case, trailing space, an extra letter and the empty name: none is folded or
  // trimmed into a match. An unmatched name gives no answer at all, not a failed one.
  for (const char* name : {"Get_setting", "get_setting ", "get_settings", "", "GET_SETTING"})
    EXPECT_FALSE(call(name, {{"key", "k"}})) << '"' << name << '"';
  EXPECT_TRUE(call("get_setting", {{"key", "k"}}));
  EXPECT_EQ(app::Dispatcher::unknown_command("get_settings"), "Unknown command: get_settings");
}

TEST_F(DispatcherTest, argument_errors_name_the_key_and_the_command) {
  // The range of limit depends on the command: signed 64-bit, unsigned 64-bit or unsigned 32-bit,
  // so 4294967296 is one past the top of the last. A number written with a fraction is refused
  // even when whole, as 2.0 shows.
  struct Case {
    const char* command;
    Json args;
    const char* error;
  } cases[] = {
      {"get_setting", Json::object(),
       "Invalid arguments for command get_setting: missing required key key"},
      {"set_setting",
       {{"key", "k"}, {"value", nullptr}},
       "Invalid arguments for command set_setting: key value must be a string, not null"},
      {"db_person_messages",
       {{"personId", "p"}, {"limit", 2.5}},
       "Invalid arguments for command db_person_messages: key limit must be a whole number from "
       "-9223372036854775808 to 9223372036854775807, not 2.5"},
      {"db_person_messages",
       {{"personId", "p"}, {"limit", 2.0}},
       "Invalid arguments for command db_person_messages: key limit must be a whole number from "
       "-9223372036854775808 to 9223372036854775807, not 2.0"},
      {"set_conversation_status",
       {{"platform", "slack"}},
       "Invalid arguments for command set_conversation_status: missing required key "
       "conversationId"},
      {"request_extension_fetch",
       {{"profileId", "p"}, {"platforms", {"slack", 3}}},
       "Invalid arguments for command request_extension_fetch: key platforms must be an array of "
       "strings, not [\"slack\",3]"},
      {"recent_activity",
       {{"limit", -1}},
       "Invalid arguments for command recent_activity: key limit must be a whole number from 0 to "
       "18446744073709551615, not -1"},
      {"list_notifications",
       {{"limit", 4294967296}},
       "Invalid arguments for command list_notifications: key limit must be a whole number from 0 "
       "to 4294967295, not 4294967296"},
      {"update_endpoint",
       {{"id", "e"}, {"enabled", "true"}},
       "Invalid arguments for command update_endpoint: key enabled must be true or false, not "
       "\"true\""},
  };
  for (const auto& c : cases) EXPECT_EQ(error(c.command, c.args), c.error) << c.command;
}

TEST_F(DispatcherTest, optional_arguments_missing_or_null_reach_the_function_as_absent) {
  // The people listing's own default applies without a limit; -1 reaches the function unchanged.
  EXPECT_TRUE(value("db_list_people").is_object());
  EXPECT_TRUE(value("db_list_people", {{"limit", nullptr}}).is_object());
  EXPECT_TRUE(value("db_list_people", {{"limit", -1}}).is_object());
  // Null stands for absent only where the key is optional; set_setting's required value is refused
  // when null.
  EXPECT_TRUE(value("list_notifications", {{"includeMuted", nullptr}}).is_array());
}

TEST_F(DispatcherTest, results_follow_their_kinds_and_undeclared_keys_are_ignored) {
  // Must run before the write below: a setting never stored reads as null, while one stored as an
  // empty string reads back as "".
  EXPECT_EQ(value("get_setting", {{"key", "draft_tone"}, {"unused", 1}}), nullptr);
  EXPECT_EQ(value("set_setting", {{"key", "draft_tone"}, {"value", ""}}), nullptr);
  EXPECT_EQ(value("get_setting", {{"key", "draft_tone"}}), "");
  // Compares the raw text, so dataDir must also come first; its opening is 11 characters long.
  EXPECT_EQ(call("get_data_paths")->json.substr(0, 11), R"({"dataDir":)");
}

TEST_F(DispatcherTest, a_json_value_argument_takes_strings_and_null_for_the_function_to_judge) {
  // Both values pass the argument check because the key is present, so the refusal carries the
  // command's own prefix.
  for (const Json& update : {Json("text"), Json(nullptr)})
    EXPECT_TRUE(error("update_connection", {{"id", "conn_x"}, {"update", update}})
                    .starts_with("Invalid update: "))
        << update;
  EXPECT_EQ(error("update_connection", {{"id", "conn_x"}}),
            "Invalid arguments for command update_connection: missing required key update");
}

TEST_F(DispatcherTest, a_poisoned_store_lock_answers_the_lock_error) {
  try {
    // The guard must still be held when the exception leaves this block, since unwinding through
    // it is what poisons the lock.
    auto guard = application.state<app::AppState>()->db.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(error("get_setting", {{"key", "k"}}),
            "Lock error: poisoned lock: another task failed inside");
}

TEST(DispatcherState, a_command_whose_state_is_not_registered_names_it) {
  testing_support::TempHome home;
  platform::HeadlessShell shell;
  app::Application application(shell);  // not set up: no AppState
  app::Dispatcher dispatcher(app::command_table());
  auto answer = dispatcher.dispatch(application, "get_setting", {{"key", "k"}});
  // The name is known, so an answer exists and reports failure.
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->json,
            R"("Command get_setting needs AppState, which the application has not set up")");
}

TEST(DispatcherRows, every_command_name_is_unique) {
  auto table = app::command_table();
  std::set<std::string> names;
  // A repeated name makes the insert report false, and the loop still checks the remaining rows.
  for (const auto& row : table) EXPECT_TRUE(names.insert(row.name).second) << row.name;
}

}  // namespace
