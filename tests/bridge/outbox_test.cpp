#include "bridge/outbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <poll.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "bridge/action_commands.h"
#include "bridge/host_files.h"
#include "platform/process.h"
#include "support/eventually.h"
#include "support/temp_home.h"
#include "support/test_extension.h"
#include "util/files.h"
#include "util/time.h"

namespace native_messaging {
namespace {

using testing_support::exec;
using testing_support::scalar;
using testing_support::TempHome;
using testing_support::TestExtension;
using util::Json;
namespace files = util::files;

Json read_json(const fs::path& path) {
  auto text = files::read_text(path);
  if (!text) return nullptr;
  return util::parse_json(*text).value_or(nullptr);
}

// The files in the folder, leaving out the owner files that name running claimers.
size_t file_count(const fs::path& folder) {
  std::error_code ec;
  return static_cast<size_t>(std::count_if(
      fs::directory_iterator(folder, ec), fs::directory_iterator(), [](const auto& entry) {
        return !entry.path().filename().string().starts_with(".relay-owner-");
      }));
}

TEST(QueueExtensionCommand, commands_get_a_queue_time_and_plans_are_written_unchanged) {
  TempHome home;
  util::time::set_now_for_tests(util::time::parse_rfc3339("2024-05-01T10:00:00Z"));
  EXPECT_EQ(queue_extension_command("Profile 1/x", {{"type", "ping"}}).value(),
            "Queued ping for Profile 1/x");
  EXPECT_EQ(files::read_text(outbox_dir() / "cmd-Profile1x.json").value(),
            R"({"_queuedAt":"2024-05-01T10:00:00+00:00","type":"ping"})");

  Json plan = {{"type", "set_state"}, {"connections", Json::array()}};
  EXPECT_EQ(queue_extension_command("p", plan).value(), "Queued set_state for p");
  EXPECT_EQ(read_json(outbox_plan_path("p")), plan);

  Json own = {{"type", "sync_request"}, {"_queuedAt", "2020-01-01T00:00:00Z"}};
  ASSERT_TRUE(queue_extension_command("p", own));
  EXPECT_EQ(read_json(outbox_cmd_path("p")), own);

  EXPECT_EQ(queue_extension_command("p", {{"kind", 1}}).value(), "Queued command for p");
  EXPECT_EQ(read_json(outbox_cmd_path("p"))["kind"], 1);  // the newer command replaced the older
}

TEST(QueueExtensionCommand, the_commands_queue_their_types) {
  TempHome home;
  EXPECT_EQ(ping_extension("p").value(), "Queued ping for p");
  EXPECT_EQ(reload_extension("q").value(), "Queued reload for q");
  EXPECT_EQ(request_extension_fetch("r", {"slack", "x"}).value(), "Queued sync_request for r");
  Json fetch = read_json(outbox_cmd_path("r"));
  EXPECT_EQ(fetch["platforms"], (Json{"slack", "x"}));
  EXPECT_EQ(read_json(outbox_cmd_path("q"))["type"], "reload");
}

TEST(QueueExtensionCommand, an_unwritable_outbox_answers_the_system_error) {
  TempHome home;
  ASSERT_TRUE(files::write_atomic(home.path() / "outbox", "x"));
  auto queued = ping_extension("p");
  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error(), "Not a directory");
}

class Relay : public testing::Test {
 protected:
  Relay() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    read_end_ = fds[0];
    write_end_ = fds[1];
    output_ = make_shared_output(write_end_);
    files::create_dirs(outbox_dir());
  }
  ~Relay() override {
    ::close(read_end_);
    ::close(write_end_);
  }
  std::optional<Json> next_frame() {
    auto body = read_frame(read_end_, std::chrono::milliseconds(100));
    if (!body) return std::nullopt;
    return util::parse_json(*body);
  }

  TempHome home_;
  int read_end_;
  int write_end_;
  SharedOutput output_;
};

