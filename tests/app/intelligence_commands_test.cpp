/*
 * Runs the drafting and triage commands against a fake program installed in a temporary home, and
 * checks three traces of each run: the command's answer, the action stored in the ledger, and the
 * requests the program logged. Requests normally go through a long-lived client kept in the
 * application's state; when that client can't be had, the command runs the program once for the
 * single request. The fixture sets the log path in the environment before any program starts. The
 * last test goes through a separate shell process instead and reads the store from outside.
 */
#include "app/intelligence_commands.h"

#include <signal.h>

#include "store/actions.h"
#include "support/app_fixture.h"
#include "support/fake_intelligence.h"
#include "support/test_shell_process.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ScopedEnv;
using testing_support::wait_for_log_lines;
using util::Json;
namespace fs = std::filesystem;

// A conversations document with one Slack conversation "c1" named Ann.
std::string document() {
  // The extra pair of braces round the conversation and round the message makes each a one-element
  // array; without it the JSON library would build a plain object there.
  return Json{{"platforms",
               {{"slack",
                 {{"conversations",
                   {{{"conversationId", "c1"},
                     {"name", "Ann"},
                     {"messages", {{{"senderName", "Ann"}, {"text", "lunch?"}}}}}}}}}}}}
      .dump();
}

class IntelligenceCommands : public testing_support::AppFixture {
 protected:
  app::SidecarState& sidecars() { return *application.state<app::SidecarState>(); }
  // The guard lives only for this call and the list is returned by value, so the database is
  // unlocked again before a test runs its next command.
  std::vector<local_state::Action> actions() {
    auto db = application.state<app::AppState>()->db.lock();
    return local_state::list_actions(**db, std::nullopt, -1).value();
  }
  // Throws while the guard of the client slot is held, so the guard is released by unwinding. The
  // one-shot test uses this to make the long-lived client unavailable although the program is
  // installed.
  void poison_sidecar_slot() {
    try {
      auto slot = sidecars().client.lock();
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  }
  // An empty instruction is left out, not sent as an empty string. The instruction also steers the
  // fake program: "result:" followed by JSON makes it answer with exactly that JSON.
  Json draft_args(const std::string& instruction = "") {
    Json args = {{"data", document()}, {"platform", "slack"}, {"conversationId", "c1"}};
    if (!instruction.empty()) args["instruction"] = instruction;
    return args;
  }

  // Must stay declared before log_env, whose initializer reads it; members are built in order of
  // declaration.
  fs::path log = home.path() / "requests.log";
  ScopedEnv log_env{"FAKE_INTELLIGENCE_LOG", log.string()};
};

// Both answers come from one running application, so the status has to be worked out per call and
// not remembered from the first.
TEST_F(IntelligenceCommands, status_follows_the_program_file) {
  EXPECT_EQ(value("intelligence_status"), (Json{{"available", false}}));
  testing_support::install_fake_intelligence(home.path());
  EXPECT_EQ(value("intelligence_status"), (Json{{"available", true}}));
}

TEST_F(IntelligenceCommands, a_streamed_draft_emits_tokens_and_is_proposed_in_the_ledger) {
  testing_support::install_fake_intelligence(home.path());
  // Taken before the command, so that only events sent after this point are read below.
  size_t events_before = shell.event_count();
  Json args = draft_args();
  args["streamId"] = "s-9";
  args["tone"] = "warm";
  Json draft = value("draft_reply", args);
  ASSERT_TRUE(draft.contains("actionId")) << draft.dump();
  EXPECT_EQ(draft["reply"], "Hello Ann");

  std::vector<Json> tokens;
  for (const auto& event : shell.events_after(events_before, 5s))
    if (event.name == "draft-token") tokens.push_back(event.payload);
  // Each token carries the whole text so far, not the part added: "Hell" is followed by "Hello
  // Ann", not by "o Ann".
  EXPECT_EQ(tokens, (std::vector<Json>{{{"streamId", "s-9"}, {"value", "Hell"}},
                                       {{"streamId", "s-9"}, {"value", "Hello Ann"}}}));

  auto stored = actions();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, draft["actionId"]);
  EXPECT_EQ(stored[0].created_by, "ai");
  EXPECT_EQ(stored[0].type, "reply");
  EXPECT_EQ(stored[0].status, local_state::ActionStatus::proposed);
  EXPECT_EQ(stored[0].source_platform, "slack");
  EXPECT_EQ(stored[0].source_conversation_id, "c1");
  EXPECT_EQ(stored[0].source_message_id, std::nullopt);
  EXPECT_EQ(stored[0].target_kind, "person");
  EXPECT_EQ(stored[0].target_ref, "c1");
  EXPECT_EQ(stored[0].payload, "Hello Ann");

