// The real window on a Wayland display (a headless compositor), where no tray can embed a status
// icon: the application makes none, says so, and its page works as on X.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "platform/process.h"
#include "support/temp_home.h"
#include "support/virtual_display.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ChildOutput;
using testing_support::wait_until;

TEST(RealWindowWayland, no_status_icon_is_made_and_the_log_says_why) {
  testing_support::TempHome home;
  fs::create_directories(home.path() / "user");
  // The compositor's socket goes in a runtime folder of the test's own.
  const fs::path runtime = home.path() / "run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  const std::string socket = "zomet-test-wayland";
  auto compositor =
      platform::ChildProcess::spawn({"weston", "--no-config", "--backend=headless-backend.so",
                                     "--socket=" + socket, "--idle-time=0"},
                                    {.pipe_stdout = true,
                                     .merge_stderr = true,
                                     .environment = {{"XDG_RUNTIME_DIR", runtime.string()}}});
  ASSERT_TRUE(compositor) << "weston cannot start (scripts/bootstrap installs it): "
                          << compositor.error();
  ChildOutput compositor_output((*compositor)->stdout_fd());
  ASSERT_TRUE(wait_until([&] { return fs::exists(runtime / socket); }, 30s))
      << compositor_output.text();

  auto app = platform::ChildProcess::spawn(
      {ZOMET_EXE}, {.pipe_stdout = true,
                    .merge_stderr = true,
                    .environment = {{"GDK_BACKEND", "wayland"},
                                    {"WAYLAND_DISPLAY", socket},
                                    {"DISPLAY", ""},
                                    {"XDG_RUNTIME_DIR", runtime.string()},
                                    {"ZOMET_HOME", home.path().string()},
                                    {"HOME", (home.path() / "user").string()},
                                    {"SPDLOG_LEVEL", "info"}}});
  ASSERT_TRUE(app) << app.error();
  ChildOutput output((*app)->stdout_fd());
  // The page has loaded and set its listeners: start-up, the icon's set-up included, is over.
  ASSERT_TRUE(output.wait_for("The page listens", 45s)) << output.text();
  EXPECT_NE(output.text().find("Tray init failed: no tray can show an icon on this display"),
            std::string::npos)
      << output.text();

  (*app)->terminate(20s);
  EXPECT_EQ((*app)->exit_status()->code, 0) << output.text();
  const std::string text = output.text();
  // GTK says nothing against the window or an icon (GDK's own complaints about the headless
  // compositor's missing keyboard and pointer are the compositor's).
  EXPECT_EQ(text.find("Gtk-CRITICAL"), std::string::npos) << text;
  // Nothing is said of tray hosts, at start or at the quit: there is no icon for one to take.
  EXPECT_EQ(text.find("tray host"), std::string::npos) << text;
  (*compositor)->terminate(10s);
}

}  // namespace
