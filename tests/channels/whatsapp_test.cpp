/*
 * Exercises the WhatsApp bridge client at three levels: the search for a bridge program, the
 * handling of one parsed line on a private store, and a whole client talking to a scripted bridge
 * process. The client tests share a fixture whose `start` first puts the fake bridge in place and
 * then spawns the client, because the spawn searches for the bridge there and then. What the
 * client did is read back from the shell's events, the captured log, the message database and the
 * requests the bridge recorded. Bridge and client run alongside the test, so results that arrive
 * later are waited for, up to a limit, before they are checked.
 */
#include "channels/whatsapp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <thread>

#include "fixtures/store_openings.h"
#include "platform/headless_shell.h"
#include "support/eventually.h"
#include "support/fake_bridge.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "support/thread_wakes.h"

namespace {

using testing_support::FakeBridge;
using util::Json;
namespace fs = std::filesystem;

// A figure of this process's /proc/self/status ("VmRSS", "VmHWM") in bytes.
size_t memory_figure(const std::string& name) {
  std::ifstream status("/proc/self/status");
  // Takes the first word of each line as the key. From "VmRSS:   1234 kB" it reads "VmRSS:" and
  // 1234, and returns 1234 * 1024 = 1263616.
  for (std::string key; status >> key;) {
    size_t kib = 0;
    if (key == name + ":" && status >> kib) return kib * 1024;
    // Without dropping the rest of the line, its value and unit would be taken for the next keys.
    status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  // ASSERT and FAIL macros return without a value and so can't be used in a function that returns
  // size_t. This marks the test failed, and the caller goes on with 0.
  ADD_FAILURE() << "no " << name << " in /proc/self/status";
  return 0;
}

// Makes missing parent folders too. A file that already exists is emptied, since the stream opens
// it truncated.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "";
}

// Candidates are added from the weakest up while the earlier ones stay on disk, so each new answer
// shows precedence and not merely existence. A script is run through node and gives two arguments;
// a program is run directly and gives one.
TEST(WhatsAppBridgeLookup, takes_the_first_candidate_that_exists) {
  testing_support::TempHome home;
  fs::path exe = home.path() / "exe";
  fs::path bin = home.path() / "bin";
  fs::path dev = home.path() / "src" / "serve.js";
  whatsapp::BridgeLookup lookup{exe, home.path(), dev};
  using Argv = std::vector<std::string>;
  // None of the paths exists yet, and the answer is then no command at all rather than a default
  // one.
  EXPECT_EQ(whatsapp::find_bridge(lookup), std::nullopt);

  touch(bin / "whatsapp" / "serve.js");
  EXPECT_EQ(whatsapp::find_bridge(lookup),
            (Argv{"node", (bin / "whatsapp" / "serve.js").string()}));
  touch(dev);
  EXPECT_EQ(whatsapp::find_bridge(lookup), (Argv{"node", dev.string()}));
  lookup.development_script.reset();  // a release build never looks there
  EXPECT_EQ(whatsapp::find_bridge(lookup),
            (Argv{"node", (bin / "whatsapp" / "serve.js").string()}));
  // An entry is enough, even a link to nothing.
  fs::create_directories(bin);
  // The link's target doesn't exist, so a check that follows links, as `fs::exists` does, would
  // miss this entry and still answer with the script.
  fs::create_symlink(home.path() / "nowhere", bin / "zomet-whatsapp");
  EXPECT_EQ(whatsapp::find_bridge(lookup), (Argv{(bin / "zomet-whatsapp").string()}));
  touch(exe / "zomet-whatsapp");
  EXPECT_EQ(whatsapp::find_bridge(lookup), (Argv{(exe / "zomet-whatsapp").string()}));
}

// A bridge program that another user put in the Zomet folder's "bin" is not run.
TEST(WhatsAppBridgeLookup, a_program_of_another_user_in_bin_is_passed_over) {
  if (::geteuid() != 0) GTEST_SKIP() << "a file of another user needs root to make";
  testing_support::TempHome home;
  fs::path bin = home.path() / "bin";
  // With neither an executable folder nor a development script, the two entries in "bin" are the
  // only ones this test sets up for the lookup.
  whatsapp::BridgeLookup lookup{std::nullopt, home.path(), std::nullopt};
  touch(bin / "zomet-whatsapp");
  touch(bin / "whatsapp" / "serve.js");
  // The ids only have to differ from those of the root user running the test. ASSERT stops here on
  // failure, as the expectations below mean nothing with the owner unchanged.
  ASSERT_EQ(::chown((bin / "zomet-whatsapp").c_str(), 65534, 65534), 0);
  EXPECT_EQ(whatsapp::find_bridge(lookup),
            (std::vector<std::string>{"node", (bin / "whatsapp" / "serve.js").string()}));
  // The owner rule holds for the script that node would run as well as for the program. With both
  // entries passed over, nothing is left to find.
  ASSERT_EQ(::chown((bin / "whatsapp" / "serve.js").c_str(), 65534, 65534), 0);
  EXPECT_EQ(whatsapp::find_bridge(lookup), std::nullopt);
}

// The temporary home has to exist before `default_lookup` is called, because the lookup is
// expected to name that home.
TEST(WhatsAppBridgeLookup, the_default_lookup_finds_nothing_beside_the_test_executable) {
  testing_support::TempHome home;
  whatsapp::BridgeLookup lookup = whatsapp::default_lookup();
  ASSERT_TRUE(lookup.executable_dir);
  // A precondition of the spawn below: a bridge lying beside the test executable would be found,
  // and the expected error would not come.
  EXPECT_FALSE(fs::exists(*lookup.executable_dir / "zomet-whatsapp"));
  EXPECT_EQ(lookup.zomet_home, home.path());
  EXPECT_FALSE(lookup.development_script);  // tests build without the development lookup
  platform::HeadlessShell shell;
  auto client = whatsapp::WhatsAppClient::spawn(shell, fixtures::process_openings());
  // A bridge that can't be found comes back as an error in the result, with its reason as text.
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().starts_with("whatsapp sidecar not built - ")) << client.error();
}

