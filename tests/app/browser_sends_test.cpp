// Sends carried out by the browser extension, end to end: the application approves and checks,
// real hosts relay to a test extension over their pipes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "app/approved_actions.h"
#include "app/reset.h"
#include "bridge/browser_sends.h"
#include "bridge/extension_commands.h"
#include "bridge/host_files.h"
#include "bridge/outbox.h"
#include "store/actions.h"
#include "support/app_fixture.h"
#include "support/eventually.h"
#include "support/test_extension.h"
#include "support/test_shell_process.h"
#include "util/files.h"
#include "util/time.h"

namespace {

namespace fs = std::filesystem;
namespace outbox = native_messaging::outbox;
using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::exec;
using testing_support::scalar;
using testing_support::TestExtension;
using util::Json;

Json hello(const std::string& profile) {
  return {{"_profile", {{"id", profile}}}};
}

class BrowserSends : public testing_support::AppFixture {
 protected:
  BrowserSends() {
    options.actions.period = std::chrono::hours(1);  // passes run only when a test asks
    exec(db, R"(
      INSERT INTO connections (id, platform, status, enabled, method, external_id, workspace_hint)
        VALUES ('c-slack', 'slack', 'active', 1, 'extension', 'me', NULL);
      INSERT INTO connection_sources (connection_id, chrome_profile_id, is_primary)
        VALUES ('c-slack', 'Work', 1);
      INSERT INTO conversations (platform, conversation_id, name, connection_id)
        VALUES ('slack', 'D1', 'Ann', 'c-slack');
    )");
  }

  // A Slack send approved by the user; its status afterwards.
  std::string approved_send(const std::string& text) {
    // Earlier sends out of the send guard's reach.
    exec(db, "UPDATE actions SET updated_at = datetime('now', '-2 days')");
    const std::string id = value("add_action", {{"actionType", "send"},
                                                {"sourcePlatform", "slack"},
                                                {"targetRef", "D1"},
                                                {"payload", text}})["id"];
    EXPECT_EQ(value("approve_action", {{"id", id}, {"approve", true}})["status"], "executing");
    return id;
  }
  std::string status(const std::string& id) {
    return scalar(
        db, "SELECT status || '|' || IFNULL(error, '-') FROM actions WHERE id = '" + id + "'");
  }
  std::string current_attempt(const std::string& id) {
    return scalar(db, "SELECT id FROM action_attempts WHERE action_id = '" + id +
                          "' ORDER BY rowid DESC LIMIT 1");
  }
  std::string attempt_state(const std::string& attempt) {
    return scalar(db, "SELECT state FROM action_attempts WHERE id = '" + attempt + "'");
  }
  outbox::Place place(const std::string& id) {
    return outbox::place_of([&id](const Json& c) { return c.value("actionId", "") == id; });
  }
  // Moves the attempt's moments, and the action's last change, `minutes` into the past.
  void age(const std::string& id, int minutes) {
    const std::string back = "datetime(X, '-" + std::to_string(minutes) + " minutes')";
    auto moved = [&](const char* column) {
      std::string expression = back;
      expression.replace(expression.find('X'), 1, column);
      return std::string(column) + " = " + expression;
    };
    exec(db, "UPDATE action_attempts SET " + moved("created_at") + ", " + moved("queued_at") +
                 ", " + moved("handed_at") + ", " + moved("relayed_at") + " WHERE action_id = '" +
                 id + "'");
    exec(db, "UPDATE actions SET " + moved("updated_at") + " WHERE id = '" + id + "'");
  }
  void pass() { app::execute_approved_actions(application, backoff); }
  app::RefusalBackoff backoff;
  // The host's frame for the action, read by a browser that is there now.
  Json receive_send(TestExtension& browser, const std::string& id) {
    auto frame = browser.receive(20s);
    EXPECT_TRUE(frame);
    if (!frame) return nullptr;
    EXPECT_EQ((*frame)["actionId"], id);
    return *frame;
  }
  void answer(TestExtension& browser, const std::string& id, bool ok,
              const std::optional<std::string>& attempt) {
    Json result = {{"type", "send_result"}, {"actionId", id}, {"ok", ok}, {"messageId", "m"}};
    if (!ok) result["error"] = "not delivered";
    if (attempt) result["attemptId"] = *attempt;
    browser.send(result);
    browser.send({{"type", "ping"}});
    ASSERT_EQ(browser.receive(), (Json{{"type", "pong"}}));  // the result was handled
  }