TEST_F(Relay, stale_fetch_and_sync_requests_are_dropped_at_121_seconds) {
  auto now = *util::time::parse_rfc3339("2024-05-01T12:00:00Z");
  struct Case {
    const char* type;
    Json queued_at;
    bool sent;
  } cases[] = {
      {"sync_request", "2024-05-01T11:57:59Z", false},
      {"sync_request", "2024-05-01T11:57:59.500Z", true},  // 120.5 s is 120 whole seconds
      {"sync_request", "2024-05-01T11:58:00Z", true},
      {"fetch_conversation", "2024-05-01T11:57:59Z", false},
      {"send_message", "2024-05-01T11:00:00Z", true},
      {"sync_request", "1600-01-01T00:00:00Z", false},
      {"sync_request", "9999-12-31T23:59:59Z", true},
      {"sync_request", "10000-01-01T00:00:00Z", true},  // unreadable: sent whatever its age
      {"sync_request", "not a time", true},
      {"sync_request", 5, true},
      {"sync_request", nullptr, true},
  };
  for (const auto& c : cases) {
    util::time::set_now_for_tests(now);
    Json command = {{"type", c.type}};
    if (!c.queued_at.is_null()) command["_queuedAt"] = c.queued_at;
    ASSERT_TRUE(files::write_atomic(outbox_cmd_path("p"), util::dump_compact(command)));
    relay_file(outbox_cmd_path("p"), output_);
    auto frame = next_frame();
    EXPECT_EQ(frame.has_value(), c.sent) << c.type << " " << c.queued_at;
    if (frame) {
      EXPECT_EQ(*frame, command);
    }
    EXPECT_EQ(file_count(outbox_dir()), 0u) << "the file is deleted whether sent or not";
  }
}

TEST_F(Relay, an_unparsable_file_is_deleted_unsent_and_a_missing_one_is_nothing) {
  ASSERT_TRUE(files::write_atomic(outbox_cmd_path("p"), "{\"type\":"));
  relay_file(outbox_cmd_path("p"), output_);
  EXPECT_EQ(next_frame(), std::nullopt);
  EXPECT_FALSE(fs::exists(outbox_cmd_path("p")));
  relay_file(outbox_plan_path("p"), output_);
  EXPECT_EQ(next_frame(), std::nullopt);
  EXPECT_EQ(file_count(outbox_dir()), 0u);
}

// A pipe whose reader is gone, as the host's output is once the browser stops reading it.
SharedOutput closed_output(int& write_end) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  ::close(fds[0]);
  write_end = fds[1];
  return make_shared_output(write_end);
}

TEST(RelayFailure, a_frame_that_cannot_be_written_leaves_its_file_for_the_next_host) {
  TempHome home;
  platform::ignore_sigpipe();
  int write_end = -1;
  SharedOutput output = closed_output(write_end);
  ASSERT_TRUE(
      queue_extension_command("p", {{"type", "set_state"}, {"connections", Json::array()}}));
  ASSERT_TRUE(queue_extension_command("p", {{"type", "send_message"}, {"actionId", "act_1"}}));
  const std::string plan = files::read_text(outbox_plan_path("p")).value();
  const std::string command = files::read_text(outbox_cmd_path("p")).value();
  EXPECT_FALSE(relay_file(outbox_plan_path("p"), output));
  EXPECT_FALSE(relay_file(outbox_cmd_path("p"), output));
  EXPECT_EQ(files::read_text(outbox_plan_path("p")).value(), plan);
  EXPECT_EQ(files::read_text(outbox_cmd_path("p")).value(), command);
  EXPECT_EQ(file_count(outbox_dir()), 2u) << "no claimed copy is left behind";
  EXPECT_TRUE(relay_file(outbox_cmd_path("missing"), output));
  ::close(write_end);
}

// The relay is stuck writing a send while the application queues a newer command for the profile;
// then the write fails. The newer command keeps the name, and the unsent send waits at the front
// of the queue, its action still "executing": it is relayed next, never lost.
TEST(RelayFailure, a_send_whose_write_failed_waits_behind_the_newer_command) {
  TempHome home;
  platform::ignore_sigpipe();
  auto db = testing_support::open_store();
  exec(db, "INSERT INTO actions (id, type, status) VALUES ('act_old', 'send', 'executing')");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Fill the pipe, so the relay's write waits for a reader.
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  const std::string filler(4096, 'x');
  while (::write(fds[1], filler.data(), filler.size()) > 0) {
  }
  ::fcntl(fds[1], F_SETFL, 0);
  SharedOutput output = make_shared_output(fds[1]);
  ASSERT_TRUE(queue_extension_command("p", {{"type", "send_message"}, {"actionId", "act_old"}}));
  bool relayed = true;
  std::thread relay([&] { relayed = relay_file(outbox_cmd_path("p"), output); });
  while (fs::exists(outbox_cmd_path("p")))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(queue_extension_command("p", {{"type", "ping"}}));
  ::close(fds[0]);
  relay.join();
  ::close(fds[1]);
  EXPECT_FALSE(relayed);
  EXPECT_EQ(read_json(outbox_cmd_path("p"))["type"], "ping");
  EXPECT_EQ(file_count(outbox_dir()), 1u);
  EXPECT_EQ(scalar(db, "SELECT status FROM actions WHERE id = 'act_old'"), "executing");
  EXPECT_EQ(queued_command_actions(), std::set<std::string>{"act_old"});
  promote_queued_command("p");
  EXPECT_EQ(read_json(outbox_cmd_path("p"))["type"], "ping") << "the file is not free yet";
  fs::remove(outbox_cmd_path("p"));
  promote_queued_command("p");
  EXPECT_EQ(read_json(outbox_cmd_path("p"))["actionId"], "act_old");
}

