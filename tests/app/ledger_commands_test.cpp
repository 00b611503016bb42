// The agent ledger's commands and approval through the running test shell, as other clients of the
// command surface call them.
#include <gtest/gtest.h>

#include "bridge/outbox.h"
#include "fakes/fake_osascript.h"
#include "fixtures/chat_db.h"
#include "fixtures/gmail_thread.h"
#include "sources/imessage.h"
#include "support/fake_gog.h"
#include "support/temp_home.h"
#include "support/test_shell_process.h"
#include "util/files.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempHome;
using testing_support::TestShellProcess;

// Each test starts the shell itself rather than in the constructor, so that it can first put fake
// programs and rows in place for the process to find.
class LedgerCommands : public testing::Test {
 protected:
  LedgerCommands() {
    fs::create_directories(home.path() / "user");
    // Changes HOME for the test process too, so a path worked out here from HOME falls in the same
    // user folder that the tests hand to `TestShellProcess::start`.
    setenv("HOME", (home.path() / "user").c_str(), 1);
  }
  // A refused command marks the test as failed but does not stop it, and the lines after it still
  // run. Calls that are meant to be refused go to `shell->invoke` directly.
  util::Json ok(const std::string& command, const util::Json& args = util::Json::object()) {
    util::Json answer = shell->invoke(command, args);
    EXPECT_EQ(answer["ok"], true) << command << ": " << answer.dump();
    return answer["value"];
  }

  TempHome home;
  // Declared after `home` so that it is destroyed first, while the folder the process works in
  // still exists.
  std::unique_ptr<TestShellProcess> shell;
};

TEST_F(LedgerCommands, each_command_applies_its_defaults) {
  shell = TestShellProcess::start(home.path().string(), (home.path() / "user").string());
  ASSERT_TRUE(shell);
  util::Json added = ok("add_action", {{"actionType", "task"}});
  EXPECT_EQ(added["created_by"], "user");
  EXPECT_EQ(added["status"], "proposed");
  // `rfind` with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_TRUE(added["id"].get<std::string>().rfind("act_", 0) == 0);
  for (const char* key :
       {"source_platform", "source_conversation_id", "source_message_id", "from_connection_id",
        "target_kind", "target_ref", "payload", "result", "error"})
    EXPECT_TRUE(added[key].is_null()) << key;
  // With the action above this makes 51 rows, one more than the default limit. The lists below
  // show it: 50 without a limit, 51 with a limit of 100.
  for (int i = 0; i < 50; ++i) ok("add_action", {{"actionType", "reply"}, {"createdBy", "ai"}});

  struct Case {
    std::string command;
    util::Json args;
    size_t count;
  };
  // A status filter is compared exactly. An unknown or capitalised status gives an empty list, not
  // an error.
  const std::vector<Case> lists = {
      {"list_actions", util::Json::object(), 50},
      {"list_actions", {{"limit", 100}}, 51},
      {"list_actions", {{"status", "proposed"}, {"limit", 3}}, 3},
      {"list_actions", {{"status", "done"}}, 0},
      {"list_actions", {{"status", "weird"}}, 0},
      {"list_actions", {{"status", "Proposed"}}, 0},
  };
  for (const Case& c : lists) EXPECT_EQ(ok(c.command, c.args).size(), c.count) << c.args.dump();

  util::Json suggestion = ok("add_suggestion", {{"suggestionType", "merge_person"}});
  EXPECT_EQ(suggestion["source"], "ai");
  EXPECT_TRUE(suggestion["confidence"].is_null());
  EXPECT_EQ(suggestion["status"], "pending");
  const std::string sid = suggestion["id"].get<std::string>();
  ok("add_suggestion", {{"suggestionType", "enrich"}, {"source", "user"}, {"confidence", 0.5}});
  EXPECT_EQ(ok("list_suggestions").size(), 2u);
  EXPECT_EQ(ok("resolve_suggestion", {{"id", sid}, {"outcome", "reject"}})["status"], "rejected");
  // Without a status the list holds pending suggestions only, so the rejected one drops out here
  // but is still found by its status on the next line.
  EXPECT_EQ(ok("list_suggestions").size(), 1u);
  EXPECT_EQ(ok("list_suggestions", {{"status", "rejected"}})[0]["id"], sid);

  const std::string id = added["id"].get<std::string>();
  // Declining does not remove the action: the payload update that follows still finds it and
  // returns the new text.
  ok("approve_action", {{"id", id}, {"approve", false}});
  EXPECT_EQ(ok("update_action_payload", {{"id", id}, {"payload", "changed"}})["payload"],
            "changed");
  EXPECT_EQ(shell->invoke("update_action_payload", {{"id", "act_none"}, {"payload", "x"}})["error"],
            "Failed to load action: Query returned no rows");
  EXPECT_EQ(shell->stop(), 0);
}

