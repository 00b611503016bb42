// The relay and the ending of the real `zomet --native-messaging`, driven over its pipes.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "bridge/browser_sends.h"
#include "bridge/extension_commands.h"
#include "bridge/host_files.h"
#include "bridge/leftover_files.h"
#include "bridge/outbox.h"
#include "support/eventually.h"
#include "support/outside_writer.h"
#include "support/temp_home.h"
#include "support/test_extension.h"
#include "util/data_event.h"
#include "util/files.h"

namespace native_messaging {
namespace {

using testing_support::eventually;
using testing_support::exec;
using testing_support::scalar;
using testing_support::TempHome;
using testing_support::TestExtension;
using util::Json;
namespace files = util::files;
using namespace std::chrono_literals;

// The files in the outbox, leaving out the owner files of running hosts.
std::set<std::string> outbox_files() {
  std::set<std::string> names;
  for (const fs::path& entry : files::folder_entries(outbox::outbox_dir()))
    if (!entry.filename().string().starts_with(".relay-owner-"))
      names.insert(entry.filename().string());
  return names;
}

Json hello(const std::string& profile) {
  return {{"_profile", {{"id", profile}}}};
}

// The extension is ready for the relay once it has the host's answer to its first message.
void connect(TestExtension& extension, const std::string& profile) {
  extension.send({{"_profile", {{"id", profile}}}, {"type", "ping"}});
  ASSERT_EQ(extension.receive(), (Json{{"type", "pong"}}));
}

// The attempt under way of an action `executing` made.
std::string attempt_of(const std::string& action) {
  return "att_" + action;
}

// A send of an executing action, large enough that its frame waits for a reader that does not
// read, and small enough for the browser.
Json send(const std::string& action, size_t size = 100) {
  return {{"type", "send_message"},
          {"actionId", action},
          {"attemptId", attempt_of(action)},
          {"text", std::string(size, 'x')}};
}
constexpr size_t kLarge = 900 * 1024;

// An action whose command is queued for the browser.
void executing(local_state::Connection& db, const std::string& id) {
  exec(db, "INSERT INTO actions (id, type, status, source_platform) VALUES ('" + id +
               "', 'send', 'executing', 'slack'); INSERT INTO action_attempts (id, action_id, "
               "channel, state) VALUES ('" +
               attempt_of(id) + "', '" + id + "', 'browser', 'queued')");
}

std::string attempt_state(local_state::Connection& db, const std::string& action) {
  return scalar(db, "SELECT state FROM action_attempts WHERE id = '" + attempt_of(action) + "'");
}

// A claim left by a host that has ended: its owner token names no owner file.
fs::path stale_claim_of(const fs::path& path) {
  return path.parent_path() / ("." + path.filename().string() + ".relay-00deadbeef-0");
}

class HostRelay : public testing::Test {
 protected:
  HostRelay() : db_(testing_support::open_store()) {}
  TempHome home_;
  local_state::Connection db_;
};

TEST_F(HostRelay, plan_then_command_waiting_at_start_are_relayed_at_once) {
  ASSERT_TRUE(queue_extension_command("p", {{"type", "ping"}}));
  ASSERT_TRUE(
      queue_extension_command("p", {{"type", "set_state"}, {"connections", Json::array()}}));
  ASSERT_TRUE(queue_extension_command("other", {{"type", "reload"}}));
  TestExtension extension;
  extension.send(hello("p"));
  auto first = extension.receive();
  auto second = extension.receive();
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)["type"], "set_state");
  EXPECT_EQ((*second)["type"], "ping");
  EXPECT_TRUE(fs::exists(outbox::command_path("other")));
  EXPECT_FALSE(fs::exists(outbox::command_path("p")));
}

