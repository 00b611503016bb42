// The application over a Zomet folder with 2 GiB files planted at its doors, and one that is not
// its user's own: the real test shell, driven over HTTP.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/process.h"
#include "support/temp_home.h"
#include "support/test_shell_process.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempHome;
using testing_support::TestShellProcess;
using util::Json;

// A file of 2 GiB that takes no room on the disk.
void sparse_file(const fs::path& path) {
  fs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::ftruncate(fd, off_t{2} << 30), 0);
  ::close(fd);
}

// Every door read while 2 GiB stand behind it, and each command answers in time: the planted
// record and id are set aside, the logs are read from their end.
TEST(Doors, commands_keep_their_pace_with_2_gib_files_at_every_door) {
  TempHome home;
  const fs::path user = home.path() / "user";
  fs::create_directories(user);
  for (const char* door : {"instances/big.json", "activity.jsonl", "dev-trace.jsonl",
                           "bin/extension-id", "requests/declare-big.json", "inbox/zomet-big.json"})
    sparse_file(home.path() / door);
  auto shell = TestShellProcess::start(home.path().string(), user.string());
  ASSERT_TRUE(shell);
  for (const char* command :
       {"list_extension_instances", "recent_activity", "list_connections",
        "native_messaging_status", "list_extension_instances", "recent_activity"}) {
    const auto started = std::chrono::steady_clock::now();
    Json answer = shell->invoke(command);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(answer["ok"], true) << command << ": " << answer;
    EXPECT_LT(took, std::chrono::seconds(1)) << command;
  }
  EXPECT_EQ(shell->invoke("list_extension_instances")["value"], Json::array());
  EXPECT_EQ(shell->invoke("recent_activity")["value"], Json::array());
  EXPECT_TRUE(fs::exists(home.path() / "instances" / "big.json.unreadable"));
  EXPECT_FALSE(fs::exists(home.path() / "instances" / "big.json"));
  EXPECT_EQ(shell->stop(), 0);
}

// A Zomet folder that another user owns stops the start, naming the folder; one that is this
// user's own but open to everyone is closed to them, and the start goes on.
TEST(Doors, a_zomet_folder_of_another_user_stops_the_start_and_an_open_one_is_closed) {
  TempHome home;
  const fs::path user = home.path() / "user";
  const fs::path zomet = home.path() / "zomet";
  fs::create_directories(user);
  fs::create_directories(zomet / "bin");
  ASSERT_EQ(::chmod(zomet.c_str(), 0777), 0);
  ASSERT_EQ(::chmod((zomet / "bin").c_str(), 0777), 0);
  {
    auto shell = TestShellProcess::start(zomet.string(), user.string());
    ASSERT_TRUE(shell);
    struct stat info {};
    ASSERT_EQ(::stat(zomet.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((zomet / "bin").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(shell->stop(), 0);
  }
  if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root to make";
  fs::remove_all(zomet / "data");
  ASSERT_EQ(::chown(zomet.c_str(), 65534, 65534), 0);
  auto run = platform::run_program({ZOMET_TEST_SHELL}, "", std::chrono::seconds(20),
                                   {{"ZOMET_HOME", zomet.string()}, {"HOME", user.string()}});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->status.text(), "exit status: 1");
  EXPECT_NE(run->err.find("The Zomet folder " + zomet.string() +
                          " belongs to another user; Zomet does not use it. Set ZOMET_HOME to a "
                          "folder of your own that no one else can write.\n"),
            std::string::npos)
      << run->err;
  EXPECT_FALSE(fs::exists(zomet / "data"));
}

}  // namespace
