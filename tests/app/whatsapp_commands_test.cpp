/*
 * Drives the WhatsApp commands against a fake bridge process whose scenario decides which frames
 * it prints and how it answers requests. The WhatsAppCommands tests invoke commands in a separate
 * shell process, then compare the answers, the rows in the store and the bridge's own records of
 * its starts and requests; process ids tell whether a bridge still runs. The WhatsAppUnlink tests
 * call the functions in process instead, which lets them pass short time bounds. Frames arrive in
 * their own time, so a test waits for an event, a record or a row before it judges what depends on
 * it.
 */
#include "app/whatsapp.h"

#include <fstream>
#include <functional>
#include <thread>

#include "support/app_fixture.h"
#include "support/eventually.h"
#include "support/fake_bridge.h"
#include "support/test_shell_process.h"

namespace {

using testing_support::FakeBridge;
using testing_support::TempHome;
using testing_support::TestShellProcess;
using util::Json;
namespace fs = std::filesystem;

// The whole answer of a command that succeeded. Comparing with it checks the flag and the value
// together, so ok(nullptr) demands a null value and not merely success.
Json ok(const Json& value) {
  return {{"ok", true}, {"value", value}};
}

// The test shell over a fresh Zomet folder, with the fake bridge in its "bin".
class WhatsAppCommands : public testing::Test {
 protected:
  // Puts the bridge in place before the shell starts, since a shell that finds stored credentials
  // launches it during its own start-up. A test that wants this writes creds.json before calling
  // start(); one that does not writes it afterwards.
  void start(const Json& scenario) {
    bridge.emplace(FakeBridge::in_bin(home.path()), scenario);
    fs::create_directories(home.path() / "user");
    shell = TestShellProcess::start(home.path().string(), (home.path() / "user").string());
    ASSERT_TRUE(shell);
  }
  // `start` counts launches from 0 in the order they were recorded, so 1 is the bridge after the
  // first reconnect. at() throws when that launch is not recorded yet: wait for it first.
  int bridge_pid(size_t start) { return bridge->records("start").at(start)["pid"].get<int>(); }
  // The WhatsApp connections' statuses, once `expected` holds or after 10 s.
  Json statuses(const Json& expected = nullptr) {
    Json found;
    for (int attempt = 0; attempt < 200; ++attempt) {
      found = Json::array();
      // Held by name: a range over a member of the temporary answer would dangle.
      Json listed = shell->invoke("list_connections");
      for (const Json& c : listed["value"])
        if (c["platform"] == "whatsapp") found.push_back(c["status"]);
      // With no expectation one reading is enough. Otherwise up to 200 readings, 50 ms apart, make
      // the 10 s, and the last one is returned even if it never matched, so that the caller's
      // comparison prints the real statuses.
      if (expected.is_null() || found == expected) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return found;
  }

  // Members are destroyed in reverse order: the shell goes first, then the bridge, and the folder
  // both of them use goes last.
  TempHome home;
  std::optional<FakeBridge> bridge;
  std::unique_ptr<TestShellProcess> shell;
};

// Serves both as the scenario's frame and as the expected event data, so a field lost on the way,
// such as "attempt" beside "data", fails the comparison.
Json qr_frame() {
  return {{"type", "qr"}, {"data", {{"qr", "2@pairing,code"}}}, {"attempt", 1}};
}

TEST_F(WhatsAppCommands,
       connecting_twice_starts_one_bridge_whose_frames_reach_the_event_stream_whole) {
  start({{"start", {qr_frame()}}});
  EXPECT_EQ(shell->invoke("whatsapp_status"), ok("stopped"));
  EXPECT_EQ(shell->invoke("whatsapp_connect"), ok("connecting"));
  EXPECT_EQ(shell->invoke("whatsapp_connect"), ok("connecting"));
  // The event proves that the bridge is up, so the count of starts and the "running" status below
  // no longer race with its launch.
  EXPECT_EQ(shell->next_event("whatsapp-status", std::chrono::seconds(10))["data"], qr_frame());
  EXPECT_EQ(bridge->records("start").size(), 1u);
  EXPECT_EQ(shell->invoke("whatsapp_status"), ok("running"));
  auto connections = shell->invoke("list_connections")["value"];
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0]["method"], "local");
  EXPECT_EQ(connections[0]["label"], "WhatsApp");

  // Read while the shell still runs, to be looked up again once stop() has returned.
  int pid = bridge_pid(0);
  EXPECT_EQ(shell->stop(), 0);
  EXPECT_FALSE(testing_support::process_running(pid)) << "the exit step ends the bridge";
}