  // The payload went with sorted keys; absent fields were left out.
  auto request = Json::parse(wait_for_log_lines(log, 1).at(0));
  EXPECT_EQ(request["action"], "draft");
  EXPECT_EQ(request["id"], 1);
  EXPECT_EQ(request["streamId"], "s-9");
  // Compared as text, so key order counts. The document has no isDm and calls the author
  // senderName; the command adds the first and sends the second as sender.
  EXPECT_EQ(util::dump_compact(request["payload"]),
            R"({"conversation":{"conversationId":"c1","isDm":true,"messages":[{"sender":"Ann",)"
            R"("text":"lunch?"}],"name":"Ann","platform":"slack"},"tone":"warm"})");
}

TEST_F(IntelligenceCommands, only_a_non_empty_reply_is_stored) {
  testing_support::install_fake_intelligence(home.path());
  struct Case {
    const char* result;
    bool stored;
  };
  // Only a string reply with at least one character counts: a missing key, a number or an answer
  // that is no object stores nothing, while two spaces are stored untrimmed.
  const Case cases[] = {
      {R"({"reply":""})", false},
      {R"({"other":1})", false},
      {R"("just text")", false},
      {R"({"reply":5})", false},
      {R"({"reply":"  ","actionId":"from-program","platform":"other"})", true},
  };
  size_t stored = 0;
  for (const Case& c : cases) {
    Json result = value("draft_reply", draft_args(std::string("result:") + c.result));
    Json expected = Json::parse(c.result);
    if (c.stored) {
      ++stored;
      ASSERT_EQ(actions().size(), stored);
      EXPECT_EQ(result["actionId"], actions()[0].id) << c.result;
      EXPECT_EQ(actions()[0].source_platform, "slack") << "from the arguments, not the program";
      // The ledger's id replaces the "from-program" one, yet the program's "platform":"other"
      // stays in the answer.
      expected["actionId"] = actions()[0].id;
    }
    // Comparing the whole value shows that answers which store nothing, even a bare string, come
    // back unchanged and without an actionId.
    EXPECT_EQ(result, expected) << c.result;
    EXPECT_EQ(actions().size(), stored) << c.result;
  }
}

TEST_F(IntelligenceCommands, a_draft_needs_its_platform_and_conversation_in_the_document) {
  testing_support::install_fake_intelligence(home.path());
  struct Case {
    std::string data;
    std::string platform;
    std::string id;
    std::string error;
  };
  // Each row gets one step further than the last: parsing, the platforms object, the platform, the
  // conversation. In the final row the number 12 doesn't match the requested string "12", since
  // ids aren't converted.
  const std::vector<Case> cases = {
      {"{", "slack", "c1", "Invalid JSON: parse error at line 1, column 2"},
      {R"({"platforms":[]})", "slack", "c1", "No platforms in data"},
      {document(), "email", "c1", "Platform email not found"},
      {R"({"platforms":{"slack":{"conversations":[]}}})", "slack", "c1",
       "Conversation c1 not found"},
      {R"({"platforms":{"slack":{"conversations":[{"conversationId":12}]}}})", "slack", "12",
       "Conversation 12 not found"},
  };
  for (const Case& c : cases) {
    std::string text = error(
        "draft_reply", {{"data", c.data}, {"platform", c.platform}, {"conversationId", c.id}});
    // Only the beginning is compared, because the JSON parser adds its own details after the
    // position.
    EXPECT_EQ(text.substr(0, c.error.size()), c.error) << text;
  }
  EXPECT_TRUE(actions().empty());
  EXPECT_FALSE(fs::exists(log)) << "the program was never asked";
}

