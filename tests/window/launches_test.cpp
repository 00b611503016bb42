// Launches of the real application on a virtual X display, as a desktop makes them: several at
// once from a file manager or a link handler, and links handed over while the first launch is
// still building its window. Every link is acted on, and one instance stays.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/process.h"
#include "support/temp_home.h"
#include "support/virtual_display.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::wait_until;

class RealWindowLaunches : public testing::Test {
 protected:
  void SetUp() override {
    display_ = testing_support::VirtualDisplay::start();
    ASSERT_TRUE(display_);
  }

  // A launch of the executable for the current Zomet folder (ZOMET_HOME, set by TempHome).
  std::unique_ptr<platform::ChildProcess> launch(const std::vector<std::string>& links) {
    const fs::path folder = std::getenv("ZOMET_HOME");
    fs::create_directories(folder / "user");
    std::vector<std::string> argv = {ZOMET_EXE};
    argv.insert(argv.end(), links.begin(), links.end());
    auto child = platform::ChildProcess::spawn(
        argv, {.environment = {{"DISPLAY", display_->name()},
                               {"ZOMET_HOME", folder.string()},
                               {"HOME", (folder / "user").string()}}});
    EXPECT_TRUE(child) << child.error();
    return child ? std::move(*child) : nullptr;
  }

  // The platforms of the declared connections, in name order, once the store exists.
  static std::string declared() {
    if (!fs::exists(fs::path(std::getenv("ZOMET_HOME")) / "data" / "zomet.db")) return "";
    auto db = testing_support::open_store();
    return testing_support::scalar(
        db, "SELECT IFNULL(group_concat(platform, ','), '') FROM "
            "(SELECT platform FROM connections ORDER BY platform)");
  }

  // The launches still running, each ended one having exited 0.
  static size_t running(const std::vector<std::unique_ptr<platform::ChildProcess>>& launches) {
    size_t count = 0;
    for (const auto& launch : launches) {
      auto ended = launch->reap_if_ended();
      if (ended && !*ended) ++count;
      if (ended && *ended) {
        EXPECT_EQ(launch->exit_status()->code, 0);
      }
    }
    return count;
  }

  // Waits for one instance with `expected` declared, then ends it as a session's end does.
  void expect_one_instance_with(std::vector<std::unique_ptr<platform::ChildProcess>>& launches,
                                const std::string& expected) {
    EXPECT_TRUE(wait_until([&] { return running(launches) <= 1; }, 30s));
    EXPECT_TRUE(wait_until([&] { return declared() == expected; }, 30s)) << declared();
    EXPECT_EQ(running(launches), 1u);
    for (auto& launch : launches) launch->terminate(20s);
  }

  std::unique_ptr<testing_support::VirtualDisplay> display_;
};

TEST_F(RealWindowLaunches, five_launches_at_once_give_one_instance_that_acts_on_every_link) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testing_support::TempHome home;
    std::vector<std::unique_ptr<platform::ChildProcess>> launches;
    for (int n = 1; n <= 5; ++n) launches.push_back(launch({"zomet://connect/p" + std::to_string(n)}));
    ASSERT_TRUE(std::all_of(launches.begin(), launches.end(), [](const auto& l) { return l != nullptr; }));
    expect_one_instance_with(launches, "p1,p2,p3,p4,p5");
  }
}

TEST_F(RealWindowLaunches, links_handed_over_while_the_window_is_being_built_are_acted_on) {
  testing_support::TempHome home;
  std::vector<std::unique_ptr<platform::ChildProcess>> launches;
  launches.push_back(launch({}));
  std::this_thread::sleep_for(50ms);
  launches.push_back(launch({"zomet://connect/early"}));
  std::this_thread::sleep_for(150ms);
  launches.push_back(launch({"zomet://connect/later"}));
  ASSERT_TRUE(std::all_of(launches.begin(), launches.end(), [](const auto& l) { return l != nullptr; }));
  expect_one_instance_with(launches, "early,later");
}

}  // namespace