TEST_F(WhatsAppCommands, unlink_with_no_bridge_deletes_the_folder_and_disconnects_whatsapp) {
  start(Json::object());
  // Made after the shell has started: with credentials present at start-up it would have launched
  // a bridge, and this test needs none.
  fs::create_directories(home.path() / "whatsapp" / "auth");
  std::ofstream(home.path() / "whatsapp" / "auth" / "creds.json") << "{}";
  ASSERT_TRUE(
      shell->invoke("add_connection", {{"platform", "whatsapp"}, {"method", "local"}})["ok"]);
  EXPECT_EQ(shell->invoke("whatsapp_unlink"), ok(nullptr));
  EXPECT_FALSE(fs::exists(home.path() / "whatsapp"));
  EXPECT_EQ(statuses(), Json::array({"disconnected"}));
  EXPECT_TRUE(bridge->records().empty()) << "no bridge was started to be unlinked";
}

TEST_F(WhatsAppCommands, a_connect_whose_bridge_does_not_start_declares_and_reactivates_nothing) {
  fs::create_directories(home.path() / "user");
  // Started by hand instead of through start(), which would put a fake bridge in "bin"; without
  // one the connect has nothing to launch.
  shell = TestShellProcess::start(home.path().string(), (home.path() / "user").string());
  ASSERT_TRUE(shell);
  Json answer = shell->invoke("whatsapp_connect");
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(shell->invoke("list_connections"), ok(Json::array()));

  // An unlinked connection stays unlinked: nothing will pair it.
  ASSERT_TRUE(
      shell->invoke("add_connection", {{"platform", "whatsapp"}, {"method", "local"}})["ok"]);
  ASSERT_EQ(shell->invoke("whatsapp_unlink"), ok(nullptr));
  EXPECT_EQ(shell->invoke("whatsapp_connect")["ok"], false);
  EXPECT_EQ(statuses(), Json::array({"disconnected"}));
}

TEST_F(WhatsAppCommands, a_paired_account_flows_in_and_stays_active_after_unlink_and_connect) {
  Json conversation = {{"conversationId", "c1@s.whatsapp.net"},
                       {"name", "Ann"},
                       {"messages",
                        {{{"id", "m1"},
                          {"senderId", "c1@s.whatsapp.net"},
                          {"text", "hello"},
                          {"timestamp", "2024-01-01T10:00:00Z"}}}}};
  start({{"start",
          {{{"type", "ready"}, {"data", {{"selfId", "15550001111:3@s.whatsapp.net"}}}},
           {{"type", "conversation"}, {"data", conversation}}}},
         {"replies", {{"logout", {{"result", nullptr}}}}}});
  EXPECT_EQ(shell->invoke("whatsapp_connect"), ok("connecting"));
  EXPECT_EQ(shell->next_event("conversations-updated", std::chrono::seconds(10))["data"], Json(""));
  // The "ready" frame is what makes the connection active, and it may be handled after the connect
  // has answered, hence the polling form.
  EXPECT_EQ(statuses(Json::array({"active"})), Json::array({"active"}));
  {
    // An earlier flush may have given that event: the message is waited for in the store.
    auto db = testing_support::open_store();
    EXPECT_TRUE(testing_support::eventually([&] {
      return testing_support::scalar(
                 db, "SELECT count(*) FROM messages WHERE platform = 'whatsapp'") == "1";
    }));
    EXPECT_EQ(testing_support::scalar(db, "SELECT text FROM messages WHERE platform = 'whatsapp'"),
              "hello");
    EXPECT_EQ(testing_support::scalar(db, "SELECT external_id FROM connections"), "15550001111");
  }

  EXPECT_EQ(shell->invoke("whatsapp_unlink"), ok(nullptr));
  EXPECT_EQ(bridge->requests().at(0)["action"], "logout");
  // Unlink answers only after the bridge has ended, so its process can be checked at once without
  // waiting.
  EXPECT_FALSE(testing_support::process_running(bridge_pid(0)));
  EXPECT_EQ(statuses(), Json::array({"disconnected"}));
  EXPECT_EQ(shell->invoke("whatsapp_status"), ok("stopped"));

  EXPECT_EQ(shell->invoke("whatsapp_connect"), ok("connecting"));
  // Records add up over launches, so the second bridge is awaited as a total of two. It plays the
  // same start frames, and its "ready" turns the disconnected connection active again.
  ASSERT_TRUE(bridge->wait_for("start", 2));
  EXPECT_EQ(statuses(Json::array({"active"})), Json::array({"active"}));
}