TEST_F(HostRelay, a_newer_command_queued_before_the_relay_takes_the_first_replaces_it) {
  ASSERT_TRUE(queue_extension_command("p", {{"type", "reload"}}));
  TestExtension extension;
  extension.send(hello("p"));
  ASSERT_EQ((*extension.receive())["type"], "reload");
  // While the relay writes a large plan that nobody reads yet, two commands are queued: only the
  // second reaches the extension, whatever time passed between them.
  ASSERT_TRUE(queue_extension_command(
      "p",
      {{"type", "set_state"}, {"connections", Json::array()}, {"pad", std::string(kLarge, 'x')}}));
  ASSERT_TRUE(eventually([] { return !fs::exists(outbox::plan_path("p")); }));
  ASSERT_TRUE(queue_extension_command("p", {{"type", "sync_request"}, {"n", 2}}));
  ASSERT_TRUE(queue_extension_command("p", {{"type", "sync_request"}, {"n", 3}}));
  ASSERT_EQ((*extension.receive())["type"], "set_state");
  auto frame = extension.receive();
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)["n"], 3);
  ASSERT_TRUE(queue_extension_command("p", {{"type", "sync_request"}, {"n", 4}}));
  frame = extension.receive();
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)["n"], 4);
}

// The browser stops reading the host's output while a send waits: the send is not lost, its
// action keeps waiting, and the next host for the profile delivers it.
TEST_F(HostRelay, a_send_the_host_could_not_write_waits_for_the_next_host) {
  executing(db_, "act_1");
  ASSERT_TRUE(queue_extension_command("p", send("act_1")));
  const std::string waiting =
      files::read_text(outbox::command_path("p"), util::files::FileKind::document).value();
  {
    TestExtension gone(/*read_log=*/true);
    gone.close_output();
    gone.send(hello("p"));
    ASSERT_TRUE(gone.wait_for_log("could not be written to the browser"));
    gone.close_input();
    EXPECT_EQ(gone.wait_exit(), 0);
  }
  EXPECT_EQ(files::read_text(outbox::command_path("p"), util::files::FileKind::document).value(),
            waiting);
  EXPECT_EQ(outbox_files(), std::set<std::string>{outbox::command_path("p").filename()});
  EXPECT_EQ(scalar(db_, "SELECT status FROM actions WHERE id = 'act_1'"), "executing");

  TestExtension next;
  next.send(hello("p"));
  auto frame = next.receive();
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)["actionId"], "act_1");
  next.close_input();
  EXPECT_EQ(next.wait_exit(), 0);
  EXPECT_FALSE(fs::exists(outbox::command_path("p")));
}