  local_state::Connection db = testing_support::open_store();
};

// The browser was closed for longer than the ten-minute rule: the send waited, was not failed, and
// the browser that takes it later decides it.
TEST_F(BrowserSends, a_send_waiting_for_a_closed_browser_is_never_failed_by_the_clock) {
  const std::string id = approved_send("hello");
  age(id, 30);
  pass();
  EXPECT_EQ(status(id), "executing|-");
  TestExtension browser;
  browser.send(hello("Work"));
  Json frame = receive_send(browser, id);
  EXPECT_EQ(frame["attemptId"], current_attempt(id));
  ASSERT_TRUE(eventually([&] {
    return scalar(db, "SELECT state FROM action_attempts WHERE action_id = '" + id + "'") ==
           "relayed";
  }));
  pass();  // the clock runs from the hand-off, a moment ago
  EXPECT_EQ(status(id), "executing|-");
  answer(browser, id, true, std::nullopt);
  EXPECT_TRUE(eventually([&] { return status(id) == "done|-"; })) << status(id);
  EXPECT_EQ(error("approve_action", {{"id", id}, {"approve", true}}),
            "Action " + id + " was already sent");
  browser.send({{"type", "ping"}});
  EXPECT_EQ(browser.receive(), (Json{{"type", "pong"}})) << "the send went once";
}

// Attempt 1 was relayed and given up on by the clock; the user approved again. Attempt 1's late
// answer, echoing its attempt or not, arrives through another host before attempt 2 goes out or
// after it was answered. A late failure never changes attempt 2's outcome nor withdraws its
// command. A late ok proves the message went out: the action is done, and attempt 2, still
// waiting, is withdrawn and never written, so the message goes once.
TEST_F(BrowserSends,
       a_late_ok_of_an_earlier_attempt_settles_the_action_and_a_late_failure_does_not) {
  struct Case {
    bool echo;
    bool ok;
    bool before_attempt_two;
  } cases[] = {{true, false, true}, {false, false, true}, {true, true, true},
               {false, true, true}, {true, true, false},  {false, false, false}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(round) + (c.echo ? " echoed" : " plain") +
                 (c.ok ? " ok" : " failure") + (c.before_attempt_two ? " before" : " after"));
    const std::string id = approved_send("late " + std::to_string(round++));
    const std::string one = current_attempt(id);
    {
      TestExtension attempt1;
      attempt1.send(hello("Work"));
      receive_send(attempt1, id);
      attempt1.close_input();
      attempt1.wait_exit();
    }
    age(id, 11);
    pass();
    ASSERT_EQ(status(id), "failed|" + std::string(native_messaging::kUnconfirmedError));
    EXPECT_EQ(value("approve_action", {{"id", id}, {"approve", true}})["status"], "executing");
    const std::string two = current_attempt(id);
    ASSERT_NE(one, two);

    TestExtension late;  // another profile's host: it relayed nothing of this action
    late.send(hello("Late"));
    auto report_late = [&] { answer(late, id, c.ok, c.echo ? std::optional(one) : std::nullopt); };
    TestExtension attempt2;
    if (c.before_attempt_two) {
      report_late();
      if (c.ok) {
        EXPECT_EQ(status(id), "done|" + std::string(native_messaging::kUnconfirmedError));
        EXPECT_EQ(attempt_state(two), "withdrawn");
        EXPECT_EQ(place(id), outbox::Place::nowhere) << "attempt 2's command is withdrawn";
        attempt2.send({{"type", "ping"}, {"_profile", {{"id", "Work"}}}});
        EXPECT_EQ(attempt2.receive(), (Json{{"type", "pong"}})) << "attempt 2 never goes out";
        continue;
      }
      EXPECT_EQ(status(id), "executing|" + std::string(native_messaging::kUnconfirmedError));
      EXPECT_EQ(place(id), outbox::Place::waiting) << "attempt 2 still waits";
    }
    attempt2.send(hello("Work"));
    EXPECT_EQ(receive_send(attempt2, id)["attemptId"], two);
    answer(attempt2, id, true, std::nullopt);
    ASSERT_TRUE(eventually([&] { return status(id).starts_with("done|"); })) << status(id);
    if (!c.before_attempt_two) report_late();
    EXPECT_TRUE(status(id).starts_with("done|"));
    EXPECT_EQ(attempt_state(two), "done");
  }
}