TEST_F(WhatsAppCommands,
       conversations_known_only_from_their_messages_reach_the_document_with_participants) {
  // A direct conversation has the other person's id as its own, while a group's id differs from
  // those of its senders. The two therefore show that participants come from the messages and not
  // from the conversation id.
  const std::string direct = "15551230001@s.whatsapp.net", group = "120363000000000001@g.us";
  auto message = [](const std::string& conversation, const std::string& id,
                    const std::string& sender, const std::string& name) {
    return Json{{"type", "message"},
                {"data",
                 {{"conversationId", conversation},
                  {"id", id},
                  {"senderId", sender},
                  {"senderName", name},
                  {"text", "hello"},
                  {"timestamp", "2024-01-01T10:00:00Z"}}}};
  };
  // Only "message" frames are sent, with no "conversation" frame, so names and participants can
  // come from nowhere but the senders.
  start({{"start",
          {message(direct, "d1", direct, "Ann"), message(group, "g1", "1@s.whatsapp.net", "Bo"),
           message(group, "g2", "2@s.whatsapp.net", "Cy")}}});
  EXPECT_EQ(shell->invoke("whatsapp_connect"), ok("connecting"));
  // The document lists both, each titled after the participants its messages name.
  Json participants, titles;
  EXPECT_TRUE(testing_support::eventually([&] {
    Json loaded = shell->invoke("load_conversations");
    // The command's value is itself JSON text, so it has to be parsed a second time.
    Json document = Json::parse(loaded["value"].get<std::string>());
    // Both objects are rebuilt on each try, so what is compared below comes from a single answer.
    participants = Json::object();
    titles = Json::object();
    for (const Json& c : document["platforms"]["whatsapp"]["conversations"]) {
      participants[c["conversationId"].get<std::string>()] = c["participants"];
      titles[c["conversationId"].get<std::string>()] = c["name"];
    }
    return participants.size() == 2;
  }));
  // The group's title joins its senders' names with a comma; the direct conversation takes its one
  // sender's name.
  EXPECT_EQ(titles, (Json{{direct, "Ann"}, {group, "Bo, Cy"}}));
  EXPECT_EQ(participants[direct], Json::array({{{"id", direct}, {"name", "Ann"}}}));
  EXPECT_EQ(participants[group], Json::array({{{"id", "1@s.whatsapp.net"}, {"name", "Bo"}},
                                              {{"id", "2@s.whatsapp.net"}, {"name", "Cy"}}}));
}

TEST_F(WhatsAppCommands,
       fetch_history_asks_for_twenty_unless_told_and_answers_the_result_unchanged) {
  Json result = {{"messages", Json::array()}, {"more", false}, {"cursor", nullptr}};
  start({{"replies", {{"fetch_history", {{"result", result}}}}}});
  // Nothing has connected yet: the command launches the bridge itself. With no count given it asks
  // for 20, as the first recorded payload shows.
  EXPECT_EQ(shell->invoke("whatsapp_fetch_history", {{"conversationId", "c1"}}), ok(result));
  EXPECT_EQ(shell->invoke("whatsapp_fetch_history", {{"conversationId", "c1"}, {"count", 5}}),
            ok(result));
  // Without a conversation id the command fails before it reaches the bridge, which is why only
  // two requests are recorded.
  EXPECT_FALSE(shell->invoke("whatsapp_fetch_history", {{"count", 5}})["ok"]);
  auto requests = bridge->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["payload"], (Json{{"conversationId", "c1"}, {"count", 20}}));
  EXPECT_EQ(requests[1]["payload"], (Json{{"conversationId", "c1"}, {"count", 5}}));
  // Requests to one bridge are numbered in order, and the second carries 2.
  EXPECT_EQ(requests[1]["id"], 2);
}

