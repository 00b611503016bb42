// The test shell as scripts and CI start it.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process.h"
#include "support/temp_home.h"

namespace {

// Input at its end from the start (`zomet-test-shell < /dev/null`) ends the shell, however early
// the end comes: also before its server listens.
TEST(TestShell, ends_soon_when_its_input_is_at_an_end_from_the_start) {
  testing_support::TempHome home;
  std::filesystem::create_directories(home.path() / "user");
  // Without a pipe, the child's standard input is /dev/null.
  platform::SpawnOptions options{.environment = {{"ZOMET_HOME", home.path().string()},
                                                 {"HOME", (home.path() / "user").string()}}};
  for (int round = 0; round < 6; ++round) {
    auto shell = platform::ChildProcess::spawn({ZOMET_TEST_SHELL}, options);
    ASSERT_TRUE(shell) << shell.error();
    auto status = (*shell)->wait(std::chrono::seconds(15));
    ASSERT_TRUE(status) << "round " << round << ": " << status.error();
    EXPECT_EQ(*status, 0) << "round " << round;
  }
}

}  // namespace