// One host relays attempt 1, the clock gives up on it, the user approves again and the same host
// relays attempt 2. The browser's answers, echoing their attempt or not, come in either order: a
// failure without an echo cannot be told apart and changes nothing, an ok of either settles the
// action, and no answer ever makes a third approval send it again.
TEST_F(BrowserSends, answers_to_two_attempts_of_one_host_are_placed_only_where_they_can_be) {
  struct Answer {
    int attempt;  // 1 or 2
    bool ok;
    bool echo;
  };
  struct Case {
    const char* what;
    std::vector<Answer> answers;
    bool done;
  } cases[] = {
      {"a plain late failure, then the echoed ok", {{1, false, false}, {2, true, true}}, true},
      {"the echoed ok, then a plain late failure", {{2, true, true}, {1, false, false}}, true},
      {"a plain ok of either proves it went out", {{1, true, false}}, true},
      {"an echoed failure of attempt 1, then a plain failure",
       {{1, false, true}, {2, false, false}},
       false},
      {"an echoed late ok of attempt 1, then attempt 2's failure",
       {{1, true, true}, {2, false, true}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = approved_send(c.what);
    const std::string one = current_attempt(id);
    TestExtension browser;
    browser.send(hello("Work"));
    EXPECT_EQ(receive_send(browser, id)["attemptId"], one);
    ASSERT_TRUE(eventually([&] { return attempt_state(one) == "relayed"; }));
    age(id, 11);
    pass();
    ASSERT_EQ(status(id), "failed|" + std::string(native_messaging::kUnconfirmedError));
    EXPECT_EQ(value("approve_action", {{"id", id}, {"approve", true}})["status"], "executing");
    const std::string two = current_attempt(id);
    EXPECT_EQ(receive_send(browser, id)["attemptId"], two);
    ASSERT_TRUE(eventually([&] { return attempt_state(two) == "relayed"; }));
    for (const Answer& a : c.answers)
      answer(browser, id, a.ok, a.echo ? std::optional(a.attempt == 1 ? one : two) : std::nullopt);
    if (c.done) {
      EXPECT_TRUE(status(id).starts_with("done|")) << status(id);
      EXPECT_EQ(error("approve_action", {{"id", id}, {"approve", true}}),
                "Action " + id + " was already sent");
    } else {
      EXPECT_EQ(status(id), "executing|" + std::string(native_messaging::kUnconfirmedError))
          << "attempt 2's outcome is still to come";
      EXPECT_EQ(attempt_state(two), "relayed");
    }
    browser.send({{"type", "ping"}});
    EXPECT_EQ(browser.receive(), (Json{{"type", "pong"}})) << "nothing was written a third time";
  }
}

// A frame cut off mid-write by a host that ends: its attempt is put back and its clock stands
// still while it waits, however long the browser stays away; the next host writes it, and its
// answer settles it.
TEST_F(BrowserSends,
       a_put_back_send_waits_with_its_clock_stopped_and_goes_when_the_browser_returns) {
  const std::string id = approved_send(std::string(900 * 1024, 'p'));
  const std::string attempt = current_attempt(id);
  {
    TestExtension cut;  // reads nothing: the frame stays half written
    cut.send(hello("Work"));
    ASSERT_TRUE(eventually([&] { return attempt_state(attempt) == "handed"; }));
    ::kill(cut.pid(), SIGTERM);
    EXPECT_EQ(cut.wait_exit(), 128 + SIGTERM);
  }
  ASSERT_TRUE(eventually([&] { return attempt_state(attempt) == "put_back"; }));
  EXPECT_EQ(place(id), outbox::Place::waiting);
  age(id, 30);
  pass();
  EXPECT_EQ(status(id), "executing|-") << "the clock stands still while it waits again";
  TestExtension back;
  back.send(hello("Work"));
  EXPECT_EQ(receive_send(back, id)["attemptId"], attempt);
  ASSERT_TRUE(eventually([&] { return attempt_state(attempt) == "relayed"; }));
  pass();
  EXPECT_EQ(status(id), "executing|-") << "its clock runs from the new hand-off";
  answer(back, id, true, attempt);
  EXPECT_TRUE(eventually([&] { return status(id) == "done|-"; })) << status(id);
}

// Forgetting or removing a browser withdraws what waits for it: its sends are failed as never
// sent, nothing of them is relayed when the profile returns.
TEST_F(BrowserSends, forgetting_or_removing_a_browser_fails_its_waiting_sends_as_never_sent) {
  struct Case {
    const char* command;
    std::string_view error;
  } cases[] = {{"forget_extension_instance", native_messaging::kForgottenError},
               {"remove_browser_and_connections", native_messaging::kRemovedError}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    native_messaging::touch_instance("Work", std::nullopt, std::nullopt, true);
    const std::string first = approved_send(std::string("one ") + c.command);
    const std::string second = approved_send(std::string("two ") + c.command);  // queued
    ASSERT_EQ(place(second), outbox::Place::waiting);
    EXPECT_TRUE(call(c.command, {{"profileId", "Work"}})->ok);
    for (const std::string& id : {first, second}) {
      EXPECT_EQ(status(id), "failed|" + std::string(c.error));
      EXPECT_EQ(place(id), outbox::Place::nowhere);
    }
    TestExtension returning;
    for (int i = 0; i < 2; ++i) {  // the relay looks right after the first message
      returning.send({{"type", "ping"}, {"_profile", {{"id", "Work"}}}});
      EXPECT_EQ(returning.receive(), (Json{{"type", "pong"}})) << "nothing was relayed";
    }
    // The browser and its connection as they were, for the next case.
    exec(db,
         "INSERT OR REPLACE INTO connections (id, platform, status, enabled, method, "
         "external_id) VALUES ('c-slack', 'slack', 'active', 1, 'extension', 'me')");
    exec(db,
         "INSERT OR REPLACE INTO connection_sources (connection_id, chrome_profile_id, "
         "is_primary) VALUES ('c-slack', 'Work', 1)");
    exec(db,
         "INSERT OR REPLACE INTO conversations (platform, conversation_id, name, "
         "connection_id) VALUES ('slack', 'D1', 'Ann', 'c-slack')");
  }
}

// A reset while one send is being written and two wait: the two never go out, and the extension's
// "reset" is the next frame after the one under way.
TEST_F(BrowserSends, a_reset_withdraws_what_waits_and_its_reset_goes_first) {
  native_messaging::touch_instance("Work", std::nullopt, std::nullopt, true);
  const std::string first = approved_send(std::string(900 * 1024, 'x'));
  TestExtension browser;  // reads nothing until the reset is done
  browser.send(hello("Work"));
  ASSERT_TRUE(eventually([&] {
    return scalar(db, "SELECT state FROM action_attempts WHERE action_id = '" + first + "'") ==
           "handed";
  })) << "the first send is being written";
  approved_send("two");
  approved_send("three");
  auto* state = application.state<app::AppState>();
  auto* whatsapp = application.state<app::WhatsAppState>();
  ASSERT_TRUE(app::reset_store(*state, *whatsapp));
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM actions"), "0");
  receive_send(browser, first);  // the send under way goes on whole
  auto frame = browser.receive(20s);
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)["type"], "reset");
  browser.send({{"type", "ping"}});
  EXPECT_EQ(browser.receive(), (Json{{"type", "pong"}})) << "nothing after the reset";
}