// The frame rules, line by line, on a store and a shell of their own.
TEST(WhatsAppFrames, each_line_does_what_its_type_says) {
  struct Case {
    Json line;
    bool frame;    // handled as a frame (not left to the reply reader)
    bool emitted;  // emitted whole as "whatsapp-status"
    // Conversations held by the store after the line; the store starts empty, so this is also what
    // the line added.
    size_t conversations;
    // Expected `own_number` after the line; empty when the line must not set one.
    std::optional<std::string> own_number;
  };
  Json message = {{"conversationId", "c1"}, {"id", "m1"}, {"text", "hi"}};
  std::vector<Case> cases = {
      {{{"type", "qr"}, {"data", {{"qr", "2@abc"}}}, {"extra", 1}}, true, true, 0, {}},
      {{{"type", "connection"}, {"data", {{"state", "open"}}}}, true, true, 0, {}},
      {{{"type", "relink_required"}}, true, true, 0, {}},
      {{{"type", "ready"}, {"data", {{"selfId", "15551234567:7@s.whatsapp.net"}}}},
       true,
       true,
       0,
       "15551234567"},
      {{{"type", "ready"}}, true, true, 0, {}},
      {{{"type", "ready"}, {"data", {{"selfId", "@s.whatsapp.net"}}}}, true, true, 0, {}},
      {{{"type", "message"}, {"data", message}}, true, false, 1, {}},
      {{{"type", "message"}}, true, false, 0, {}},
      {{{"type", "message"}, {"data", {{"id", "m1"}}}}, true, false, 0, {}},
      {{{"type", "conversation"}, {"data", {{"conversationId", "c2"}, {"name", "Group"}}}},
       true,
       false,
       1,
       {}},
      {{{"type", "something_else"}, {"data", message}}, true, false, 0, {}},
      {{{"type", "qr"}, {"id", 4}, {"ok", true}}, false, false, 0, {}},
      {{{"id", 4}, {"ok", true}}, false, false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.dump());
    // A new shell and store for each case keep the events and conversations of one line from being
    // counted for the next.
    platform::HeadlessShell shell;
    whatsapp::SharedStore store;
    // The handler gets a copy, so `c.line` stays as written for the comparison with the event's
    // payload.
    Json line = c.line;
    EXPECT_EQ(whatsapp::handle_bridge_line(shell, store, line), c.frame);
    // A wait of zero is enough because the event must already be recorded when the handler
    // returns.
    auto events = shell.events_after(0, std::chrono::milliseconds(0));
    // ASSERT, since `events[0]` is read below.
    ASSERT_EQ(events.size(), c.emitted ? 1u : 0u);
    if (c.emitted) {
      EXPECT_EQ(events[0].name, "whatsapp-status");
      EXPECT_EQ(events[0].payload, c.line);
    }
    auto locked = store.lock();
    EXPECT_EQ((*locked)->conversations.size(), c.conversations);
    EXPECT_EQ((*locked)->own_number, c.own_number);
    // `changed` is set just when the line put something into the store. A "ready" frame without a
    // usable number, for one, must leave it unset.
    EXPECT_EQ((*locked)->changed, c.conversations > 0 || c.own_number.has_value());
  }
}

