#include "bridge/outbox_claims.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "bridge/action_commands.h"
#include "bridge/outbox.h"
#include "platform/process.h"
#include "support/eventually.h"
#include "support/temp_home.h"
#include "support/test_extension.h"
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

// The files in the folder, leaving out the owner files that name running claimers.
size_t file_count(const fs::path& folder) {
  std::error_code ec;
  return static_cast<size_t>(std::count_if(
      fs::directory_iterator(folder, ec), fs::directory_iterator(), [](const auto& entry) {
        return !entry.path().filename().string().starts_with(".relay-owner-");
      }));
}

// The id of a process that has ended and been reaped.
pid_t ended_process_id() {
  auto child = platform::ChildProcess::spawn({"true"});
  if (!child) throw std::runtime_error(child.error());
  (void)(*child)->wait(10s);
  return (*child)->pid();
}

fs::path claim_of(const fs::path& path, pid_t pid) {
  return path.parent_path() /
         ("." + path.filename().string() + ".relay-" + std::to_string(pid) + "-0");
}

Json hello(const std::string& profile) {
  return {{"_profile", {{"id", profile}}}};
}

// A send too large for the pipe: the relay's write waits for a reader that never reads.
Json large_send() {
  return {{"type", "send_message"}, {"actionId", "act_1"}, {"text", std::string(2 << 20, 'x')}};
}

// The host ends in each way while its relay is stuck writing a claimed command: the command is
// back under its name when the process is gone, for the next host.
TEST(HostEnd, a_command_claimed_during_a_stuck_write_is_back_under_its_name_at_exit) {
  TempHome home;
  struct Case {
    const char* how;
    std::function<void(TestExtension&)> end;
    int status;
    int rounds;
  } cases[] = {
      {"end of input", [](TestExtension& host) { host.close_input(); }, 0, 1},
      // Once the write is surely under way, a ping: its pong waits behind the stuck write, while
      // reading goes on and the end of input is seen.
      {"a ping during the write, then end of input",
       [](TestExtension& host) {
         ASSERT_EQ(testing_support::read_some(host.output_fd(), 64 * 1024, 20s).size(), 64u * 1024u);
         host.send({{"type", "ping"}});
         host.close_input();
       },
       0, 1},
      {"both pipes closed",
       [](TestExtension& host) {
         host.close_output();
         host.close_input();
       },
       0, 8},
      {"SIGTERM", [](TestExtension& host) { ::kill(host.pid(), SIGTERM); }, 128 + SIGTERM, 1},
      {"SIGINT", [](TestExtension& host) { ::kill(host.pid(), SIGINT); }, 128 + SIGINT, 1},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < c.rounds; ++round) {
      SCOPED_TRACE(std::string(c.how) + " round " + std::to_string(round));
      ASSERT_TRUE(queue_extension_command("p", large_send()));
      const std::string waiting = files::read_text(outbox_cmd_path("p")).value();
      TestExtension host;
      host.send(hello("p"));
      ASSERT_TRUE(eventually([] { return !fs::exists(outbox_cmd_path("p")); }))
          << "the relay claims the command";
      c.end(host);
      EXPECT_EQ(host.wait_exit(), c.status);
      EXPECT_EQ(files::read_text(outbox_cmd_path("p")).value_or("missing"), waiting);
      EXPECT_EQ(file_count(outbox_dir()), 1u) << "no claim is left behind";
      fs::remove(outbox_cmd_path("p"));
    }
  }
}

// The browser reads a send whole and the host ends at once: the send was handed over, so it is
// not in the outbox for the next host, whichever way the host ended.
TEST(HostEnd, a_send_read_whole_never_goes_back_however_the_host_ends) {
  TempHome home;
  struct Case {
    const char* how;
    std::function<void(TestExtension&)> end;
    int status;
  } cases[] = {
      {"end of input", [](TestExtension& host) { host.close_input(); }, 0},
      {"SIGTERM", [](TestExtension& host) { ::kill(host.pid(), SIGTERM); }, 128 + SIGTERM},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < 40; ++round) {
      SCOPED_TRACE(std::string(c.how) + " round " + std::to_string(round));
      const std::string id = "act_" + std::to_string(round);
      ASSERT_TRUE(queue_extension_command("p", {{"type", "send_message"}, {"actionId", id}}));
      TestExtension host;
      host.send(hello("p"));
      auto frame = host.receive();
      ASSERT_TRUE(frame);
      EXPECT_EQ((*frame)["actionId"], id);
      c.end(host);
      EXPECT_EQ(host.wait_exit(), c.status);
      ASSERT_EQ(file_count(outbox_dir()), 0u) << "the send went back to the outbox";
    }
  }
}

