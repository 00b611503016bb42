#include "util/paths.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "support/temp_home.h"
#include "util/files.h"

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

TEST(Paths, read_file_answers_the_text_or_names_the_path_and_cause) {
  testing_support::TempHome home;
  std::string file = (home.path() / "note.txt").string();
  ASSERT_TRUE(util::files::write_atomic(file, "héllo"));
  EXPECT_EQ(*paths::read_file(file), "héllo");
  EXPECT_EQ(paths::read_file(home.path().string()).error(),
            "Failed to read " + home.path().string() + ": Is a directory");
  EXPECT_EQ(paths::read_file(file + ".missing").error(),
            "Failed to read " + file + ".missing: No such file or directory");
}

TEST(Paths, read_file_reads_only_inside_the_zomet_folder) {
  testing_support::TempHome home;
  const fs::path zomet = home.path();
  fs::create_directories(zomet / "data");
  ASSERT_TRUE(util::files::write_atomic(zomet / "data" / "note.txt", "inside"));
  ASSERT_TRUE(util::files::write_atomic(zomet.parent_path() / (zomet.filename().string() + "-secret"),
                                        "outside"));
  fs::create_symlink("/etc/passwd", zomet / "passwd");
  fs::create_symlink("../../" + zomet.filename().string() + "-secret", zomet / "data" / "up");
  fs::create_symlink("/etc", zomet / "etc");
  fs::create_symlink("note.txt", zomet / "data" / "same");  // a link that stays inside
  const std::string z = zomet.string();
  struct Case {
    std::string path;
    std::string answer;  // the text, or the cause after "Failed to read {path}: "
    bool ok;
  } cases[] = {
      {z + "/data/note.txt", "inside", true},
      {z + "/data/../data/./note.txt", "inside", true},
      {z + "/data/same", "inside", true},
      {"/etc/passwd", "outside the Zomet folder", false},
      {"/proc/self/environ", "outside the Zomet folder", false},
      {z + "/../" + zomet.filename().string() + "-secret", "outside the Zomet folder", false},
      {z + "-secret", "outside the Zomet folder", false},  // a name that only starts alike
      {z + "/passwd", "outside the Zomet folder", false},
      {z + "/data/up", "outside the Zomet folder", false},
      {z + "/etc/passwd", "outside the Zomet folder", false},
  };
  for (const auto& c : cases) {
    auto read = paths::read_file(c.path);
    if (c.ok) {
      EXPECT_EQ(read.value_or("(error) " + read.error()), c.answer) << c.path;
    } else {
      ASSERT_FALSE(read) << c.path;
      EXPECT_EQ(read.error(), "Failed to read " + c.path + ": " + c.answer);
    }
  }

  // A relative path is taken from the working folder, inside the folder or not.
  const fs::path before = fs::current_path();
  fs::current_path(zomet / "data");
  EXPECT_EQ(paths::read_file("note.txt").value_or("(error)"), "inside");
  EXPECT_EQ(paths::read_file("../../" + zomet.filename().string() + "-secret").error(),
            "Failed to read ../../" + zomet.filename().string() + "-secret: outside the Zomet folder");
  fs::current_path(before);
}

}  // namespace