TEST_F(IntelligenceCommands, without_any_program_a_draft_fails_with_the_one_shot_text) {
  std::string text = error("draft_reply", draft_args());
  // rfind with position 0 tests for a prefix; whatever follows the path and the full stop is left
  // open.
  EXPECT_EQ(text.rfind("Draft failed: zomet-intelligence binary not found at " +
                           (home.path() / "bin" / "zomet-intelligence").string() + ". ",
                       0),
            0u)
      << text;
  EXPECT_EQ(error("triage_conversations", {{"data", document()}}).rfind("Triage failed: ", 0), 0u);
}

TEST_F(IntelligenceCommands, without_a_long_lived_client_the_one_shot_run_serves) {
  testing_support::install_fake_intelligence(home.path());
  poison_sidecar_slot();
  size_t events_before = shell.event_count();
  Json args = draft_args();
  args["streamId"] = "s-1";
  Json draft = value("draft_reply", args);
  EXPECT_EQ(draft["reply"], "Hello Ann");
  EXPECT_EQ(draft["conversationId"], "c1");
  EXPECT_EQ(actions().size(), 1u);
  // A streamId was given, but the one-shot run sends no tokens. Proving an absence means waiting,
  // hence the short 200 ms.
  for (const auto& event : shell.events_after(events_before, 200ms))
    EXPECT_NE(event.name, "draft-token");

  Json briefing = value("triage_conversations", {{"data", document()}, {"context", ""}});
  EXPECT_EQ(briefing,
            Json::parse(R"({"actionItems":["reply"],"attentionCount":1,)"
                        R"("headline":"1 conversations","triaged":[{"conversationId":"c1",)"
                        R"("platform":"slack","priority":"high","summary":"Ann",)"
                        R"("suggestedAction":"reply"}]})"));
  // The one-shot input is the record in declared order, the empty context kept.
  auto inputs = wait_for_log_lines(log, 2);
  ASSERT_EQ(inputs.size(), 2u);
  // The first logged line is the draft's input and the second the triage's. This is compared as
  // raw text because the order of the keys is what is being tested.
  EXPECT_EQ(inputs[1],
            R"({"conversations":[{"platform":"slack","conversationId":"c1","name":"Ann",)"
            R"("isDm":true,"messages":[{"sender":"Ann","text":"lunch?"}]}],"context":""})");
}

TEST_F(IntelligenceCommands, triage_sends_the_newest_twenty_and_returns_the_answer_unchanged) {
  testing_support::install_fake_intelligence(home.path());
  Json conversations = Json::array();
  // The stamps run from 2024-01-10 to 2024-01-34. The last three are no calendar days, but with
  // two-digit days they still sort as text in the order of i, so the newest twenty are c24 down to
  // c5.
  for (int i = 0; i < 25; ++i)
    conversations.push_back({{"conversationId", "c" + std::to_string(i)},
                             {"lastActivityAt", "2024-01-" + std::to_string(10 + i)}});
  Json data = {{"platforms", {{"slack", {{"conversations", conversations}}}}}};
  Json briefing = value("triage_conversations", {{"data", data.dump()}});
  EXPECT_EQ(briefing["attentionCount"], 20);
  EXPECT_EQ(briefing["triaged"][0]["conversationId"], "c24");
  EXPECT_EQ(briefing["triaged"][19]["conversationId"], "c5");
  auto request = Json::parse(wait_for_log_lines(log, 1).at(0));
  EXPECT_EQ(request["action"], "triage");
  EXPECT_FALSE(request.contains("streamId"));
  EXPECT_FALSE(request["payload"].contains("context"));

  // No platforms at all gives an ordinary briefing that counts 0, where a draft from the same data
  // would fail.
  Json empty = value("triage_conversations", {{"data", R"({"platforms":{}})"}});
  EXPECT_EQ(empty["attentionCount"], 0);
}