// SIGTERM while a large send is being written to a browser that goes on reading: the send is
// either read whole and gone from the outbox, or cut short and back under its name.
TEST(HostEnd, a_send_cut_by_sigterm_is_delivered_once_or_waits_for_the_next_host) {
  TempHome home;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(queue_extension_command("p", large_send()));
    const std::string waiting = files::read_text(outbox_cmd_path("p")).value();
    const size_t frame_size = 4 + waiting.size();
    TestExtension host;
    host.send(hello("p"));
    std::string read = testing_support::read_some(host.output_fd(), 64 * 1024, 20s);
    ASSERT_EQ(read.size(), 64u * 1024u) << "the write is under way";
    ::kill(host.pid(), SIGTERM);
    read += testing_support::read_some(host.output_fd(), frame_size - read.size(), 20s);
    EXPECT_EQ(host.wait_exit(), 128 + SIGTERM);
    if (read.size() == frame_size) {
      EXPECT_EQ(read.substr(4), waiting);
      EXPECT_EQ(file_count(outbox_dir()), 0u) << "a delivered send went back";
    } else {
      EXPECT_EQ(files::read_text(outbox_cmd_path("p")).value_or("missing"), waiting);
      EXPECT_EQ(file_count(outbox_dir()), 1u);
    }
    fs::remove(outbox_cmd_path("p"));
  }
}

TEST(HostEnd, the_claim_of_a_killed_host_is_taken_back_and_relayed_by_the_next_host) {
  TempHome home;
  ASSERT_TRUE(queue_extension_command("p", large_send()));
  {
    TestExtension killed;
    killed.send(hello("p"));
    ASSERT_TRUE(eventually([] { return !fs::exists(outbox_cmd_path("p")); }));
    ::kill(killed.pid(), SIGKILL);
    EXPECT_EQ(killed.wait_exit(), 128 + SIGKILL);
  }
  ASSERT_EQ(file_count(outbox_dir()), 1u) << "the killed host's claim";
  ASSERT_FALSE(fs::exists(outbox_cmd_path("p")));

  TestExtension next;
  next.send(hello("p"));
  auto frame = next.receive(20s);
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)["actionId"], "act_1");
  EXPECT_EQ((*frame)["text"].get<std::string>().size(), size_t{2} << 20);
  EXPECT_TRUE(eventually([] { return file_count(outbox_dir()) == 0; })) << "nothing hidden stays";
}

TEST(StaleClaims, only_claims_of_ended_processes_are_taken_back_and_a_newer_file_wins) {
  TempHome home;
  auto db = testing_support::open_store();
  exec(db, "INSERT INTO actions (id, type, status) VALUES ('act_old', 'send', 'executing')");
  ASSERT_TRUE(files::create_dirs(outbox_dir()));
  const pid_t ended = ended_process_id();
  const fs::path plan = outbox_plan_path("p");
  const fs::path cmd = outbox_cmd_path("p");
  const fs::path other = outbox_cmd_path("q");
  ASSERT_TRUE(files::write_atomic(claim_of(plan, ended), R"({"type":"set_state"})"));
  ASSERT_TRUE(
      files::write_atomic(claim_of(cmd, ended), R"({"type":"send_message","actionId":"act_old"})"));
  ASSERT_TRUE(files::write_atomic(cmd, R"({"type":"ping"})"));  // written after the claim
  const fs::path held = claim_name(other);  // a claim of this process, which runs
  ASSERT_TRUE(files::write_atomic(held, R"({"type":"reload"})"));
  ASSERT_TRUE(files::write_atomic(claim_of(other, ended), R"({"type":"sync_request"})"));
  // A claim that names a running process by its id alone: no owner of it holds the claims' lock.
  const fs::path unrelated = outbox_cmd_path("r");
  ASSERT_TRUE(files::write_atomic(claim_of(unrelated, ::getpid()), R"({"type":"ping"})"));

  take_back_stale_claims(outbox_dir(),
                         std::set<std::string>{plan.filename().string(), cmd.filename().string()});
  EXPECT_EQ(files::read_text(plan).value(), R"({"type":"set_state"})");
  EXPECT_EQ(files::read_text(cmd).value(), R"({"type":"ping"})");
  // The older send is not lost: it waits at the front of the profile's queue.
  EXPECT_EQ(scalar(db, "SELECT status FROM actions WHERE id = 'act_old'"), "executing");
  EXPECT_EQ(queued_command_actions(), std::set<std::string>{"act_old"});
  EXPECT_TRUE(fs::exists(claim_of(other, ended))) << "another profile's files are not touched";

  take_back_stale_claims(outbox_dir());
  EXPECT_EQ(files::read_text(other).value(), R"({"type":"sync_request"})");
  EXPECT_TRUE(fs::exists(held)) << "a running process keeps its claim";
  EXPECT_EQ(files::read_text(unrelated).value_or("missing"), R"({"type":"ping"})");
  EXPECT_EQ(file_count(outbox_dir()), 5u);
}

