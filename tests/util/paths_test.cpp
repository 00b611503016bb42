#include "util/paths.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;

TEST(Paths, zomet_home_uses_a_non_blank_trimmed_ZOMET_HOME_else_the_home_folder) {
  setenv("HOME", "/home/someone", 1);
  struct Case {
    const char* value;  // nullptr: unset
    const char* expected;
  } cases[] = {
      {nullptr, "/home/someone/.zomet"},
      {"", "/home/someone/.zomet"},
      {"  \t ", "/home/someone/.zomet"},
      {"  /srv/zomet  ", "/srv/zomet"},
      {"~/relative dir", "~/relative dir"},
      {"\xff/bad", "/home/someone/.zomet"},  // not valid UTF-8
  };
  for (const auto& c : cases) {
    if (c.value) setenv("ZOMET_HOME", c.value, 1); else unsetenv("ZOMET_HOME");
    EXPECT_EQ(paths::zomet_home(), fs::path(c.expected)) << (c.value ? c.value : "(unset)");
  }
}

TEST(PathsDeathTest, no_home_folder_and_no_ZOMET_HOME_stops_the_program) {
  // A user id that the password database does not know has no home folder once HOME is unset.
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to take on a user id without a home";
  }
  unsetenv("ZOMET_HOME");
  unsetenv("HOME");
  EXPECT_EXIT(
      {
        if (setuid(54321) != 0) _exit(2);
        paths::zomet_home();
      },
      testing::ExitedWithCode(1), "No home directory");
}

TEST(Paths, get_data_paths_reports_four_paths_in_sorted_key_order) {
  setenv("ZOMET_HOME", "/tmp/not-there", 1);
  EXPECT_EQ(util::dump_compact(paths::get_data_paths()),
            R"({"dataDir":"/tmp/not-there/data","legacyBridgeDir":"/tmp/not-there/inbox",)"
            R"("legacyConversationsPath":"/tmp/not-there/data/conversations.json",)"
            R"("zometDir":"/tmp/not-there"})");
}

}  // namespace
