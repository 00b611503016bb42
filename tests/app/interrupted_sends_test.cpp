// A send cut off by the end of the application: the next start marks it "failed" with a text that
// says it may or may not have gone out, leaves the browser extension's sends alone, and sends it
// again only when it is approved again.
#include <gtest/gtest.h>

#include <thread>

#include "app/action_sending.h"
#include "bridge/browser_sends.h"
#include "support/fake_bridge.h"
#include "support/temp_home.h"
#include "support/test_shell_process.h"
#include "util/files.h"

namespace {

using testing_support::FakeBridge;
using testing_support::TestShellProcess;
using util::Json;
namespace fs = std::filesystem;

class InterruptedSends : public testing::Test {
 protected:
  InterruptedSends() { fs::create_directories(user); }
  std::unique_ptr<TestShellProcess> start() {
    return TestShellProcess::start(home.path().string(), user.string());
  }
  // "status|result|error" of the action, read through the ledger's command.
  static std::string status(TestShellProcess& shell, const std::string& id) {
    Json listed = shell.invoke("list_actions", {{"limit", 100}});
    for (const Json& a : listed["value"])
      if (a["id"] == id)
        return a["status"].get<std::string>() + "|" + a["result"].dump() + "|" + a["error"].dump();
    return "missing";
  }
  size_t sends(const FakeBridge& bridge) {
    size_t count = 0;
    for (const Json& request : bridge.requests()) count += request["action"] == "send";
    return count;
  }