TEST(PushPlan, every_instance_with_a_profile_id_gets_its_plan) {
  TempHome home;
  auto db = testing_support::open_store();
  files::create_dirs(instances_dir());
  ASSERT_TRUE(files::write_atomic(instances_dir() / "a.json", R"({"profileId":"A"})"));
  ASSERT_TRUE(files::write_atomic(instances_dir() / "b.txt", R"({"profileId":"B"})"));
  ASSERT_TRUE(files::write_atomic(instances_dir() / "c.json", R"({"profileId":3})"));
  ASSERT_TRUE(files::write_atomic(instances_dir() / "d.json", "{"));
  push_plan_to_all_instances(db);
  EXPECT_EQ(read_json(outbox_plan_path("A"))["type"], "set_state");
  EXPECT_TRUE(read_json(outbox_plan_path("A"))["connections"].is_array());
  EXPECT_TRUE(read_json(outbox_plan_path("B")).is_object()) << "any readable entry counts";
  EXPECT_EQ(file_count(outbox_dir()), 2u);
  EXPECT_FALSE(read_json(outbox_plan_path("A")).contains("_queuedAt"));
}

TEST(PushPlan, a_poisoned_store_lock_is_reported) {
  TempHome home;
  local_state::SharedConnection store(testing_support::open_store());
  try {
    auto held = store.lock();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(push_connection_plan(store, "p").error().rfind("Lock error: ", 0), 0u);
  EXPECT_EQ(request_conversation_fetch(store, "slack", "C1").error().rfind("Lock error: ", 0), 0u);
}

TEST(RequestConversationFetch, needs_a_browser_and_carries_the_workspace_hint) {
  TempHome home;
  local_state::SharedConnection store(testing_support::open_store());
  {
    auto db = store.lock();
    exec(
        **db,
        "INSERT INTO connections (id, platform, status, method, workspace_hint) VALUES "
        "('c1', 'slack', 'active', 'local', 'acme'), ('c2', 'slack', 'active', 'extension', NULL)");
    exec(**db,
         "INSERT INTO connection_sources (connection_id, chrome_profile_id, is_primary) "
         "VALUES ('c1', 'local', 1)");
    exec(**db,
         "INSERT INTO conversations (platform, conversation_id, connection_id) "
         "VALUES ('slack', 'C1', 'c1')");
  }
  EXPECT_EQ(request_conversation_fetch(store, "slack", "C1").error(),
            "No connected browser fulfills slack — open it and connect first.");
  EXPECT_EQ(request_conversation_fetch(store, "x", "C1").error(),
            "No connected browser fulfills x — open it and connect first.");
  {
    auto db = store.lock();
    exec(**db,
         "INSERT INTO connection_sources (connection_id, chrome_profile_id, is_primary) "
         "VALUES ('c2', 'Work 1', 1)");
    exec(**db, "UPDATE connection_sources SET is_primary = 0 WHERE chrome_profile_id = 'local'");
  }
  util::time::set_now_for_tests(util::time::parse_rfc3339("2024-05-01T10:00:00Z"));
  EXPECT_EQ(request_conversation_fetch(store, "slack", "C1").value(),
            "Queued fetch_conversation for Work 1");
  EXPECT_EQ(read_json(outbox_cmd_path("Work1")),
            (Json{{"type", "fetch_conversation"},
                  {"platform", "slack"},
                  {"conversationId", "C1"},
                  {"workspaceHint", "acme"},
                  {"_queuedAt", "2024-05-01T10:00:00+00:00"}}));
  ASSERT_TRUE(request_conversation_fetch(store, "slack", "C2"));
  EXPECT_EQ(read_json(outbox_cmd_path("Work1"))["workspaceHint"], nullptr);
}

// The relay inside the real host process.
class HostRelay : public testing::Test {
 protected:
  static Json hello(const std::string& profile) { return {{"_profile", {{"id", profile}}}}; }
  TempHome home_;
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
  EXPECT_TRUE(fs::exists(outbox_cmd_path("other")));
  EXPECT_FALSE(fs::exists(outbox_cmd_path("p")));
}

// The extension is ready for the relay once it has the host's answer to its first message: the
// watch opens while that message is handled.
void connect(TestExtension& extension, const std::string& profile) {
  extension.send({{"_profile", {{"id", profile}}}, {"type", "ping"}});
  ASSERT_EQ(extension.receive(), (Json{{"type", "pong"}}));
}

TEST_F(HostRelay, a_newer_command_queued_before_the_relay_takes_the_first_replaces_it) {
  // A waiting command is the last file of the first relay: once it arrives, the relay watches.
  ASSERT_TRUE(queue_extension_command("p", {{"type", "reload"}}));
  TestExtension extension;
  extension.send(hello("p"));
  ASSERT_EQ((*extension.receive())["type"], "reload");

  ASSERT_TRUE(queue_extension_command("p", {{"type", "sync_request"}, {"n", 1}}));
  auto frame = extension.receive();
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)["n"], 1);

  // While the relay is busy writing a large plan that nobody reads yet, two commands are queued:
  // only the second reaches the extension, whatever time passed between them.
  ASSERT_TRUE(queue_extension_command(
      "p", {{"type", "set_state"}, {"connections", Json::array()}, {"pad", std::string(2 << 20, 'x')}}));
  ASSERT_TRUE(testing_support::eventually([] { return !fs::exists(outbox_plan_path("p")); }));
  ASSERT_TRUE(queue_extension_command("p", {{"type", "sync_request"}, {"n", 2}}));
  ASSERT_TRUE(queue_extension_command("p", {{"type", "sync_request"}, {"n", 3}}));
  ASSERT_EQ((*extension.receive())["type"], "set_state");
  frame = extension.receive();
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)["n"], 3);
  // Deleting a relayed file wakes nothing that is sent: the next frame is the next command.
  ASSERT_TRUE(queue_extension_command("p", {{"type", "sync_request"}, {"n", 4}}));
  frame = extension.receive();
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)["n"], 4);
}

