// Launches of the real application on a virtual X display, as a desktop makes them: several at
// once from a file manager or a link handler, a first launch with a link, and links handed over
// while the first launch is still building its window. Every link is acted on, one instance
// stays, and a link that came before the page listened still brings up Connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/process.h"
#include "platform/single_instance.h"
#include "support/temp_home.h"
#include "support/virtual_display.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ChildOutput;
using testing_support::wait_until;

struct Launch {
  std::unique_ptr<platform::ChildProcess> process;
  std::unique_ptr<ChildOutput> output;  // standard output and error together
};

class RealWindowLaunches : public testing::Test {
 protected:
  void SetUp() override {
    display_ = testing_support::VirtualDisplay::start();
    ASSERT_TRUE(display_);
  }

  // A launch of the executable for the current Zomet folder (ZOMET_HOME, set by TempHome),
  // logging what the window does.
  Launch launch(const std::vector<std::string>& links) {
    const fs::path folder = std::getenv("ZOMET_HOME");
    fs::create_directories(folder / "user");
    std::vector<std::string> argv = {ZOMET_EXE};
    argv.insert(argv.end(), links.begin(), links.end());
    auto child =
        platform::ChildProcess::spawn(argv, {.pipe_stdout = true,
                                             .merge_stderr = true,
                                             .environment = {{"DISPLAY", display_->name()},
                                                             {"ZOMET_HOME", folder.string()},
                                                             {"HOME", (folder / "user").string()},
                                                             {"SPDLOG_LEVEL", "debug"}}});
    EXPECT_TRUE(child) << child.error();
    if (!child) return {};
    auto output = std::make_unique<ChildOutput>((*child)->stdout_fd());
    return {std::move(*child), std::move(output)};
  }

  // Whether a process of this user holds the folder's instance: its socket is listed as bound.
  static bool instance_held() {
    auto path = platform::SingleInstance::socket_path(
        platform::SingleInstance::folder_key(std::getenv("ZOMET_HOME")));
    if (!path) return false;
    std::ifstream table("/proc/net/unix");
    for (std::string line; std::getline(table, line);)
      if (line.ends_with(" " + path->string())) return true;
    return false;
  }

  // The platforms of the declared connections, in name order, once the store exists.
  static std::string declared() {
    if (!fs::exists(fs::path(std::getenv("ZOMET_HOME")) / "data" / "zomet.db")) return "";
    auto db = testing_support::open_store();
    return testing_support::scalar(db,
                                   "SELECT IFNULL(group_concat(platform, ','), '') FROM "
                                   "(SELECT platform FROM connections ORDER BY platform)");
  }

  // Whether the launch has ended, having exited 0.
  static bool ended(const Launch& launch) {
    auto ended = launch.process->reap_if_ended();
    if (ended && *ended) {
      EXPECT_EQ(launch.process->exit_status()->code, 0) << launch.output->text();
    }
    return ended && *ended;
  }

  // The launches still running.
  static size_t running(const std::vector<Launch>& launches) {
    return static_cast<size_t>(
        std::count_if(launches.begin(), launches.end(), [](const Launch& l) { return !ended(l); }));
  }

  // Waits for one instance with `expected` declared and returns it.
  static const Launch* expect_one_instance_with(const std::vector<Launch>& launches,
                                                const std::string& expected) {
    EXPECT_TRUE(wait_until([&] { return running(launches) <= 1; }, 30s));
    EXPECT_TRUE(wait_until([&] { return declared() == expected; }, 30s)) << declared();
    EXPECT_EQ(running(launches), 1u);
    for (const Launch& launch : launches)
      if (!ended(launch)) return &launch;
    return nullptr;
  }

  // Expects the instance's page to have shown Connections for a link whose event was held until
  // the page listened, then ends the launches as a session's end does.
  static void expect_connections_shown(const Launch* instance) {
    ASSERT_NE(instance, nullptr);
    ChildOutput& log = *instance->output;
    ASSERT_TRUE(log.wait_for("The page listens", 30s)) << log.text();
    // The Connections view's activity panel asks for the recent activity; the Inbox never does.
    EXPECT_TRUE(log.wait_for("page call recent_activity answered", 20s)) << log.text();
    const std::string text = log.text();
    const size_t held = text.find("event open-connection held until the page listens");
    EXPECT_NE(held, std::string::npos) << "no link came before the page listened: " << text;
    EXPECT_LT(held, text.find("The page listens")) << text;
  }

  static void end_all(std::vector<Launch>& launches) {
    for (Launch& launch : launches) launch.process->terminate(20s);
  }

  std::unique_ptr<testing_support::VirtualDisplay> display_;
};

TEST_F(RealWindowLaunches, five_launches_at_once_give_one_instance_that_acts_on_every_link) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testing_support::TempHome home;
    std::vector<Launch> launches;
    for (int n = 1; n <= 5; ++n)
      launches.push_back(launch({"zomet://connect/p" + std::to_string(n)}));
    ASSERT_TRUE(std::all_of(launches.begin(), launches.end(),
                            [](const Launch& l) { return l.process != nullptr; }));
    expect_one_instance_with(launches, "p1,p2,p3,p4,p5");
    end_all(launches);
  }
}

TEST_F(RealWindowLaunches, a_first_launchs_link_is_declared_and_brings_up_connections) {
  testing_support::TempHome home;
  std::vector<Launch> launches;
  launches.push_back(launch({"zomet://connect/pelu"}));
  ASSERT_NE(launches.back().process, nullptr);
  expect_connections_shown(expect_one_instance_with(launches, "pelu"));
  end_all(launches);
}

TEST_F(RealWindowLaunches, links_handed_over_while_the_window_is_being_built_are_acted_on) {
  testing_support::TempHome home;
  std::vector<Launch> launches;
  launches.push_back(launch({}));
  ASSERT_NE(launches.back().process, nullptr);
  // Each link is handed over as soon as the one before is taken: the first one once the first
  // launch holds the instance, before its window exists.
  ASSERT_TRUE(wait_until(instance_held, 30s)) << launches.front().output->text();
  for (const char* link : {"zomet://connect/early", "zomet://connect/later"}) {
    launches.push_back(launch({link}));
    ASSERT_NE(launches.back().process, nullptr);
    ASSERT_TRUE(wait_until([&] { return ended(launches.back()); }, 30s))
        << launches.back().output->text();
  }
  expect_connections_shown(expect_one_instance_with(launches, "early,later"));
  end_all(launches);
}

}  // namespace