  testing_support::TempHome home;
  fs::path user = home.path() / "user";
};

TEST_F(InterruptedSends,
       the_next_start_fails_a_direct_send_left_executing_and_approving_it_sends_it_once) {
  // A bridge that takes the send and never answers: the application ends while it waits.
  auto bridge = std::make_unique<FakeBridge>(FakeBridge::in_bin(home.path()), Json::object());
  auto first = start();
  ASSERT_TRUE(first);
  const std::string whatsapp =
      first->invoke("add_action", {{"actionType", "reply"},
                                   {"sourcePlatform", "whatsapp"},
                                   {"targetRef", "w1@s.whatsapp.net"},
                                   {"payload", "On my way"}})["value"]["id"];
  {
    // A Slack send handed to the browser extension, and a task some agent marked under way.
    auto db = testing_support::open_store();
    testing_support::exec(db, R"(
      INSERT INTO actions (id, created_by, type, source_platform, target_ref, payload, status, updated_at) VALUES
        ('act_slack', 'kavor', 'send', 'slack', 'D1', 'yo', 'executing', datetime('now', '-1 minute')),
        ('act_task', 'kavor', 'task', 'whatsapp', 'w2', 'x', 'executing', datetime('now', '-1 hour'));
      INSERT INTO action_attempts (id, action_id, channel, state, handed_at, relayed_at) VALUES
        ('att_slack', 'act_slack', 'browser', 'relayed', datetime('now', '-1 minute'),
         datetime('now', '-1 minute'));
    )");
  }
  std::thread approving([&] {
    (void)first->invoke("approve_action", {{"id", whatsapp}, {"approve", true}});
  });
  const bool taken = bridge->wait_until([](const std::vector<Json>& records) {
    for (const Json& r : records)
      if (r.value("event", "") == "request" && r["request"]["action"] == "send") return true;
    return false;
  });
  if (taken) {
    auto db = testing_support::open_store();
    EXPECT_EQ(
        testing_support::scalar(db, "SELECT status FROM actions WHERE id = '" + whatsapp + "'"),
        "executing");
  }
  first->kill();
  approving.join();
  ASSERT_TRUE(taken);
  ASSERT_EQ(sends(*bridge), 1u);

  bridge = std::make_unique<FakeBridge>(
      FakeBridge::in_bin(home.path()),
      Json{{"replies", {{"send", {{"result", {{"messageId", "wa-1"}}}}}}}});
  auto second = start();
  ASSERT_TRUE(second);
  EXPECT_EQ(status(*second, whatsapp),
            "failed|null|" + Json(std::string(app::kInterruptedSendError)).dump());
  EXPECT_EQ(status(*second, "act_slack"), "executing|null|null");
  EXPECT_EQ(status(*second, "act_task"), "executing|null|null");
  EXPECT_EQ(sends(*bridge), 1u) << "nothing is sent again on its own";

  // The extension's send is still its own; the failed one goes out once more when approved.
  EXPECT_EQ(second->invoke("approve_action", {{"id", "act_slack"}, {"approve", true}})["error"],
            "Action act_slack is being sent right now");
  Json approved = second->invoke("approve_action", {{"id", whatsapp}, {"approve", true}});
  ASSERT_EQ(approved["ok"], true) << approved.dump();
  EXPECT_EQ(approved["value"]["status"], "done");
  EXPECT_EQ(approved["value"]["result"], "wa-1");
  EXPECT_EQ(sends(*bridge), 2u);
  EXPECT_EQ(second->invoke("approve_action", {{"id", whatsapp}, {"approve", true}})["error"],
            "Action " + whatsapp + " was already sent");
  EXPECT_EQ(sends(*bridge), 2u);
}

// A browser send nobody confirmed: once its command has left the outbox and ten minutes passed,
// the next start fails it with a text that says it may have gone out, and it can be approved
// again. One whose command still waits for its browser stays under way.
TEST_F(InterruptedSends, the_next_start_fails_a_browser_send_unconfirmed_for_ten_minutes) {
  {
    auto db = testing_support::open_store();
    testing_support::exec(db, R"(
      INSERT INTO connections (id, platform, status, enabled, method, external_id, workspace_hint) VALUES
        ('c-slack', 'slack', 'active', 1, 'extension', 'me', 'acme');
      INSERT INTO connection_sources (connection_id, chrome_profile_id, is_primary) VALUES ('c-slack', 'Work', 1);
      INSERT INTO conversations (platform, conversation_id, name, connection_id) VALUES
        ('slack', 'D1', 'Ann', 'c-slack'), ('slack', 'D2', 'Bo', 'c-slack');
      INSERT INTO actions (id, created_by, type, source_platform, target_ref, payload, status, updated_at) VALUES
        ('act_lost', 'kavor', 'send', 'slack', 'D1', 'yo', 'executing', datetime('now', '-11 minutes')),
        ('act_waiting', 'kavor', 'send', 'slack', 'D2', 'hey', 'executing', datetime('now', '-11 minutes'));
      INSERT INTO action_attempts (id, action_id, channel, state, queued_at, handed_at, relayed_at) VALUES
        ('att_lost', 'act_lost', 'browser', 'relayed', datetime('now', '-11 minutes'),
         datetime('now', '-11 minutes'), datetime('now', '-11 minutes')),
        ('att_waiting', 'act_waiting', 'browser', 'queued', datetime('now', '-11 minutes'), NULL,
         NULL);
    )");
  }
  const fs::path outbox = home.path() / "outbox";
  fs::create_directories(outbox);
  const std::string waiting =
      R"({"actionId":"act_waiting","attemptId":"att_waiting","type":"send_message"})";
  ASSERT_TRUE(util::files::write_atomic(outbox / "cmd-Home.json", waiting));

  auto shell = start();
  ASSERT_TRUE(shell);
  EXPECT_EQ(status(*shell, "act_lost"),
            "failed|null|" + Json(std::string(native_messaging::kUnconfirmedError)).dump());
  EXPECT_EQ(status(*shell, "act_waiting"), "executing|null|null");
  EXPECT_EQ(shell->invoke("approve_action", {{"id", "act_waiting"}, {"approve", true}})["error"],
            "Action act_waiting is being sent right now");
  EXPECT_EQ(
      util::files::read_text(outbox / "cmd-Home.json", util::files::FileKind::document).value(),
      waiting);

  Json approved = shell->invoke("approve_action", {{"id", "act_lost"}, {"approve", true}});
  ASSERT_EQ(approved["ok"], true) << approved.dump();
  EXPECT_EQ(approved["value"]["status"], "executing");
  auto queued = util::parse_json(
      util::files::read_text(outbox / "cmd-Work.json", util::files::FileKind::document)
          .value_or(""));
  ASSERT_TRUE(queued);
  EXPECT_EQ((*queued)["actionId"], "act_lost");
  EXPECT_EQ((*queued)["text"], "yo");
}

}  // namespace
