// The file watcher under steady traffic: change signals that keep arriving less than a quiet
// period apart still give a pass within the longest wait, while they keep arriving.
#include <atomic>
#include <fstream>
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
    options.watcher.longest_wait = 3s;
  }
};

TEST_F(FileWatcherSteady, changes_closer_than_the_quiet_period_still_refresh_while_they_arrive) {
  const fs::path signal = home.path() / "events" / "data-changed";
  fs::create_directories(signal.parent_path());
  // A writer rewriting the change signal four times a quiet period until the test has its event;
  // it gives up after a minute, and the test then fails on `writing`.
  std::atomic<bool> writing = true;
  std::jthread writer([&](std::stop_token stop) {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < give_up) {
      std::ofstream(signal) << "now";
      std::this_thread::sleep_for(250ms);
    }
    writing = false;
  });
  auto updates = shell.events_after(0, 90s);
  const bool still_writing = writing;
  writer.request_stop();
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates[0].name, "conversations-updated");
  EXPECT_TRUE(still_writing) << "the pass waited until the changes stopped";
}

}  // namespace