TEST_F(WhatsAppCommands,
       relink_deletes_the_credentials_and_starts_a_bridge_and_disconnect_keeps_them) {
  start(Json::object());
  fs::create_directories(home.path() / "whatsapp" / "auth");
  std::ofstream(home.path() / "whatsapp" / "auth" / "creds.json") << "{}";
  std::ofstream(home.path() / "whatsapp" / "device.json") << "{}";
  EXPECT_EQ(shell->invoke("whatsapp_relink"), ok("relinking"));
  EXPECT_FALSE(fs::exists(home.path() / "whatsapp" / "auth"));
  // Relinking removes the "auth" folder alone; the rest of the WhatsApp folder stays, unlike after
  // an unlink.
  EXPECT_TRUE(fs::exists(home.path() / "whatsapp" / "device.json"));
  ASSERT_TRUE(bridge->wait_for("start"));
  EXPECT_EQ(shell->invoke("whatsapp_relink"), ok("relinking"));
  ASSERT_TRUE(bridge->wait_for("start", 2));
  // The second relink replaces a running bridge: once the new launch is recorded, the first
  // process must be gone.
  EXPECT_FALSE(testing_support::process_running(bridge_pid(0)));

  // The second relink was free to delete "auth" again, so credentials are written anew for the
  // disconnect to keep.
  fs::create_directories(home.path() / "whatsapp" / "auth");
  std::ofstream(home.path() / "whatsapp" / "auth" / "creds.json") << "{}";
  EXPECT_EQ(shell->invoke("whatsapp_disconnect"), ok(nullptr));
  EXPECT_EQ(shell->invoke("whatsapp_status"), ok("stopped"));
  EXPECT_FALSE(testing_support::process_running(bridge_pid(1)));
  EXPECT_TRUE(fs::exists(home.path() / "whatsapp" / "auth" / "creds.json"));
}

TEST_F(WhatsAppCommands, start_up_with_credentials_reconnects_the_bridge) {
  // Written before the shell starts, because the credentials are looked for at start-up; no
  // connect is invoked in this test.
  fs::create_directories(home.path() / "whatsapp" / "auth");
  std::ofstream(home.path() / "whatsapp" / "auth" / "creds.json") << "{}";
  start(Json::object());
  ASSERT_TRUE(bridge->wait_for("start"));
  EXPECT_EQ(bridge->records("start")[0]["waDir"], (home.path() / "whatsapp").string());
  EXPECT_EQ(shell->invoke("whatsapp_status"), ok("running"));
  // The connection is declared but only pending, since the empty scenario sends no "ready" frame
  // to make it active.
  EXPECT_EQ(statuses(), Json::array({"pending"}));
  int pid = bridge_pid(0);
  EXPECT_EQ(shell->stop(), 0);
  EXPECT_FALSE(testing_support::process_running(pid));
}

// In process, with a short logout bound in place of the 12 s.
class WhatsAppUnlink : public testing_support::AppFixture {};

TEST_F(WhatsAppUnlink, a_bridge_that_never_answers_logout_is_killed_and_reaped_after_the_bound) {
  // Its reader child records the logout even when the bound ends the bridge before it could read.
  FakeBridge bridge(FakeBridge::in_bin(home.path()), {{"ignoreTerm", true}, {"readerChild", true}});
  auto& whatsapp = *application.state<app::WhatsAppState>();
  auto& state = *application.state<app::AppState>();
  ASSERT_EQ(app::whatsapp_connect(whatsapp, state), "connecting");
  // The logout may be sent only once the reader child exists; otherwise the bridge could be killed
  // with the request unrecorded.
  ASSERT_TRUE(bridge.wait_for("reader"));
  int pid = bridge.records("start")[0]["pid"].get<int>();
  fs::create_directories(home.path() / "whatsapp" / "auth");

  auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(app::whatsapp_unlink(whatsapp, state, std::chrono::milliseconds(300)));
  // The lower limit shows that the bridge was given its full 300 ms to answer. As it also ignores
  // the polite signal, only a kill can end it.
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(300));
  // The reader child may write its record after the unlink has returned, so the request is waited
  // for before it is read.
  ASSERT_TRUE(bridge.wait_for("request"));
  EXPECT_EQ(bridge.requests().at(0)["action"], "logout");
  EXPECT_FALSE(testing_support::process_running(pid));
  // The unlink still succeeds without an answer: the folder is deleted and the connection marked
  // as disconnected.
  EXPECT_FALSE(fs::exists(home.path() / "whatsapp"));
  EXPECT_EQ(value("whatsapp_status"), "stopped");
  EXPECT_EQ(value("list_connections")[0]["status"], "disconnected");
}