// Clients are local to the test bodies, so they are gone before any member is destroyed. Members
// go in reverse order: the bridge first and the home folder last.
class WhatsAppClientTest : public testing::Test {
 protected:
  // Installs a bridge that plays `scenario`, at `at` or in the fixture home's "bin", and spawns a
  // client on it. A failed spawn is recorded as a failure and gives null, so callers assert on the
  // pointer before using it.
  std::shared_ptr<whatsapp::WhatsAppClient> start(const Json& scenario,
                                                  std::optional<fs::path> at = {}) {
    // A second `start` in the same test replaces the earlier bridge object, so `bridge` refers to
    // the latest one.
    bridge.emplace(at.value_or(FakeBridge::in_bin(home.path())), scenario);
    whatsapp::BridgeOptions options;
    // Leaves the folder of the test executable out of the search, so that a program there can't be
    // chosen over the fake.
    options.lookup.executable_dir.reset();
    // A short tick keeps the tests quick. The streaming and idle tests below set their times
    // against these 50 ms.
    options.flush_tick = std::chrono::milliseconds(50);
    auto client = whatsapp::WhatsAppClient::spawn(shell, fixtures::process_openings(), options);
    EXPECT_TRUE(client) << client.error();
    return client ? *client : nullptr;
  }
  // Collects the events called `name` until there are `at_least` of them or 10 seconds have
  // passed. On a timeout it returns the few it has, and there may also be more than asked for, so
  // callers check the size.
  std::vector<platform::RecordedEvent> events_named(const std::string& name, size_t at_least) {
    std::vector<platform::RecordedEvent> found;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      // Each round reads the events from the beginning again; without emptying the list, earlier
      // ones would be counted twice.
      found.clear();
      for (auto& event : shell.events_after(0, std::chrono::milliseconds(50)))
        if (event.name == name) found.push_back(event);
      if (found.size() >= at_least) break;
    }
    return found;
  }

  testing_support::TempHome home;
  testing_support::LogCapture log;
  platform::HeadlessShell shell;  // outlives the clients below
  std::optional<FakeBridge> bridge;
};

TEST_F(WhatsAppClientTest, node_runs_the_script_with_the_state_folder_in_its_environment) {
  fs::path script = home.path() / "bin" / "whatsapp" / "serve.js";
  auto client = start(Json::object(), script);
  ASSERT_TRUE(client);
  // The spawn can return before the script has run far enough to write its start record.
  ASSERT_TRUE(bridge->wait_for("start"));
  Json started = bridge->records("start").at(0);
  ASSERT_EQ(started["argv"].size(), 2u);  // node and the script, nothing else
  EXPECT_EQ(started["argv"][1], script.string());
  EXPECT_EQ(started["waDir"], (home.path() / "whatsapp").string());
}