// The host whose next frame arrives first.
TestExtension* first_to_write(TestExtension& a, TestExtension& b) {
  pollfd outputs[2] = {{a.output_fd(), POLLIN, 0}, {b.output_fd(), POLLIN, 0}};
  if (::poll(outputs, 2, 20'000) <= 0) return nullptr;
  return outputs[0].revents ? &a : &b;
}

TEST_F(HostRelay, two_hosts_for_one_profile_send_a_command_once) {
  TestExtension a;
  TestExtension b;
  connect(a, "p");
  connect(b, "p");
  constexpr int kRounds = 5;
  std::vector<Json> frames;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(queue_extension_command("p", {{"type", "ping"}, {"round", round}}));
    TestExtension* sender = first_to_write(a, b);
    ASSERT_TRUE(sender) << "round " << round;
    auto frame = sender->receive();
    ASSERT_TRUE(frame);
    frames.push_back(*frame);
  }
  for (auto* host : {&a, &b}) {
    host->close_input();
    EXPECT_EQ(host->wait_exit(), 0);
    while (auto frame = host->receive()) frames.push_back(*frame);
  }
  ASSERT_EQ(frames.size(), static_cast<size_t>(kRounds));
  for (int round = 0; round < kRounds; ++round) EXPECT_EQ(frames[round]["round"], round);
}

// Three sends; the host is cut off while it writes the first. Ended by a signal, it knows the
// frame was not written whole and puts it back: the next host delivers all three in the order
// they were approved. Killed, it may have written the frame whole for all anyone can know: the
// first is never written again (its attempt stays handed, for the 10-minute rule to tell that it
// may or may not have gone out), and the other two go in order.
TEST_F(HostRelay, sends_after_one_cut_off_mid_write_go_out_in_order) {
  for (int signal_number : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    const std::string round = std::to_string(signal_number);
    for (const char* s : {"s1_", "s2_", "s3_"}) executing(db_, s + round);
    ASSERT_TRUE(queue_extension_command("p", send("s1_" + round, kLarge)));
    {
      TestExtension cut;
      cut.send(hello("p"));
      ASSERT_EQ(testing_support::read_some(cut.output_fd(), 64 * 1024, 20s).size(), 64u * 1024)
          << "the first send is being written";
      ASSERT_TRUE(queue_extension_command("p", send("s2_" + round)));
      ASSERT_TRUE(queue_extension_command("p", send("s3_" + round)));
      ::kill(cut.pid(), signal_number);
      EXPECT_EQ(cut.wait_exit(), 128 + signal_number);
    }
    const bool killed = signal_number == SIGKILL;
    EXPECT_EQ(attempt_state(db_, "s1_" + round), killed ? "handed" : "put_back");
    TestExtension next;
    next.send(hello("p"));
    std::vector<std::string> order;
    for (int i = killed ? 1 : 0; i < 3; ++i) {
      auto frame = next.receive(20s);
      ASSERT_TRUE(frame);
      order.push_back((*frame)["actionId"]);
    }
    std::vector<std::string> expected{"s2_" + round, "s3_" + round};
    if (!killed) expected.insert(expected.begin(), "s1_" + round);
    EXPECT_EQ(order, expected);
    connect(next, "p");  // nothing else came before the pong
    next.close_input();
    EXPECT_EQ(next.wait_exit(), 0);
    EXPECT_EQ(attempt_state(db_, "s1_" + round), killed ? "handed" : "relayed");
  }
}

// A command the browser could never take (written there by an older copy, or by hand) is settled,
// its action failed with the limit, and the commands after it go on.
TEST_F(HostRelay, a_command_longer_than_the_browser_takes_is_settled_and_the_next_one_goes) {
  executing(db_, "act_big");
  exec(db_,
       "INSERT INTO action_attempts (id, action_id, channel, state) "
       "VALUES ('att_big', 'act_big', 'browser', 'queued')");
  Json big = send("act_big", 2 << 20);
  big["attemptId"] = "att_big";
  ASSERT_TRUE(files::create_dirs(outbox::outbox_dir()));
  ASSERT_TRUE(files::write_atomic(outbox::command_path("p"), util::dump_compact(big)));
  TestExtension extension;
  extension.send(hello("p"));
  ASSERT_TRUE(eventually(
      [&] { return scalar(db_, "SELECT status FROM actions WHERE id = 'act_big'") == "failed"; }));
  EXPECT_EQ(scalar(db_, "SELECT error FROM actions WHERE id = 'act_big'")
                .rfind("Too long for the browser: 2097", 0),
            0u);
  ASSERT_TRUE(queue_extension_command("p", {{"type", "ping"}}));
  auto frame = extension.receive();
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)["type"], "ping");
  // The host settles the ping's claim once its last byte is written, which the read may overtake.
  EXPECT_TRUE(eventually([] { return outbox_files().empty(); }));
}

// Only the command of the attempt under way goes out: one of an earlier attempt (its action
// approved again since), of an action that is no longer executing, or of an action that is gone
// is dropped.
TEST_F(HostRelay, only_the_command_of_the_attempt_under_way_is_relayed) {
  executing(db_, "act_1");
  executing(db_, "act_2");
  exec(db_,
       "INSERT INTO action_attempts (id, action_id, channel, state) VALUES "
       "('att_old', 'act_1', 'browser', 'expired'), ('att_new', 'act_1', 'browser', 'queued')");
  exec(db_, "INSERT INTO actions (id, type, status) VALUES ('act_3', 'send', 'done')");
  for (const auto& [action, attempt] : std::vector<std::pair<std::string, std::string>>{
           {"act_1", "att_old"}, {"act_3", "att_3"}, {"act_gone", "att_g"}, {"act_1", "att_new"}}) {
    Json command = send(action);
    command["attemptId"] = attempt;
    ASSERT_TRUE(queue_extension_command("p", command));
  }
  TestExtension extension;
  extension.send(hello("p"));
  auto frame = extension.receive();
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)["attemptId"], "att_new");
  connect(extension, "p");  // nothing came before the pong
}

