#include "util/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempHome;

TEST(Files, safe_file_id_keeps_letters_digits_dash_and_underscore_of_any_script) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Profile 1", "Profile1"},
      {"../../etc/passwd", "etcpasswd"},
      {"a-b_c", "a-b_c"},
      {"Ωmega·東京", "Ωmega東京"},
      {"", "default"},
      {"/.. ", "default"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::files::safe_file_id(c.in), c.out) << c.in;
}

TEST(Files, write_atomic_replaces_the_file_whole_and_leaves_no_temporary) {
  TempHome home;
  fs::path target = home.path() / "plan.json";
  ASSERT_TRUE(util::files::write_atomic(target, "first, longer content"));
  ASSERT_TRUE(util::files::write_atomic(target, "second"));
  EXPECT_EQ(*util::files::read_text(target), "second");
  int entries = 0;
  for (auto& entry : fs::directory_iterator(home.path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(Files, temporary_names_are_those_write_atomic_makes) {
  struct Case {
    const char* name;
    bool temporary;
  } cases[] = {
      {".data-changed.4242-7.tmp", true},
      {".cmd-p.json.1-0.tmp", true},
      {"data-changed.4242-7.tmp", false},  // no leading "."
      {".hidden", false},
      {".notes.tmp", false},
      {".data-changed.4242.tmp", false},  // no counter
      {".data-changed.-7.tmp", false},    // no process id
      {".data-changed4242-7.tmp", false},  // no "." before the process id
      {"..4242-7.tmp", false},             // no final name
      {".x.4242-7.tmp~", false},
  };
  for (const Case& c : cases) EXPECT_EQ(util::files::is_temporary_name(c.name), c.temporary) << c.name;
}

TEST(Files, write_atomic_into_a_missing_folder_fails_with_the_system_message) {
  TempHome home;
  auto written = util::files::write_atomic(home.path() / "missing" / "x.json", "{}");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "No such file or directory");
}

TEST(Files, read_text_refuses_invalid_utf8_and_folders) {
  TempHome home;
  std::ofstream(home.path() / "bad.txt") << "ok \xff\xfe";
  EXPECT_EQ(util::files::read_text(home.path() / "bad.txt").error(),
            "stream did not contain valid UTF-8");
  EXPECT_EQ(util::files::read_text(home.path()).error(), "Is a directory");
}

TEST(Files, read_text_refuses_a_fifo_without_waiting_for_a_writer) {
  TempHome home;
  const auto fifo = home.path() / "cmd.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(util::files::read_text(fifo).error(), util::files::kNotRegularFile);
  EXPECT_EQ(util::files::read_text("/dev/null").error(), util::files::kNotRegularFile);
}

TEST(Files, create_dirs_fails_where_a_file_stands) {
  TempHome home;
  std::ofstream(home.path() / "data") << "x";
  auto made = util::files::create_dirs(home.path() / "data");
  ASSERT_FALSE(made);
  EXPECT_FALSE(made.error().empty());
  EXPECT_TRUE(util::files::create_dirs(home.path() / "a" / "b" / "c"));
  EXPECT_TRUE(util::files::create_dirs(home.path() / "a" / "b"));
}

}  // namespace