TEST_F(WhatsAppClientTest, frames_reach_the_events_and_the_store_and_requests_get_their_replies) {
  // The "ref" member checks that a status frame is passed on whole, unknown members included. The
  // `fetch_history` reply has "ok" false and no error text, which must give the general error
  // message.
  Json scenario = {
      {"start",
       {{{"type", "qr"}, {"data", {{"qr", "2@pairing"}}}, {"ref", 9}},
        {{"type", "ready"}, {"data", {{"selfId", "15550001111:2@s.whatsapp.net"}}}},
        {{"type", "message"},
         {"data",
          {{"conversationId", "c1@s.whatsapp.net"},
           {"id", "m1"},
           {"text", "hello"},
           {"timestamp", "2024-01-01T10:00:00Z"}}}}}},
      {"replies",
       {{"send", {{"result", {{"messageId", "sent-1"}}}}}, {"fetch_history", {{"ok", false}}}}}};
  auto client = start(scenario);
  ASSERT_TRUE(client);
  // Two events from three frames: "qr" and "ready" are emitted, while the message goes to the
  // store alone.
  auto status = events_named("whatsapp-status", 2);
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0].payload, scenario["start"][0]);
  EXPECT_EQ(status[1].payload["type"], "ready");

  ASSERT_TRUE(log.wait_for("[whatsapp] ingested snapshot: 1 conversations, 1 messages"));
  {
    // Opened only after the ingest was logged, as the message is written some time after its frame
    // was read.
    auto db = testing_support::open_store();
    EXPECT_EQ(testing_support::scalar(db, "SELECT text FROM messages WHERE message_id = 'm1'"),
              "hello");
  }
  EXPECT_EQ(events_named("conversations-updated", 1).at(0).payload, Json(""));

  // The caller gets the content of "result", not the reply around it.
  EXPECT_EQ(client->request("send", {{"text", "x"}}, std::chrono::seconds(10)),
            (Json{{"messageId", "sent-1"}}));
  EXPECT_EQ(client->request("fetch_history", Json::object(), std::chrono::seconds(10)),
            util::Result<Json>(util::fail("whatsapp sidecar error")));
  auto requests = bridge->requests();
  ASSERT_EQ(requests.size(), 2u);
  // Ids count up from 1 within a client and pair each reply with its request, so the second
  // request carries 2.
  EXPECT_EQ(requests[0], (Json{{"action", "send"}, {"id", 1}, {"payload", {{"text", "x"}}}}));
  EXPECT_EQ(requests[1]["id"], 2);
  // A reply that reports an error fails its own request and leaves the client running.
  EXPECT_TRUE(client->alive());
}

TEST_F(WhatsAppClientTest, a_bridge_writing_a_mebibyte_to_standard_error_does_not_stall) {
  // A mebibyte is far more than a pipe holds by default on Linux. If standard error were not read,
  // the bridge would block while writing it and never get to its "qr" frame.
  auto client =
      start({{"stderrBytes", 1 << 20}, {"start", {{{"type", "qr"}, {"data", {{"qr", "q"}}}}}}});
  ASSERT_TRUE(client);
  EXPECT_EQ(events_named("whatsapp-status", 1).size(), 1u);
  // Its 1,024 lines go to the log; the last pipe-full may still be unread when the frame arrives.
  EXPECT_TRUE(log.wait_for_count("[whatsapp] xxxxxxxx", 1024));
  // The wait above shows that enough lines came; the exact count shows that none was logged twice.
  EXPECT_EQ(log.count("[whatsapp] xxxxxxxx"), 1024u);
}

TEST_F(WhatsAppClientTest, kill_ends_and_reaps_even_a_bridge_that_ignores_sigterm) {
  auto client = start({{"ignoreTerm", true}});
  ASSERT_TRUE(client);
  ASSERT_TRUE(bridge->wait_for("start"));
  // Taken while the bridge is known to run, so the check after the kill is about that very
  // process.
  int pid = client->pid();
  client->kill();
  // Nothing waits between `kill` and these checks: by the time it returns, the process must have
  // ended and been reaped.
  EXPECT_FALSE(client->alive());
  EXPECT_FALSE(testing_support::process_running(pid));
  EXPECT_EQ(client->request("send", Json::object(), std::chrono::seconds(1)),
            util::Result<Json>(util::fail("whatsapp sidecar is not running")));
  // The request made after the kill failed without reaching the bridge.
  EXPECT_EQ(bridge->requests().size(), 0u);
}

