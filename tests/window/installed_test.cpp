// The application as `cmake --install --prefix` lays it out under a prefix of the user's choice,
// started from there on a virtual X display: it finds its window module and shows its page.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "platform/process.h"
#include "support/temp_home.h"
#include "support/virtual_display.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(InstalledApplication, starts_with_its_window_from_a_prefix_chosen_at_install) {
  testing_support::TempHome home;
  const fs::path prefix = home.path() / "scratch prefix";
  auto installed = platform::run_program(
      {ZOMET_CMAKE_COMMAND, "--install", ZOMET_BUILD_DIR, "--prefix", prefix.string()}, "", 120s);
  ASSERT_TRUE(installed) << installed.error();
  ASSERT_EQ(installed->status.code, 0) << installed->out << installed->err;
  const fs::path executable = prefix / "bin" / "zomet";
  ASSERT_TRUE(fs::exists(executable));

  auto display = testing_support::VirtualDisplay::start();
  ASSERT_TRUE(display);
  const fs::path folder = std::getenv("ZOMET_HOME");
  fs::create_directories(folder / "user");
  auto child = platform::ChildProcess::spawn({executable.string()},
                                             {.pipe_stdout = true,
                                              .merge_stderr = true,
                                              .environment = {{"DISPLAY", display->name()},
                                                              {"ZOMET_HOME", folder.string()},
                                                              {"HOME", (folder / "user").string()},
                                                              {"SPDLOG_LEVEL", "debug"}}});
  ASSERT_TRUE(child) << child.error();
  testing_support::ChildOutput output((*child)->stdout_fd());
  // The page listening proves the module loaded; a start that cannot load it ends at once.
  auto shown = [&] { return output.text().find("The page listens") != std::string::npos; };
  EXPECT_TRUE(testing_support::wait_until(
      [&] { return shown() || (*child)->reap_if_ended().value_or(true); }, 40s));
  EXPECT_TRUE(shown()) << output.text();
  (*child)->terminate(20s);
}

}  // namespace