// The bridge may have sent the message without answering in time: the error says so. Its reader
// child is up before the send and records it even when the time-out ends the bridge first.
TEST_F(WhatsAppUnlink, a_send_past_its_time_out_says_it_may_have_gone_out) {
  FakeBridge bridge(FakeBridge::in_bin(home.path()), {{"readerChild", true}});
  auto& whatsapp = *application.state<app::WhatsAppState>();
  // Asking for the client launches the bridge, without the connect command and before the send
  // starts its clock.
  ASSERT_TRUE(app::whatsapp_client(whatsapp));
  ASSERT_TRUE(bridge.wait_for("reader"));
  // The bound of 1000 ms is what the error reports as "1s".
  auto sent = app::send_whatsapp_message(whatsapp, "w1@s.whatsapp.net", "On my way", std::nullopt,
                                         std::chrono::milliseconds(1000));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "whatsapp sidecar timed out after 1s — it may or may not have gone out");
  ASSERT_TRUE(bridge.wait_for("request"));
  EXPECT_EQ(bridge.requests().at(0)["action"], "send");
  // The test passes its own bound, so the constant is checked here separately.
  EXPECT_EQ(app::kSendTimeout, std::chrono::seconds(60));
}

// The number of WhatsApp messages in the store file, once `holds` is true of it (or when the
// generous limit passes).
int64_t stored_whatsapp_messages(const std::function<bool(int64_t)>& holds,
                                 const std::string& where = "1") {
  // No count can be -1, so that result means that the store was never read.
  int64_t count = -1;
  testing_support::eventually(
      [&] {
        // Opened anew on each try, so each count comes from the file now at the store's path. The
        // default `where` of "1" leaves the condition true for all WhatsApp messages.
        auto db = testing_support::open_store();
        count = std::stoll(testing_support::scalar(
            db, "SELECT COUNT(*) FROM messages WHERE platform = 'whatsapp' AND " + where));
        return holds(count);
      },
      std::chrono::seconds(60));
  // The last count is returned even when the limit passed, so a failing comparison shows how many
  // messages did arrive.
  return count;
}

TEST_F(WhatsAppCommands, quitting_right_after_a_burst_stores_every_message) {
  Json frames = Json::array();
  // The ids m0 to m9999 are all different, so no message can replace another and the count must be
  // exactly 10000.
  for (int m = 0; m < 10000; ++m)
    frames.push_back({{"type", "message"},
                      {"data", {{"conversationId", "c1"}, {"id", "m" + std::to_string(m)}}}});
  start({{"start", frames}});
  EXPECT_EQ(shell->invoke("whatsapp_connect"), ok("connecting"));
  // Waits until the bridge has printed the whole burst, then stops at once: messages read but not
  // yet stored must be written on the way out.
  ASSERT_TRUE(bridge->wait_for("printed", 1, std::chrono::seconds(30)));
  EXPECT_EQ(shell->stop(), 0);
  EXPECT_EQ(stored_whatsapp_messages([](int64_t n) { return n == 10000; }), 10000);
}

// The bridge streams while the store is reset: what it read before the reset never comes back,
// and the bridge no longer runs once the reset has answered.
TEST_F(WhatsAppCommands, a_reset_while_the_bridge_streams_leaves_nothing_of_it_behind) {
  fs::create_directories(home.path() / "whatsapp" / "auth");
  std::ofstream(home.path() / "whatsapp" / "auth" / "creds.json") << "{}";
  start({{"stream", {{"conversationId", "before"}, {"everyMs", 5}}}});
  EXPECT_EQ(shell->invoke("whatsapp_connect"), ok("connecting"));
  // At least one streamed message must be in the store first, or the reset would have nothing to
  // remove and the final zero would prove little.
  ASSERT_GT(stored_whatsapp_messages([](int64_t n) { return n > 0; }), 0);

  // The inner "ok" belongs to the command's own value; the outer one is the envelope added to any
  // successful answer.
  EXPECT_EQ(shell->invoke("reset_store"), ok({{"legacyFilesRemoved", 0}, {"ok", true}}));
  EXPECT_FALSE(testing_support::process_running(bridge_pid(0)));
  EXPECT_FALSE(fs::exists(home.path() / "whatsapp"));
  EXPECT_EQ(shell->invoke("whatsapp_status"), ok("stopped"));

  // A new bridge's message reaching the store is the sentinel: the old one's writes would have
  // come by then.
  FakeBridge next(
      FakeBridge::in_bin(home.path()),
      {{"start", {{{"type", "message"}, {"data", {{"conversationId", "after"}, {"id", "a1"}}}}}}});
  EXPECT_EQ(shell->invoke("whatsapp_connect"), ok("connecting"));
  EXPECT_EQ(stored_whatsapp_messages([](int64_t n) { return n == 1; }, "conversation_id = 'after'"),
            1);
  // The condition holds at once, so this is a single reading, taken after the sentinel has
  // arrived.
  EXPECT_EQ(stored_whatsapp_messages([](int64_t) { return true; }, "conversation_id = 'before'"),
            0);
}

}  // namespace