TEST_F(WhatsAppClientTest, a_send_without_a_reply_times_out_and_leaves_the_client_dead) {
  auto client = start(Json::object());
  ASSERT_TRUE(client);
  ASSERT_TRUE(bridge->wait_for("start"));
  // The empty scenario has no reply for "send", so the 300 ms run out; the error gives them in
  // seconds, as 0.3s.
  EXPECT_EQ(client->request("send", Json::object(), std::chrono::milliseconds(300)),
            util::Result<Json>(util::fail("whatsapp sidecar timed out after 0.3s")));
  EXPECT_FALSE(client->alive());
  // Checked straight after the request returns, so the timeout itself must have ended and reaped
  // the bridge.
  EXPECT_FALSE(testing_support::process_running(client->pid())) << "nobody reads it any more";
}

Json conversation_frame(const std::string& id, const std::string& text) {
  return {{"type", "conversation"},
          {"data",
           {{"conversationId", id},
            {"messages",
             {{{"id", id + "-m"}, {"text", text}, {"timestamp", "2024-01-01T10:00:00Z"}}}}}}};
}

TEST_F(WhatsAppClientTest, lines_that_are_not_utf8_or_not_objects_are_skipped_alone) {
  // Bad lines come both between good frames at the start and while a request waits for its reply,
  // so skipping is tried in both situations.
  Json scenario = {
      {"start",
       {conversation_frame("a@s.whatsapp.net", "first"),
        {{"rawHex", "7b2274797065223a22ff227d"}},
        "[1,2]",
        "not json",
        conversation_frame("b@s.whatsapp.net", "second")}},
      {"replies",
       {{"fetch_history",
         {{"frames", {{{"rawHex", "ff"}}, conversation_frame("c@s.whatsapp.net", "third")}},
          {"result", {{"fetched", 1}}}}}}}};
  auto client = start(scenario);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->request("fetch_history", Json::object(), std::chrono::seconds(10)),
            (Json{{"fetched", 1}}));
  EXPECT_TRUE(client->alive());
  auto db = testing_support::open_store();
  // The reply can arrive before the last frame is written, hence the polling. Sorting by text
  // makes the joined string independent of the order of writing.
  EXPECT_TRUE(testing_support::eventually([&] {
    return testing_support::scalar(db,
                                   "SELECT group_concat(text, ' ') FROM (SELECT text FROM messages "
                                   "WHERE platform = 'whatsapp' ORDER BY text)") ==
           "first second third";
  }));
  // One such line came at the start and one during the fetch.
  EXPECT_EQ(log.count("line skipped: not UTF-8"), 2u);
  // "[1,2]" is valid JSON but no object, and "not json" doesn't parse; both are logged with the
  // same words.
  EXPECT_EQ(log.count("line skipped: not a JSON object"), 2u);
}

TEST_F(WhatsAppClientTest, a_bridge_whose_output_ends_is_ended_and_reaped) {
  // The bridge closes its output but keeps running and ignores SIGTERM, so it only goes away if
  // the client takes the end of output as the bridge's end and forces it.
  auto client = start({{"ignoreTerm", true}, {"closeStdout", true}});
  ASSERT_TRUE(client);
  ASSERT_TRUE(bridge->wait_for("start"));
  const int pid = client->pid();
  // No call of the test triggers this ending, so it is polled for, with a limit that keeps a
  // failure from hanging the run.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (testing_support::process_running(pid) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(testing_support::process_running(pid));
  EXPECT_FALSE(client->alive());
}

// What the bridge printed, as stored: the number of WhatsApp messages once it reaches `expected`
// (or when the generous limit passes).
std::string stored_messages(const std::string& expected) {
  std::string count;
  testing_support::eventually(
      [&] {
        auto db = testing_support::open_store();
        count = testing_support::scalar(
            db, "SELECT COUNT(*) FROM messages WHERE platform = 'whatsapp'");
        return count == expected;
      },
      std::chrono::seconds(60));
  // The last count seen, even when the limit passed, so a failing comparison shows how many
  // messages did arrive.
  return count;
}

// The text repeats the id, so a stored row can be checked knowing nothing but its id.
Json message_line(const std::string& conversation, const std::string& id) {
  return {{"type", "message"},
          {"data", {{"conversationId", conversation}, {"id", id}, {"text", id}}}};
}