TEST_F(IntelligenceCommands, a_dead_program_is_reaped_before_the_next_starts_with_id_one) {
  testing_support::install_fake_intelligence(home.path());
  auto first = app::sidecar(sidecars());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(app::sidecar(sidecars()).value(), *first) << "a live client is kept";
  // Waiting for one answer first keeps the program's start-up out of the 200 ms allowed to the
  // next request.
  ASSERT_TRUE((*first)->request("test", {{"echo", 1}}, std::nullopt, 20s));  // it is running
  // The reply comes far past the deadline, so no pause of this thread can let it arrive in time.
  auto silent = (*first)->request("test", {{"delay", 5}}, std::nullopt, 200ms);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "intelligence sidecar timed out after 0.2s");
  int old_pid = (*first)->pid();
  // Gives up the test's own reference, so that it can't keep the old client alive while the next
  // call replaces it.
  first->reset();

  auto second = app::sidecar(sidecars());
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE((*second)->pid(), old_pid);
  // Signal 0 sends nothing and only asks whether the pid exists. It succeeds for a killed child
  // that hasn't been waited for, so a failure here shows the process was reaped too.
  EXPECT_NE(::kill(old_pid, 0), 0) << "the timed-out program is killed and reaped";
  auto answer = (*second)->request("test", {{"echo", 1}}, std::nullopt, 20s);
  ASSERT_TRUE(answer) << answer.error();
  // Two lines come from the old program, with ids 1 and 2, as the request that timed out was
  // logged all the same; the third is the new program's.
  auto requests = wait_for_log_lines(log, 3);
  ASSERT_EQ(requests.size(), 3u) << testing::PrintToString(requests);
  EXPECT_EQ(Json::parse(requests[1])["id"], 2);
  EXPECT_EQ(Json::parse(requests[2])["id"], 1) << "the new program counts from 1";

  int live_pid = (*second)->pid();
  // The test still holds a reference to the client here, so the kill can't depend on the last
  // reference going away.
  app::exit_step(application);
  EXPECT_NE(::kill(live_pid, 0), 0) << "exit kills the running program";
}

TEST(IntelligenceTestShell, a_draft_streamed_through_the_test_shell_lands_in_the_ledger) {
  testing_support::TempHome home;
  fs::create_directories(home.path() / "user");
  testing_support::install_fake_intelligence(home.path());
  auto shell = testing_support::TestShellProcess::start(home.path().string(),
                                                        (home.path() / "user").string());
  ASSERT_TRUE(shell);
  Json answer = shell->invoke("draft_reply", {{"data", document()},
                                              {"platform", "slack"},
                                              {"conversationId", "c1"},
                                              {"streamId", "web-1"}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  Json token = shell->next_event("draft-token", 10s);
  ASSERT_FALSE(token.is_null());
  EXPECT_EQ(token["data"], (Json{{"streamId", "web-1"}, {"value", "Hell"}}));

  // Opened while the shell still runs, so the row must already be committed and visible to another
  // process.
  auto db = testing_support::open_store();
  EXPECT_EQ(testing_support::scalar(db,
                                    "SELECT id || '|' || created_by || '|' || type || '|' || "
                                    "status || '|' || payload FROM actions"),
            answer["value"]["actionId"].get<std::string>() + "|ai|reply|proposed|Hello Ann");
  EXPECT_EQ(shell->stop(), 0);
}

}  // namespace