// A reset that withdrew the waiting sends and then could not empty the store leaves their actions
// "executing" with their commands gone: the next start fails them as never sent, while a send
// whose command still waits keeps waiting. A browser's answer to one of them still counts.
TEST_F(BrowserSends, sends_whose_command_is_gone_are_failed_as_never_sent_at_the_next_start) {
  const std::string first = approved_send("one");
  const std::string second = approved_send("two");  // queued behind the first
  exec(db,
       "INSERT INTO people (id) VALUES ('person:1'); CREATE TRIGGER refuse BEFORE DELETE ON "
       "people BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto* state = application.state<app::AppState>();
  auto* whatsapp = application.state<app::WhatsAppState>();
  ASSERT_FALSE(app::reset_store(*state, *whatsapp));
  exec(db, "DROP TRIGGER refuse");
  for (const std::string& id : {first, second}) {
    ASSERT_EQ(status(id), "executing|-");
    ASSERT_EQ(place(id), outbox::Place::nowhere);
  }
  const std::string third = approved_send("three");

  ASSERT_TRUE(native_messaging::recover_browser_sends(db));  // the start's settling
  for (const std::string& id : {first, second})
    EXPECT_EQ(status(id), "failed|" + std::string(native_messaging::kCommandGoneError));
  EXPECT_EQ(status(third), "executing|-");
  EXPECT_EQ(place(third), outbox::Place::waiting);

  TestExtension browser;
  browser.send(hello("Work"));
  EXPECT_EQ(receive_send(browser, third)["attemptId"], current_attempt(third));
  answer(browser, first, true, current_attempt(first));
  EXPECT_TRUE(status(first).starts_with("done|")) << status(first);
}

// A browser that stops reading in the middle of a long send: the send is bounded by the same rule
// as any other, and once the host ends its claim never sends it again.
TEST_F(BrowserSends, a_send_stuck_in_a_browser_that_stopped_reading_is_failed_in_time) {
  const std::string id = approved_send(std::string(300 * 1024, 'y'));
  {
    TestExtension stuck;
    stuck.send(hello("Work"));
    ASSERT_TRUE(eventually([&] {
      return scalar(db, "SELECT state FROM action_attempts WHERE action_id = '" + id + "'") ==
             "handed";
    }));
    pass();
    EXPECT_EQ(status(id), "executing|-");
    age(id, 11);
    pass();
    EXPECT_EQ(status(id), "failed|" + std::string(native_messaging::kUnconfirmedError));
    stuck.close_input();
    EXPECT_EQ(stuck.wait_exit(), 0);
  }
  EXPECT_EQ(place(id), outbox::Place::waiting) << "the cut claim went back";
  TestExtension next;
  for (int i = 0; i < 2; ++i) {  // the relay looks right after the first message
    next.send({{"type", "ping"}, {"_profile", {{"id", "Work"}}}});
    EXPECT_EQ(next.receive(), (Json{{"type", "pong"}})) << "the failed send is not relayed";
  }
  EXPECT_EQ(place(id), outbox::Place::nowhere);
}

// A FIFO planted under an owner file's name, which a blocking open would wait on for ever: the
// start goes through, and sends go out.
class StartWithAPlantedFifo : public BrowserSends {
 protected:
  StartWithAPlantedFifo() {
    fs::create_directories(outbox::outbox_dir());
    EXPECT_EQ(::mkfifo((outbox::outbox_dir() / ".relay-owner-00aa.lock").c_str(), 0600), 0);
  }
};

TEST_F(StartWithAPlantedFifo, a_fifo_named_like_an_owner_file_does_not_hold_up_the_start) {
  const std::string id = approved_send("through");
  EXPECT_EQ(place(id), outbox::Place::waiting);
  TestExtension browser;
  browser.send(hello("Work"));
  receive_send(browser, id);
}

// The application is killed a moment into an approval, round after round: after the next start
// the send is either waiting in the outbox, or failed as never sent with nothing queued; never
// "executing" with no command anywhere.
TEST(BrowserSendsKilled, an_approval_cut_short_is_settled_at_the_next_start) {
  testing_support::TempHome home;
  const std::string user = (home.path() / "user").string();
  fs::create_directories(user);
  {
    auto db = testing_support::open_store();
    exec(db, R"(
      INSERT INTO connections (id, platform, status, enabled, method, external_id)
        VALUES ('c-slack', 'slack', 'active', 1, 'extension', 'me');
      INSERT INTO connection_sources (connection_id, chrome_profile_id, is_primary)
        VALUES ('c-slack', 'Work', 1);
    )");
  }
  constexpr int kRounds = 50;
  int waiting = 0, never_sent = 0, untouched = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::string id;
    {
      auto shell = testing_support::TestShellProcess::start(home.path().string(), user);
      ASSERT_TRUE(shell);
      auto db = testing_support::open_store();
      exec(db, "UPDATE actions SET updated_at = datetime('now', '-2 days')");
      id = shell->invoke("add_action", {{"actionType", "send"},
                                        {"sourcePlatform", "slack"},
                                        {"targetRef", "D" + std::to_string(round)},
                                        {"payload", "r" + std::to_string(round)}})["value"]["id"];
      std::thread approving([&] {
        (void)shell->invoke("approve_action", {{"id", id}, {"approve", true}});
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(round % 13));  // where the cut falls
      shell->kill();
      approving.join();
    }
    auto shell = testing_support::TestShellProcess::start(home.path().string(), user);
    ASSERT_TRUE(shell);
    auto db = testing_support::open_store();
    const std::string now = scalar(db,
                                   "SELECT status || '|' || IFNULL(error, '-') FROM actions "
                                   "WHERE id = '" +
                                       id + "'");
    const auto where =
        outbox::place_of([&](const Json& c) { return c.value("actionId", "") == id; });
    if (now == "executing|-") {
      EXPECT_EQ(where, outbox::Place::waiting);
      ++waiting;
    } else if (now == "proposed|-") {
      EXPECT_EQ(where, outbox::Place::nowhere);
      ++untouched;
    } else {
      EXPECT_EQ(now, "failed|" + std::string(native_messaging::kNeverHandedOnError));
      EXPECT_EQ(where, outbox::Place::nowhere);
      ++never_sent;
    }
    (void)outbox::withdraw([](const Json&) { return true; });
    exec(db, "UPDATE actions SET status = 'done' WHERE id = '" + id + "'");
    shell->stop();
  }
  RecordProperty("waiting", waiting);
  RecordProperty("never_sent", never_sent);
  RecordProperty("untouched", untouched);
}

}  // namespace