// The claim of a killed host waits until the next host for the profile takes it back. A command
// that carries no action goes out again; a send never does (the test above).
TEST_F(HostRelay, the_claim_of_a_killed_host_is_taken_back_and_relayed_by_the_next_host) {
  ASSERT_TRUE(
      queue_extension_command("p", {{"type", "reload"}, {"pad", std::string(kLarge, 'x')}}));
  {
    TestExtension killed;
    killed.send(hello("p"));
    ASSERT_TRUE(eventually([] { return !fs::exists(outbox::command_path("p")); }));
    ::kill(killed.pid(), SIGKILL);
    EXPECT_EQ(killed.wait_exit(), 128 + SIGKILL);
  }
  ASSERT_EQ(outbox_files().size(), 1u) << "the killed host's claim";
  TestExtension next;
  next.send(hello("p"));
  auto frame = next.receive(20s);
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)["type"], "reload");
  EXPECT_TRUE(eventually([] { return outbox_files().empty(); })) << "nothing hidden stays";
}

// Stale claims go back under the profile's lock: a command to the slot or, when a newer command
// stands there, to the front of the queue; a plan unless a newer plan stands there.
TEST_F(HostRelay, stale_claims_go_back_and_a_newer_plan_wins) {
  executing(db_, "act_old");
  ASSERT_TRUE(files::create_dirs(outbox::outbox_dir()));
  const fs::path plan = outbox::plan_path("p");
  const fs::path cmd = outbox::command_path("p");
  ASSERT_TRUE(files::write_atomic(stale_claim_of(plan), R"({"type":"set_state","n":1})"));
  ASSERT_TRUE(files::write_atomic(plan, R"({"type":"set_state","n":2})"));
  ASSERT_TRUE(files::write_atomic(stale_claim_of(cmd), util::dump_compact(send("act_old"))));
  ASSERT_TRUE(files::write_atomic(cmd, R"({"type":"ping"})"));
  outbox::take_back_stale_claims("p");
  EXPECT_EQ(files::read_text(plan, util::files::FileKind::document).value(),
            R"({"type":"set_state","n":2})");
  TestExtension extension;
  extension.send(hello("p"));
  std::vector<std::string> types;
  for (int i = 0; i < 3; ++i) types.push_back((*extension.receive())["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"set_state", "ping", "send_message"}));
}

// What is planted in the outbox under a relayed name is never read through: a FIFO named like an
// owner file or a command, a link named like a command, a queue folder that is a link.
TEST_F(HostRelay, fifos_and_links_in_the_outbox_are_left_alone) {
  ASSERT_TRUE(files::create_dirs(outbox::outbox_dir()));
  ASSERT_TRUE(files::create_dirs(outbox::queue_root()));
  const fs::path outside = home_.path() / "outside";
  ASSERT_TRUE(files::create_dirs(outside));
  ASSERT_TRUE(files::write_atomic(outside / "secret.json", R"({"type":"secret"})"));
  ASSERT_EQ(::mkfifo((outbox::outbox_dir() / ".relay-owner-00ff.lock").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(outbox::command_path("f").c_str(), 0600), 0);
  fs::create_symlink(outside / "secret.json", outbox::command_path("odd"));
  fs::create_directory_symlink(outside, outbox::queue_root() / "q");
  for (const char* profile : {"f", "odd"}) {
    TestExtension host;
    connect(host, profile);
    host.close_input();
    EXPECT_EQ(host.wait_exit(), 0) << profile;
    EXPECT_EQ(host.receive(1s), std::nullopt) << profile;
  }
  // A command that must wait behind a send goes into the queue: never through the link.
  ASSERT_TRUE(queue_extension_command("q", send("act_q")));
  auto queued = queue_extension_command("q", {{"type", "reload"}});
  ASSERT_FALSE(queued);
  EXPECT_NE(queued.error().find("link"), std::string::npos) << queued.error();
  EXPECT_EQ(files::folder_entries(outside).size(), 1u);
  EXPECT_EQ(fs::symlink_status(outbox::command_path("f")).type(), fs::file_type::fifo);
}

// However the host ends while it writes a claimed command that the browser does not read, the
// command is back under its name once the process is gone.
TEST(HostEnd, a_command_claimed_during_a_stuck_write_is_back_under_its_name_at_exit) {
  TempHome home;
  auto db = testing_support::open_store();
  executing(db, "act_1");
  struct Case {
    const char* how;
    std::function<void(TestExtension&)> end;
    int status;
  } cases[] = {
      {"end of input", [](TestExtension& host) { host.close_input(); }, 0},
      {"a ping during the write, then end of input",
       [](TestExtension& host) {
         host.send({{"type", "ping"}});
         host.close_input();
       },
       0},
      {"both pipes closed",
       [](TestExtension& host) {
         host.close_output();
         host.close_input();
       },
       0},
      {"SIGTERM", [](TestExtension& host) { ::kill(host.pid(), SIGTERM); }, 128 + SIGTERM},
      {"SIGINT", [](TestExtension& host) { ::kill(host.pid(), SIGINT); }, 128 + SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    ASSERT_TRUE(queue_extension_command("p", send("act_1", kLarge)));
    const std::string waiting =
        files::read_text(outbox::command_path("p"), util::files::FileKind::document).value();
    TestExtension host;
    host.send(hello("p"));
    ASSERT_EQ(testing_support::read_some(host.output_fd(), 64 * 1024, 20s).size(), 64u * 1024)
        << "the write is under way";
    const auto ending = std::chrono::steady_clock::now();
    c.end(host);
    EXPECT_EQ(host.wait_exit(), c.status);
    EXPECT_LT(std::chrono::steady_clock::now() - ending, 5s);
    EXPECT_EQ(files::read_text(outbox::command_path("p"), util::files::FileKind::document)
                  .value_or("missing"),
              waiting);
    EXPECT_EQ(outbox_files().size(), 1u) << "no claim is left behind";
    fs::remove(outbox::command_path("p"));
  }
}

// The browser reads a send whole and the host ends at once: the send was handed over, so it is
// not in the outbox for the next host, whichever way the host ended.
TEST(HostEnd, a_send_read_whole_never_goes_back_however_the_host_ends) {
  TempHome home;
  auto db = testing_support::open_store();
  for (int round = 0; round < 20; ++round) {
    const bool by_signal = round % 2;
    SCOPED_TRACE(round);
    const std::string id = "act_" + std::to_string(round);
    executing(db, id);
    ASSERT_TRUE(queue_extension_command("p", send(id)));
    TestExtension host;
    host.send(hello("p"));
    auto frame = host.receive();
    ASSERT_TRUE(frame);
    EXPECT_EQ((*frame)["actionId"], id);
    if (by_signal)
      ::kill(host.pid(), SIGTERM);
    else
      host.close_input();
    EXPECT_EQ(host.wait_exit(), by_signal ? 128 + SIGTERM : 0);
    ASSERT_EQ(outbox_files(), std::set<std::string>{}) << "the send went back to the outbox";
  }
}

// A result arrives while another program holds the store's write lock, and the host ends with the
// lock still held: pings are answered meanwhile, the host ends within 5 s, and the result is not
// lost: it is handed over and applied once the store is free.
TEST(HostEnd, a_result_waiting_on_a_locked_store_is_handed_over_when_the_host_ends) {
  struct Case {
    std::chrono::milliseconds held;
    bool by_signal;
  } cases[] = {{4s, true}, {40s, true}, {4s, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.held.count()) + (c.by_signal ? " ms, SIGTERM" : " ms, EOF"));
    TempHome home;
    {
      auto db = testing_support::open_store();
      executing(db, "act_1");
      exec(db,
           "INSERT INTO action_attempts (id, action_id, channel, state, handed_at) VALUES "
           "('att_1', 'act_1', 'browser', 'relayed', datetime('now'))");
    }
    testing_support::OutsideWriter writer(c.held);
    TestExtension host(/*read_log=*/true);
    host.send({{"type", "send_result"},
               {"actionId", "act_1"},
               {"attemptId", "att_1"},
               {"ok", true},
               {"messageId", "M1"}});
    ASSERT_TRUE(host.wait_for_log("result of action act_1 not written yet"));
    host.send({{"type", "ping"}});
    EXPECT_EQ(host.receive(), (Json{{"type", "pong"}})) << "answered while the result waits";
    const auto ending = std::chrono::steady_clock::now();
    if (c.by_signal)
      ::kill(host.pid(), SIGTERM);
    else
      host.close_input();
    EXPECT_EQ(host.wait_exit(), c.by_signal ? 128 + SIGTERM : 0);
    EXPECT_LT(std::chrono::steady_clock::now() - ending, 5s);
    writer.release();
    auto db = testing_support::open_store();
    if (c.held > 10s) {
      EXPECT_EQ(scalar(db, "SELECT status FROM actions WHERE id = 'act_1'"), "executing");
    }
    apply_handed_over(db);
    EXPECT_EQ(scalar(db, "SELECT status || ' ' || result FROM actions WHERE id = 'act_1'"),
              "done M1");
    EXPECT_TRUE(files::folder_entries(home.path() / "results").empty());
  }
}

// A data message arrives while another program holds the store's write lock for longer than the
// host lives: pings and hellos are answered meanwhile, the host ends within 5 s however it is
// ended, and the document is not lost: it is left in the inbox, and the application's leftover
// import stores it once the lock is free.
TEST(HostEnd, a_data_message_waiting_on_a_locked_store_is_left_for_the_application) {
  for (const bool by_signal : {true, false}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "end of input");
    TempHome home;
    {
      auto db = testing_support::open_store();
      exec(db,
           "INSERT INTO connections (id, platform, status, method) "
           "VALUES ('conn_a', 'slack', 'pending', 'extension')");
    }
    testing_support::OutsideWriter writer(40s);
    TestExtension host;
    host.send(
        {{"type", "data"},
         {"_profile", {{"id", "p"}}},
         {"platforms",
          {{"slack",
            {{"accounts", Json::array({{{"id", "acct1"}}})},
             {"conversations",
              Json::array(
                  {{{"conversationId", "C-wait"},
                    {"accountId", "acct1"},
                    {"name", "waiting"},
                    {"messages", Json::array({{{"id", "m1"},
                                               {"senderId", "U1"},
                                               {"text", "kept"},
                                               {"timestamp", "2024-05-01T10:00:00Z"}}})}}})}}}}}});
    for (int i = 0; i < 3; ++i) {
      host.send({{"type", "ping"}});
      EXPECT_EQ(host.receive(2s), (Json{{"type", "pong"}})) << "answered while the data waits";
    }
    host.send({{"type", "hello"}, {"protocol", 1}});
    ASSERT_TRUE(host.receive(2s));
    const auto ending = std::chrono::steady_clock::now();
    if (by_signal)
      ::kill(host.pid(), SIGTERM);
    else
      host.close_input();
    EXPECT_EQ(host.wait_exit(), by_signal ? 128 + SIGTERM : 0);
    EXPECT_LT(std::chrono::steady_clock::now() - ending, 5s);
    const auto inbox = files::folder_entries(home.path() / "inbox");
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_TRUE(inbox[0].filename().string().starts_with("zomet-p.")) << inbox[0];
    EXPECT_TRUE(fs::exists(util::data_event_path()));

    writer.release();
    auto db = testing_support::open_store();
    ASSERT_TRUE(ingest_legacy_bridge_files(db));
    EXPECT_EQ(scalar(db, "SELECT text FROM messages WHERE conversation_id = 'C-wait'"), "kept");
    EXPECT_EQ(
        scalar(db, "SELECT chrome_profile_id FROM connection_sources WHERE account_id = 'acct1'"),
        "p");
    EXPECT_TRUE(files::folder_entries(home.path() / "inbox").empty());
  }
}

// A FIFO planted under the command slot's name while a send is being written: the send queued
// behind it moves into the slot in the FIFO's place and goes out next.
TEST_F(HostRelay, a_fifo_planted_in_the_command_slot_keeps_no_command_waiting) {
  executing(db_, "act_1");
  executing(db_, "act_2");
  ASSERT_TRUE(queue_extension_command("p", send("act_1", kLarge)));
  TestExtension extension;
  extension.send(hello("p"));
  ASSERT_TRUE(eventually([] { return !fs::exists(outbox::command_path("p")); }))
      << "the first send is claimed";
  ASSERT_TRUE(queue_extension_command("p", send("act_2")));
  ASSERT_EQ(::mkfifo(outbox::command_path("p").c_str(), 0600), 0);
  for (const char* id : {"act_1", "act_2"}) {
    auto frame = extension.receive(20s);
    ASSERT_TRUE(frame) << id;
    EXPECT_EQ((*frame)["actionId"], id);
  }
}

}  // namespace
}  // namespace native_messaging