// An ok answer means the row reads back. A proposal is read as JSON, so one nested past the limit
// is refused; an action's members are plain text, which reads back whatever it holds.
TEST_F(LedgerCommands, what_the_writing_commands_accept_reads_back) {
  shell = TestShellProcess::start(home.path().string(), (home.path() / "user").string());
  ASSERT_TRUE(shell);
  // Braces nested without keys are not valid JSON either, yet the depth error is the one expected.
  // The text has 600 levels inside the outer object, 601 in all, against a limit of 512.
  const std::string deep = std::string(600, '{') + std::string(600, '}');
  util::Json refused = shell->invoke(
      "add_suggestion", {{"suggestionType", "merge_person"},
                         {"proposedJson", R"({"fromId":"p1","intoId":)" + deep + "}"}});
  EXPECT_EQ(refused, (util::Json{{"ok", false},
                                 {"error",
                                  "Failed to add suggestion: proposed_json is not JSON: "
                                  "nested deeper than 512 levels"}}));
  // The refusal must also leave no row behind, not just answer with an error.
  EXPECT_EQ(ok("list_suggestions").size(), 0u);

  ok("add_suggestion",
     {{"suggestionType", "merge_person"}, {"proposedJson", R"({"fromId":"p1","intoId":"p2"})"}});
  EXPECT_EQ(ok("list_merge_suggestions")["suggestions"].size(), 1u);

  // This is well-formed JSON but 600 levels deep, so it would break the same limit if the payload
  // were parsed on the way in or out.
  const std::string payload = std::string(600, '[') + std::string(600, ']');
  const std::string id = ok("add_action", {{"actionType", "task"}, {"payload", payload}})["id"];
  util::Json listed = ok("list_actions");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], id);
  EXPECT_EQ(listed[0]["payload"], payload);
  EXPECT_EQ(shell->stop(), 0);
}

// Sends one action through each of three channels. The iMessage one is done at once, the email one
// carries the id of the sent mail as its result, and the browser one is only queued, so it stays
// `executing`.
TEST_F(LedgerCommands, an_added_and_approved_action_reaches_its_channel_once) {
  fakes::FakeOsascript osascript{home.path() / "bin"};
  testing_support::FakeGog gog{home.path() / "gog"};
  gog.answer("send", {{"id", "sent-9"}});
  fixtures::ChatDb chat_db(imessage::chat_db_path());
  chat_db.exec(
      "INSERT INTO chat (ROWID, guid, chat_identifier) VALUES (12, 'iMessage;-;+1555', '+1555')");
  {
    // The inner block ends the test's own use of the store before the shell starts on it.
    auto db = testing_support::open_store();
    fixtures::seed_gmail_thread(db);
    testing_support::exec(db, R"(
      INSERT INTO connections (id, platform, status, enabled, method, external_id) VALUES
        ('c-x', 'x', 'active', 1, 'extension', 'me');
      INSERT INTO connection_sources (connection_id, chrome_profile_id, is_primary) VALUES ('c-x', 'Work', 1);
    )");
  }
  shell = TestShellProcess::start(home.path().string(), (home.path() / "user").string());
  ASSERT_TRUE(shell);
  // Delegations do not count for the send guard's pace, so the three go out one after another.
  auto approve = [&](const util::Json& fields) {
    // Copies the fields because the parameter is const and the action type has to be added. The
    // answer to the approval is returned, so callers see the status and result after the send was
    // tried.
    util::Json args = fields;
    args["actionType"] = "delegate";
    const std::string id = ok("add_action", args)["id"].get<std::string>();
    return ok("approve_action", {{"id", id}, {"approve", true}});
  };
  // The target "12" is the ROWID of the chat inserted above.
  EXPECT_EQ(
      approve({{"sourcePlatform", "imessage"}, {"targetRef", "12"}, {"payload", "one"}})["status"],
      "done");
  EXPECT_EQ(osascript.last_args()->back(), "one");
  EXPECT_EQ(
      approve({{"sourcePlatform", "email"}, {"targetRef", "T1"}, {"payload", "two"}})["result"],
      "sent-9");
  // Counted after the approval has answered, so a second send of the same mail would show as 2.
  EXPECT_EQ(gog.calls().size(), 1u);
  util::Json browser =
      approve({{"sourcePlatform", "x"}, {"targetRef", "X1"}, {"payload", "three"}});
  EXPECT_EQ(browser["status"], "executing");
  // The outbox is looked up by the Chrome profile "Work", which the seeded `connection_sources`
  // row ties to the x connection.
  auto queued = util::Json::parse(*util::files::read_text(
      native_messaging::outbox::command_path("Work"), util::files::FileKind::document));
  // The queued command carries the action's id, which ties it back to the ledger row still marked
  // `executing`.
  EXPECT_EQ(queued["actionId"], browser["id"]);
  EXPECT_EQ(queued["text"], "three");
  EXPECT_EQ(shell->stop(), 0);
}

}  // namespace