TEST_F(WhatsAppClientTest, every_message_of_a_burst_is_stored) {
  struct Case {
    int conversations;
    int messages_each;
  };
  // Both cases send 10000 messages. In the second each id occurs in 100 conversations, so messages
  // told apart by id alone would leave just 100 rows.
  for (Case c : {Case{1, 10000}, Case{100, 100}}) {
    SCOPED_TRACE(std::to_string(c.conversations) + " x " + std::to_string(c.messages_each));
    // A home for each case, so the second count doesn't include the first case's rows.
    testing_support::TempHome own_home;
    Json frames = Json::array();
    // Messages run in the outer loop, so the conversations alternate (c0, c1, c2 and so on)
    // instead of arriving one after the other.
    for (int m = 0; m < c.messages_each; ++m)
      for (int k = 0; k < c.conversations; ++k)
        frames.push_back(message_line("c" + std::to_string(k), "m" + std::to_string(m)));
    auto client = start({{"start", frames}}, FakeBridge::in_bin(own_home.path()));
    ASSERT_TRUE(client);
    EXPECT_EQ(stored_messages(std::to_string(c.conversations * c.messages_each)),
              std::to_string(c.conversations * c.messages_each));
  }
}

// A burst over many conversations leaves the process holding little more than before it: the
// store keeps a bounded window of the messages it wrote, and once the burst is written the freed
// heap goes back to the system.
TEST_F(WhatsAppClientTest, a_burst_leaves_the_resident_memory_near_where_it_was) {
  constexpr int kConversations = 600;
  constexpr int kEach = 50;
  (void)testing_support::open_store();
  // Measured after the store was opened once, so what that first opening takes up isn't counted as
  // growth.
  const size_t before = memory_figure("VmRSS");
  std::shared_ptr<whatsapp::WhatsAppClient> client;
  {
    // This scope frees the test's own copy of the 30000 frames before the second measurement.
    Json frames = Json::array();
    const std::string text(200, 'x');
    for (int m = 0; m < kEach; ++m)
      for (int k = 0; k < kConversations; ++k)
        frames.push_back({{"type", "message"},
                          {"data",
                           {{"conversationId", "c" + std::to_string(k)},
                            {"id", "m" + std::to_string(m)},
                            {"senderId", "s" + std::to_string(k)},
                            {"text", text}}}});
    client = start({{"start", frames}});
  }
  ASSERT_TRUE(client);
  EXPECT_EQ(stored_messages(std::to_string(kConversations * kEach)),
            std::to_string(kConversations * kEach));
  // Measuring earlier would count heap that is already free but not yet given back.
  ASSERT_TRUE(log.wait_for("[whatsapp] burst written; freed heap returned to the system"));
  const size_t after = memory_figure("VmRSS");
  // The allowance is 48 MiB. The difference is worked out only when the check fails, and then
  // `after` is the larger, so the unsigned subtraction can't wrap.
  EXPECT_LT(after, before + (48u << 20)) << "grew by " << ((after - before) >> 20) << " MiB";
}

TEST_F(WhatsAppClientTest,
       after_a_history_of_a_thousand_conversations_each_new_message_is_written_alone) {
  // 5 messages for each of 1000 conversations, 5000 in all.
  Json frames = Json::array();
  for (int m = 0; m < 5; ++m)
    for (int k = 0; k < 1000; ++k)
      frames.push_back(message_line("c" + std::to_string(k), "h" + std::to_string(m)));
  // A message every 300 ms once the history is printed; the flusher looks every 50 ms.
  auto client =
      start({{"start", frames}, {"stream", {{"conversationId", "c7"}, {"everyMs", 300}}}});
  ASSERT_TRUE(client);
  testing_support::eventually(
      [&] {
        auto db = testing_support::open_store();
        // At least, not exactly, 5000, because streamed messages may already have been added.
        return std::stoi(testing_support::scalar(db, "SELECT COUNT(*) FROM messages")) >= 5000;
      },
      std::chrono::seconds(60));
  auto ingests = [&] {
    std::vector<std::string> found;
    for (const std::string& record : log.records())
      if (record.find("ingested snapshot") != std::string::npos) found.push_back(record);
    return found;
  };
  const size_t history = ingests().size();
  // The first ingest after that may still hold the history's end.
  ASSERT_TRUE(log.wait_for_count("ingested snapshot", history + 4));
  // A slow machine can gather two streamed messages into one flush; it is still their one
  // conversation that is written.
  std::vector<std::string> later = ingests();
  // With 3 ingests up to the history's end, record 3 is passed over and records 4, 5 and 6 are
  // checked. Had the known conversations been written again, their number would stand in place of
  // the 1.
  for (size_t i = history + 1; i < history + 4; ++i)
    EXPECT_TRUE(later.at(i).starts_with("[whatsapp] ingested snapshot: 1 conversations, "))
        << later.at(i);
}