TEST(StaleClaims, a_command_waits_under_its_name_or_a_running_process_claim) {
  TempHome home;
  ASSERT_TRUE(files::create_dirs(outbox_dir()));
  const pid_t ended = ended_process_id();
  ASSERT_TRUE(files::write_atomic(outbox_cmd_path("a"), R"({"actionId":"pending"})"));
  ASSERT_TRUE(files::write_atomic(claim_name(outbox_cmd_path("b")), R"({"actionId":"claimed"})"));
  ASSERT_TRUE(files::write_atomic(claim_of(outbox_cmd_path("g"), ::getpid()),
                                  R"({"actionId":"named_by_pid"})"));
  ASSERT_TRUE(
      files::write_atomic(claim_of(outbox_cmd_path("c"), ended), R"({"actionId":"abandoned"})"));
  ASSERT_TRUE(files::write_atomic(outbox_plan_path("d"), R"({"actionId":"plan"})"));
  ASSERT_TRUE(files::write_atomic(outbox_cmd_path("e"), R"({"actionId":7})"));
  ASSERT_EQ(::mkfifo(outbox_cmd_path("f").c_str(), 0600), 0);
  EXPECT_EQ(waiting_command_actions(outbox_dir()), (std::set<std::string>{"claimed", "pending"}));
}

// The host takes back a stale claim and the input closes at once: the host ends cleanly (under
// ThreadSanitizer too) and the send is either written whole or back under its name.
TEST(HostEnd, a_stale_claim_taken_back_while_the_input_closes_ends_cleanly) {
  TempHome home;
  ASSERT_TRUE(files::create_dirs(outbox_dir()));
  const std::string send = R"({"actionId":"act_1","type":"send_message"})";
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(files::write_atomic(claim_of(outbox_cmd_path("p"), ended_process_id()), send));
    TestExtension host;
    host.send(hello("p"));
    host.close_input();
    EXPECT_EQ(host.wait_exit(), 0);
    const bool sent = host.receive().has_value();
    EXPECT_EQ(fs::exists(outbox_cmd_path("p")), !sent);
    fs::remove(outbox_cmd_path("p"));
    EXPECT_EQ(file_count(outbox_dir()), 0u);
  }
}

// Something that is not a regular file under a command's name must not stop the relay thread.
TEST(HostRelayFifo, a_fifo_under_the_command_name_is_left_alone_and_later_files_are_relayed) {
  TempHome home;
  ASSERT_TRUE(files::create_dirs(outbox_dir()));
  ASSERT_EQ(::mkfifo(outbox_cmd_path("p1").c_str(), 0600), 0);
  TestExtension host;
  host.send(hello("p1"));
  host.send({{"type", "ping"}});
  EXPECT_EQ(host.receive(), (Json{{"type", "pong"}}));
  ASSERT_TRUE(
      queue_extension_command("p1", {{"type", "set_state"}, {"connections", Json::array()}}));
  auto frame = host.receive(20s);
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)["type"], "set_state");
  host.send({{"type", "ping"}});
  EXPECT_EQ(host.receive(), (Json{{"type", "pong"}}));
  EXPECT_EQ(fs::symlink_status(outbox_cmd_path("p1")).type(), fs::file_type::fifo);
  host.close_input();
  EXPECT_EQ(host.wait_exit(), 0);
}

}  // namespace
}  // namespace native_messaging