// The browser stops reading the host's output while a send waits: the send is not lost, its
// action keeps waiting, and the next host for the profile delivers it.
TEST_F(HostRelay, a_send_the_host_could_not_write_waits_for_the_next_host) {
  auto db = testing_support::open_store();
  exec(db, "INSERT INTO actions (id, type, status) VALUES ('act_1', 'send', 'executing')");
  const Json send = {{"type", "send_message"}, {"actionId", "act_1"}, {"text", "hello"}};
  ASSERT_TRUE(queue_extension_command("p", send));
  const std::string waiting = files::read_text(outbox_cmd_path("p")).value();
  {
    TestExtension gone(/*read_log=*/true);
    gone.close_output();
    gone.send(hello("p"));
    // The relay claims the file, fails to write it and moves it back under its name, then says so.
    ASSERT_TRUE(gone.wait_for_log("could not be written to the browser"));
    gone.close_input();
    EXPECT_EQ(gone.wait_exit(), 0);
  }
  EXPECT_EQ(files::read_text(outbox_cmd_path("p")).value(), waiting);
  EXPECT_EQ(file_count(outbox_dir()), 1u);
  EXPECT_EQ(scalar(db, "SELECT status FROM actions WHERE id = 'act_1'"), "executing");

  TestExtension next;
  next.send(hello("p"));
  auto frame = next.receive();
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)["actionId"], "act_1");
  EXPECT_EQ((*frame)["text"], "hello");
  next.close_input();
  EXPECT_EQ(next.wait_exit(), 0);
  EXPECT_FALSE(fs::exists(outbox_cmd_path("p")));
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
  // A second copy of any round would come before the end of either host's output.
  for (auto* host : {&a, &b}) {
    host->close_input();
    EXPECT_EQ(host->wait_exit(), 0);
    while (auto frame = host->receive()) frames.push_back(*frame);
  }
  ASSERT_EQ(frames.size(), static_cast<size_t>(kRounds));
  for (int round = 0; round < kRounds; ++round) EXPECT_EQ(frames[round]["round"], round);
}

}  // namespace
}  // namespace native_messaging