TEST_F(WhatsAppClientTest, a_bridge_that_ends_right_after_its_last_line_has_every_line_stored) {
  // In the second round the last message is ended only by the end of the output, so the reader
  // must still hand on what it holds at that point.
  for (bool without_newline : {false, true}) {
    SCOPED_TRACE(without_newline ? "last line without a line feed" : "last line whole");
    testing_support::TempHome own_home;
    Json frames = Json::array();
    for (int m = 0; m < 60; ++m) frames.push_back(message_line("c", "m" + std::to_string(m)));
    auto client = start(
        {{"start", frames}, {"exitAfterStart", true}, {"lastWithoutNewline", without_newline}},
        FakeBridge::in_bin(own_home.path()));
    ASSERT_TRUE(client);
    EXPECT_EQ(stored_messages("60"), "60");
    auto db = testing_support::open_store();
    // The count alone wouldn't show that the last line arrived uncut; its text does.
    EXPECT_EQ(testing_support::scalar(db, "SELECT text FROM messages WHERE message_id = 'm59'"),
              "m59");
  }
}

TEST_F(WhatsAppClientTest, a_history_fetch_stores_every_message_it_brings) {
  // All 200 messages travel in a single conversation frame, and none has a timestamp.
  Json history = Json::array();
  for (int m = 0; m < 200; ++m)
    history.push_back({{"id", "h" + std::to_string(m)}, {"text", "old"}});
  Json conversation = {{"type", "conversation"},
                       {"data", {{"conversationId", "c1"}, {"messages", history}}}};
  auto client =
      start({{"replies",
              {{"fetch_history", {{"result", {{"fetched", 200}}}, {"frames", {conversation}}}}}}});
  ASSERT_TRUE(client);
  EXPECT_EQ(client->request("fetch_history", {{"conversationId", "c1"}, {"count", 200}},
                            std::chrono::seconds(30)),
            (Json{{"fetched", 200}}));
  // The reply says what the bridge fetched, not that it is stored, so the rows are waited for
  // separately.
  EXPECT_EQ(stored_messages("200"), "200");
}

TEST_F(WhatsAppClientTest,
       an_over_long_line_is_skipped_as_it_streams_and_the_next_message_is_read) {
  const Json message = {{"type", "message"},
                        {"data",
                         {{"conversationId", "c1@s.whatsapp.net"},
                          {"id", "after"},
                          {"text", "after the long line"},
                          {"timestamp", "2024-01-01T10:00:00Z"}}}};
  // The start of an otherwise valid message line. If the long line were kept, it would count as a
  // second message frame below.
  const std::string head =
      R"({"type":"message","data":{"conversationId":"c2@s.whatsapp.net","text":")";
  struct Case {
    const char* name;
    Json frames;  // the long line, ended by a line feed
    size_t bytes;
  };
  // "raw" pieces go out without a line feed and a plain string is followed by one, so the pieces
  // join into one line. The first is 71 + 20971520 + 3 = 20971594 bytes long, the line feed not
  // counted.
  const std::vector<Case> cases = {
      {"a message of 20 MiB",
       {{{"raw", head}}, {{"raw", "x"}, {"times", 20 << 20}}, R"("}})"},
       head.size() + (20 << 20) + 3},
      {"64 MiB without a line feed until its end",
       {{{"raw", "x"}, {"times", 64 << 20}}, ""},
       size_t{64} << 20},
  };
  for (const Case& c : cases) {
    // A capture for each case, so the exact counts below start from nothing.
    testing_support::LogCapture seen;
    // "times" has the bridge repeat the piece, so the scenario stays small and the long line never
    // weighs on this process's own memory.
    Json frames = c.frames;
    frames.push_back(message);
    // The peak is measured from here: writing 5 to clear_refs resets it to what is resident now.
    const size_t resident = memory_figure("VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5";
    auto client = start({{"start", frames}});
    ASSERT_TRUE(client) << c.name;
    EXPECT_TRUE(seen.wait_for("[whatsapp] message frame received", std::chrono::minutes(2)))
        << c.name;
    // The peak must rise by less than the line's length, which rules out that the line was held
    // whole before it was dropped.
    EXPECT_LT(memory_figure("VmHWM"), resident + c.bytes) << c.name;
    EXPECT_EQ(seen.count("[process] output line of " + std::to_string(c.bytes) + " bytes skipped"),
              1u)
        << c.name;
    EXPECT_EQ(seen.count("message frame received"), 1u) << c.name << ": only the message after it";
    EXPECT_TRUE(client->alive()) << c.name;
  }
}

