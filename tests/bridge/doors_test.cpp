// The doors of the real `zomet --native-messaging`: what it makes is private whatever the umask,
// it serves no Zomet folder of another user, and a data frame costs memory in proportion.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "bridge/host_files.h"
#include "support/temp_home.h"
#include "support/test_extension.h"
#include "util/json.h"

namespace native_messaging {
namespace {

namespace fs = std::filesystem;
using testing_support::TempHome;
using testing_support::TestExtension;
using util::Json;

const Json kPong = {{"type", "pong"}};

// A figure of /proc/{pid}/status ("VmHWM", the peak of resident memory) in bytes.
size_t memory_figure(int pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string key; status >> key;) {
    size_t kib = 0;
    if (key == name + ":" && status >> kib) return kib * 1024;
    status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  ADD_FAILURE() << "no " << name << " for process " << pid;
  return 0;
}

// Every entry below `root` whose mode is not its kind's private one (folders 0700, files 0600),
// as "{relative path} {mode}".
std::vector<std::string> open_entries(const fs::path& root) {
  std::vector<std::string> open;
  auto check = [&](const fs::path& path, unsigned wanted) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return;
    if ((info.st_mode & 07777) != wanted)
      open.push_back(path.lexically_relative(root).string() + " " +
                     std::to_string(info.st_mode & 07777));
  };
  check(root, 0700);
  for (const auto& entry : fs::recursive_directory_iterator(root))
    check(entry.path(), entry.is_directory() ? 0700 : 0600);
  return open;
}

// The host under Debian's umask and a shared one, on a Zomet folder left open to everyone: the
// folder is closed at the start, and the store with its log, the instance record, the activity
// log, the declare request and every lock file are the user's alone.
TEST(HostDoors, every_file_a_host_makes_is_private_under_umask_022_and_002) {
  for (mode_t mask : {mode_t{022}, mode_t{002}}) {
    TempHome home;
    ASSERT_EQ(::chmod(home.path().c_str(), 0777), 0);
    const mode_t before = ::umask(mask);
    TestExtension extension(true);
    ::umask(before);
    extension.send({{"type", "hello"}, {"_profile", {{"id", "p1"}}}});
    ASSERT_TRUE(extension.receive());
    extension.send({{"type", "activity"}, {"action", "test:activity"}});
    extension.send({{"type", "declare_request"}, {"platform", "slack"}});
    ASSERT_TRUE(extension.receive());
    extension.send({{"type", "data"},
                    {"platforms",
                     {{"slack",
                       {{"accounts", Json::array({{{"id", "T1"}, {"name", "Team"}}})},
                        {"conversations", Json::array({{{"conversationId", "C1"},
                                                        {"accountId", "T1"},
                                                        {"name", "general"},
                                                        {"messages", Json::array()}}})}}}}}});
    auto answer = extension.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["type"], "ack") << *answer;
    EXPECT_TRUE(extension.wait_for_log("were open to other users: closed to them"));
    // While the host holds the store its log and shared memory stand beside it.
    EXPECT_TRUE(fs::exists(home.path() / "data" / "zomet.db-wal"));
    EXPECT_EQ(open_entries(home.path()), std::vector<std::string>{}) << "umask " << mask;
    extension.close_input();
    EXPECT_EQ(extension.wait_exit(), 0);
    EXPECT_TRUE(fs::exists(activity_log_path()));
    EXPECT_EQ(open_entries(home.path()), std::vector<std::string>{}) << "umask " << mask;
  }
}

// A Zomet folder that another user owns is refused before anything in it is read or written.
TEST(HostDoors, a_zomet_folder_of_another_user_stops_the_host_with_the_folder_named) {
  if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root to make";
  TempHome home;
  fs::create_directories(home.path() / "instances");
  ASSERT_EQ(::chown(home.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(home.path().c_str(), 0777), 0);
  TestExtension extension(true);
  extension.send({{"type", "ping"}});
  EXPECT_TRUE(extension.wait_for_log("The Zomet folder " + home.path().string() +
                                     " belongs to another user; Zomet does not use it."));
  EXPECT_EQ(extension.wait_exit(), 1);
  EXPECT_TRUE(fs::is_empty(home.path() / "instances"));
  EXPECT_FALSE(fs::exists(home.path() / "data"));
}

// 64 MiB of empty objects would take some 30 times that once parsed: the frame is answered with
// an error before any value is built, and the host goes on.
TEST(HostDoors,
     a_data_frame_that_would_outgrow_its_size_is_refused_and_memory_stays_in_proportion) {
  TempHome home;
  TestExtension extension(true);
  extension.send({{"type", "ping"}});
  ASSERT_EQ(extension.receive(), kPong);
  const size_t frame = size_t{64} << 20;
  const std::string head = R"({"type":"data","platforms":[)";
  std::string body = head;
  body.reserve(frame);
  while (body.size() + 3 + 4 <= frame) body += "{},";
  body += "{}]}";
  extension.send_bytes(testing_support::frame_header(static_cast<uint32_t>(body.size())) + body);
  auto answer = extension.receive(std::chrono::seconds(60));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["type"], "error");
  EXPECT_EQ((*answer)["message"], "Refused: JSON of " + std::to_string(body.size()) +
                                      " bytes that would take more than 10 times its size in "
                                      "memory");
  EXPECT_LT(memory_figure(extension.pid(), "VmHWM"), 10 * body.size());
  extension.send({{"type", "ping"}});
  EXPECT_EQ(extension.receive(), kPong);
}

// A file of 2 GiB that takes no room on the disk.
void sparse_file(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path).close();
  fs::resize_file(path, std::uintmax_t{2} << 30);
}

// 2 GiB planted in the outbox, the queue, the instance record and the activity log: the host
// answers as fast as ever, and the log is cut back to its newest part at the next append.
TEST(HostDoors, a_host_keeps_its_pace_with_2_gib_files_at_its_doors) {
  TempHome home;
  for (const char* door : {"outbox/cmd-p1.json", "outbox/plan-p1.json", "outbox-queue/p1.plan",
                           "instances/p1.json", "activity.jsonl", "bin/extension-id"})
    sparse_file(home.path() / door);
  TestExtension extension;
  const auto started = std::chrono::steady_clock::now();
  extension.send({{"type", "hello"}, {"_profile", {{"id", "p1"}}}});
  auto hello = extension.receive();
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["type"], "ack");
  extension.send({{"type", "activity"}, {"action", "test:after"}});
  extension.send({{"type", "ping"}});
  EXPECT_EQ(extension.receive(), kPong);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_LT(fs::file_size(activity_log_path()), std::uintmax_t{1} << 20);
  auto lines = read_lines(activity_log_path());
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("test:after"), std::string::npos);
  extension.close_input();
  EXPECT_EQ(extension.wait_exit(), 0);
}

}  // namespace
}  // namespace native_messaging