namespace native_messaging {
namespace {

// Commands this system never writes, left in the command slot (by hand, a disk fault, an older
// copy): each is set aside, kept for a person to look at, and the host relays what comes after
// it, whichever host meets it first.
TEST_F(HostRelay, a_malformed_command_is_set_aside_and_the_host_goes_on) {
  executing(db_, "act_1");
  executing(db_, "act_2");
  const std::string cases[] = {
      "not json",
      R"(["send_message"])",
      R"({"type":"send_message","attemptId":"att_act_1"})",
      R"({"type":"send_message","actionId":7,"attemptId":"att_act_1"})",
      R"({"type":"follow_user","actionId":"act_1","attemptId":["att_act_1"]})",
      R"({"type":"send_message","actionId":"act_1"})",
      R"({"type":"send_message","actionId":"act_1","attemptId":"att_unknown"})",
      R"({"type":"send_message","actionId":"act_1","attemptId":"att_act_2"})",
  };
  ASSERT_TRUE(files::create_dirs(outbox::outbox_dir()));
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(files::write_atomic(outbox::command_path("p"), text));
    TestExtension host(/*read_log=*/true);
    host.send(hello("p"));
    EXPECT_TRUE(host.wait_for_log("set aside as", 20s));
    ASSERT_TRUE(queue_extension_command("p", {{"type", "ping"}, {"after", text}}));
    auto frame = host.receive(20s);
    ASSERT_TRUE(frame) << "the host still runs";
    EXPECT_EQ((*frame)["after"], text);
    host.close_input();
    EXPECT_EQ(host.wait_exit(), 0);
  }
  std::set<std::string> aside;
  for (const std::string& name : outbox_files())
    if (name.ends_with(".unreadable")) aside.insert(name);
  EXPECT_EQ(aside.size(), std::size(cases)) << "each kept, none deleted";
  EXPECT_EQ(attempt_state(db_, "act_1"), "queued");
  EXPECT_EQ(attempt_state(db_, "act_2"), "queued");
}

// Another profile's outbox changes every 50 ms, without a pause: a command for this host still
// goes out within the longest wait, while the stream goes on.
TEST_F(HostRelay, a_steady_stream_of_outbox_changes_delays_a_relay_by_at_most_a_second) {
  TestExtension host;
  connect(host, "p");
  std::atomic<bool> streaming{true};
  std::thread stream([&] {
    for (int n = 0; streaming; ++n) {
      (void)queue_extension_command("other", {{"type", "sync_request"}, {"n", n}});
      std::this_thread::sleep_for(50ms);  // the pace of the stream, not a wait for an event
    }
  });
  ASSERT_TRUE(eventually([] { return fs::exists(outbox::command_path("other")); }));
  const auto queued_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(queue_extension_command("p", {{"type", "reload"}}));
  auto frame = host.receive(10s);
  const auto waited = std::chrono::steady_clock::now() - queued_at;
  streaming = false;
  stream.join();
  ASSERT_TRUE(frame) << "relayed while the stream went on";
  EXPECT_EQ((*frame)["type"], "reload");
  EXPECT_LT(waited, 5s) << "the longest wait is 1 s; the rest is a busy machine's margin";
}

}  // namespace
}  // namespace native_messaging