// The window counted is a request whose reply the bridge gives a second after it came: twenty
// of the flusher's ticks pass, and the reply that ends the wait shows the client's threads were
// alive through them. Only the reader wakes, for the reply; the flusher, with nothing merged,
// sleeps until something is.
TEST_F(WhatsAppClientTest, a_bridge_that_prints_nothing_new_leaves_the_client_asleep) {
  // A thread started and joined first: a runtime that brings up a thread of its own with the
  // process's first one (a sanitizer's, say) has it counted as the process's, not the client's.
  std::thread([] {}).join();
  // The threads that exist before the client does, used below to tell its threads from the others.
  const auto before_start = testing_support::voluntary_switches();
  auto client = start({{"start", {conversation_frame("a@s.whatsapp.net", "first")}},
                       {"replies", {{"fetch_history", {{"result", 0}, {"delayMs", 1000}}}}}});
  ASSERT_TRUE(client);
  ASSERT_TRUE(log.wait_for("[whatsapp] ingested snapshot: 1 conversations, 1 messages"));
  // The first flush must be over before the window opens, or its work would be counted as wakes.
  ASSERT_EQ(events_named("conversations-updated", 1).size(), 1u);

  const auto before = testing_support::voluntary_switches();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(client->request("fetch_history", Json::object(), std::chrono::seconds(30)), Json(0));
  const auto window = std::chrono::steady_clock::now() - started;
  const auto after = testing_support::voluntary_switches();
  ASSERT_GE(window, std::chrono::milliseconds(1000));

  // A thread of the client wakes for the reply (the reader) or to go to sleep after the flush it
  // was ending as the window began; one that looked at every tick would wake twenty times.
  constexpr long kAllowed = 2;
  size_t threads = 0;
  for (const auto& [tid, count] : after) {
    // Keeps the threads that began with the client and were there when the window opened. One that
    // started later has no earlier count to subtract.
    if (before_start.contains(tid) || !before.contains(tid)) continue;
    ++threads;
    const long woke = count - before.at(tid);
    EXPECT_LE(woke, kAllowed)
        << "thread " << tid << " of the client woke " << woke << " times in "
        << std::chrono::duration_cast<std::chrono::milliseconds>(window).count() << " ms";
  }
  // Without this, a loop that matched no thread would pass with nothing checked.
  EXPECT_GE(threads, 2u) << "the reader and the flusher";
  EXPECT_EQ(log.count("ingested snapshot"), 1u);
}

TEST_F(WhatsAppClientTest, a_last_line_without_a_line_feed_is_read_when_the_output_ends) {
  // The first piece brings its own line feed and the second has none, so only the closing of the
  // output ends the last line.
  auto client = start({{"start",
                        {{{"raw", R"({"type":"qr","data":{"qr":"first"}})"
                                  "\n"}},
                         {{"raw", R"({"type":"qr","data":{"qr":"last"}})"}}}},
                       {"closeStdout", true}});
  ASSERT_TRUE(client);
  auto status = events_named("whatsapp-status", 2);
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[1].payload["data"]["qr"], "last");
}

}  // namespace
