#include "util/paths.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>

#include "support/forked.h"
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
    if (c.value)
      setenv("ZOMET_HOME", c.value, 1);
    else
      unsetenv("ZOMET_HOME");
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

// Without HOME the account database names the home folder, however long the user's entry is (a
// comment field of 100,000 bytes here, read from an account file mounted over the system's own in
// a child of its own).
TEST(Paths, without_HOME_the_home_folder_comes_from_an_account_entry_of_any_length) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to stand another account file in";
  testing_support::TempHome home;
  const fs::path accounts = home.path() / "passwd";
  std::ofstream(accounts) << "root:x:0:0:root:/root:/bin/sh\n"
                          << "long:x:54322:54322:" << std::string(100000, 'x')
                          << ":/home/long-entry:/bin/sh\n";
  auto answer = testing_support::in_forked_child([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(accounts.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
      return "skip: no mount namespace of its own";
    if (::setuid(54322) != 0) return "skip: no setuid";
    unsetenv("HOME");
    return paths::home_dir().value_or("no home folder").string();
  });
  if (answer.text.starts_with("skip: ")) GTEST_SKIP() << answer.text;
  EXPECT_EQ(answer.text, "/home/long-entry");
}

TEST(Paths, get_data_paths_reports_four_paths_in_sorted_key_order) {
  setenv("ZOMET_HOME", "/tmp/not-there", 1);
  EXPECT_EQ(util::dump_compact(paths::get_data_paths()),
            R"({"dataDir":"/tmp/not-there/data","legacyBridgeDir":"/tmp/not-there/inbox",)"
            R"("legacyConversationsPath":"/tmp/not-there/data/conversations.json",)"
            R"("zometDir":"/tmp/not-there"})");
}

}  // namespace
