// The file watcher under steady traffic: changes whose signals keep arriving less than a quiet
// period apart still give a pass each longest wait, while they keep arriving.
#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "app/file_watcher.h"
#include "support/app_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FileWatcherSteady : public testing_support::AppFixture {
 protected:
  FileWatcherSteady() {
    options.watcher.quiet = 1s;
    options.watcher.longest_wait = kLongestWait;
  }
  static constexpr auto kLongestWait = 3s;
};

TEST_F(FileWatcherSteady, changes_closer_than_the_quiet_period_still_refresh_while_they_arrive) {
  const fs::path signal = home.path() / "events" / "data-changed";
  fs::create_directories(signal.parent_path());
  // A writer that stores a conversation and rewrites the change signal four times a quiet period,
  // as a busy browser host does, for four longest waits. Were a pass held back until the changes
  // stopped, the first would come a quiet period after the writer ends.
  std::atomic<bool> writing = true;
  std::jthread writer([&](std::stop_token stop) {
    auto db = testing_support::open_store();
    const auto until = std::chrono::steady_clock::now() + 4 * kLongestWait;
    for (int n = 0; !stop.stop_requested() && std::chrono::steady_clock::now() < until; ++n) {
      testing_support::exec(
          db, "INSERT INTO conversations (platform, conversation_id) VALUES ('slack', 'c" +
                  std::to_string(n) + "')");
      std::ofstream(signal) << "now";
      std::this_thread::sleep_for(250ms);
    }
    writing = false;
  });
  // Two passes, each with the document of what was written before it, while the writes go on.
  auto first = shell.events_after(0, 60s);
  const bool first_while_writing = writing;
  auto second = shell.events_after(first.size(), 60s);
  const bool second_while_writing = writing;
  writer.request_stop();
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(first[0].name, "conversations-updated");
  EXPECT_EQ(second[0].name, "conversations-changed") << "the page holds the first document";
  EXPECT_TRUE(first_while_writing) << "the first pass waited until the changes stopped";
  EXPECT_TRUE(second_while_writing) << "the second pass waited until the changes stopped";
}

}  // namespace
