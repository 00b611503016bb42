#include <gtest/gtest.h>
#include <unistd.h>

#include "bridge/frames.h"
#include "platform/process.h"
#include "support/temp_home.h"
#include "support/test_extension.h"
#include "util/files.h"

namespace app {
namespace {

struct Outcome {
  int status;
  std::string output;
};

// Runs the real executable with `args`, a ping on its input, and collects its output.
Outcome run_zomet(const std::vector<std::string>& extra,
                  std::vector<std::pair<std::string, std::string>> environment = {}) {
  std::vector<std::string> args = {std::string(ZOMET_EXE)};
  for (const auto& a : extra) args.push_back(a);
  platform::SpawnOptions options;
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  options.merge_stderr = true;
  options.environment = std::move(environment);
  platform::ignore_sigpipe();
  auto child = platform::ChildProcess::spawn(args, options);
  if (!child) return {-1, child.error()};
  std::string ping = native_messaging::encode_frame({{"type", "ping"}});
  (void)util::files::write_all((*child)->stdin_fd(), ping);
  (*child)->close_stdin();
  std::string output = testing_support::read_to_end((*child)->stdout_fd());
  return {(*child)->wait(std::chrono::seconds(20)).value_or(-1), output};
}

TEST(Run, native_messaging_anywhere_in_the_arguments_runs_the_host) {
  testing_support::TempHome home;
  std::string pong = native_messaging::encode_frame({{"type", "pong"}});
  for (auto args : std::vector<std::vector<std::string>>{
           {"--native-messaging"},
           {"chrome-extension://abc/", "--native-messaging", "--parent-window=0"}}) {
    auto outcome = run_zomet(args);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output, pong);
  }
}

TEST(Run, other_arguments_start_the_desktop_application) {
  // Without a display to open, the desktop mode stops with its message instead of answering the
  // ping as a host would.
  testing_support::TempHome home;
  for (auto args : std::vector<std::vector<std::string>>{{}, {"--native-messaging=1"}, {"x"}}) {
    auto outcome = run_zomet(args, {{"GDK_BACKEND", "x11"}, {"DISPLAY", ":59999"}});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.output, "Building the application failed: Cannot open the display\n");
  }
}

TEST(Run, the_host_maps_none_of_the_window_page_or_archive_libraries) {
  testing_support::TempHome home;
  testing_support::TestExtension extension;
  extension.send({{"type", "ping"}});
  ASSERT_TRUE(extension.receive());  // the host is up and past its start
  auto maps = util::files::read_text("/proc/" + std::to_string(extension.pid()) + "/maps",
                                     util::files::FileKind::document);
  ASSERT_TRUE(maps) << maps.error();
  // Neither the window's and page's libraries nor those of an archive library: the debug bundle's
  // zip is written over zlib alone.
  for (const char* library : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcore",
                              "zomet-window", "libbrotli", "libzip", "libcrypto", "libbz2"})
    EXPECT_EQ(maps->find(library), std::string::npos) << library;
  EXPECT_NE(maps->find("libsqlite3"), std::string::npos) << "the maps are the host's";
  extension.close_input();
  EXPECT_EQ(extension.wait_exit(), 0);
}

}  // namespace
}  // namespace app
