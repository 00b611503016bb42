/*
 * Tests the file helpers: names, whole-file writes, reads, folder creation, and how far links are
 * followed. The tests that touch the disk create a TempHome, which also makes that folder the
 * Zomet folder, so paths inside and outside it can be compared. Several run a table of cases
 * through one loop and print the case that failed. Many error texts are compared word for word, so
 * rewording a message in the helpers breaks tests here.
 */
#include "util/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempHome;

// Spaces, dots, slashes and the middle dot are dropped, while letters beyond ASCII stay.
// "../../etc/passwd" keeps only "etcpasswd", so no path can be built from an id; "/.. " loses
// every character and falls back to "default".
TEST(Files, safe_file_id_keeps_letters_digits_dash_and_underscore_of_any_script) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Profile 1", "Profile1"}, {"../../etc/passwd", "etcpasswd"},
      {"a-b_c", "a-b_c"},        {"Ωmega·東京", "Ωmega東京"},
      {"", "default"},           {"/.. ", "default"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::files::safe_file_id(c.in), c.out) << c.in;
}

TEST(Files, write_atomic_replaces_the_file_whole_and_leaves_no_temporary) {
  TempHome home;
  fs::path target = home.path() / "plan.json";
  ASSERT_TRUE(util::files::write_atomic(target, "first, longer content"));
  ASSERT_TRUE(util::files::write_atomic(target, "second"));
  EXPECT_EQ(*util::files::read_text(target, util::files::FileKind::document), "second");
  // Only plan.json may be left: a temporary file remaining from either write would raise the count
  // above 1.
  int entries = 0;
  for (auto& entry : fs::directory_iterator(home.path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

// The expected form is a dot, the final name, a dot, the process id, a dash, a counter and ".tmp".
// In ".cmd-p.json.1-0.tmp" the final name is "cmd-p.json", which has a dash and a dot of its own,
// so splitting at the first of either would go wrong.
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
      {".data-changed.4242.tmp", false},   // no counter
      {".data-changed.-7.tmp", false},     // no process id
      {".data-changed4242-7.tmp", false},  // no "." before the process id
      {"..4242-7.tmp", false},             // no final name
      {".x.4242-7.tmp~", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(util::files::is_temporary_name(c.name), c.temporary) << c.name;
}

TEST(Files, write_atomic_into_a_missing_folder_fails_with_the_system_message) {
  TempHome home;
  // write_atomic does not make the parent folder on its way, so a caller has to create it first.
  auto written = util::files::write_atomic(home.path() / "missing" / "x.json", "{}");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "No such file or directory");
}

TEST(Files, read_text_refuses_invalid_utf8_and_folders) {
  TempHome home;
  // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8, so this content cannot pass as text.
  std::ofstream(home.path() / "bad.txt") << "ok \xff\xfe";
  EXPECT_EQ(
      util::files::read_text(home.path() / "bad.txt", util::files::FileKind::document).error(),
      "stream did not contain valid UTF-8");
  EXPECT_EQ(util::files::read_text(home.path(), util::files::FileKind::document).error(),
            "Is a directory");
}

TEST(Files, read_text_refuses_a_fifo_without_waiting_for_a_writer) {
  TempHome home;
  const auto fifo = home.path() / "cmd.json";
  // A plain open of a FIFO for reading blocks until a writer appears, so a helper that did that
  // would hang this test instead of failing it. /dev/null, a character device, has to give the
  // same answer.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(util::files::read_text(fifo, util::files::FileKind::document).error(),
            util::files::kNotRegularFile);
  EXPECT_EQ(util::files::read_text("/dev/null", util::files::FileKind::document).error(),
            util::files::kNotRegularFile);
}

TEST(Files, create_dirs_fails_where_a_file_stands) {
  TempHome home;
  std::ofstream(home.path() / "data") << "x";
  auto made = util::files::create_dirs(home.path() / "data");
  ASSERT_FALSE(made);
  EXPECT_FALSE(made.error().empty());
  // The first call makes three levels at once; the second finds its folders already there, which
  // counts as success.
  EXPECT_TRUE(util::files::create_dirs(home.path() / "a" / "b" / "c"));
  EXPECT_TRUE(util::files::create_dirs(home.path() / "a" / "b"));
}

TEST(Files, read_file_answers_the_text_or_names_the_path_and_cause) {
  testing_support::TempHome home;
  std::string file = (home.path() / "note.txt").string();
  ASSERT_TRUE(util::files::write_atomic(file, "héllo"));
  EXPECT_EQ(*util::files::read_file(file), "héllo");
  // read_file puts the path in front of the cause, whereas read_text answers the cause alone.
  EXPECT_EQ(util::files::read_file(home.path().string()).error(),
            "Failed to read " + home.path().string() + ": Is a directory");
  EXPECT_EQ(util::files::read_file(file + ".missing").error(),
            "Failed to read " + file + ".missing: No such file or directory");
}

TEST(Files, read_file_reads_only_inside_the_zomet_folder) {
  testing_support::TempHome home;
  const fs::path zomet = home.path();
  fs::create_directories(zomet / "data");
  ASSERT_TRUE(util::files::write_atomic(zomet / "data" / "note.txt", "inside"));
  // This file stands next to the home folder and its name begins with the home's whole path, so a
  // check by plain string prefix would take it for a file inside.
  ASSERT_TRUE(util::files::write_atomic(
      zomet.parent_path() / (zomet.filename().string() + "-secret"), "outside"));
  fs::create_symlink("/etc/passwd", zomet / "passwd");
  // A relative link is resolved from the folder that holds it: from data, ".." is the home and
  // "../.." is its parent, where the "-secret" file stands.
  fs::create_symlink("../../" + zomet.filename().string() + "-secret", zomet / "data" / "up");
  // Here the link is in the middle of the path: "/etc/passwd" below the home ends in an ordinary
  // file but passes through a linked folder.
  fs::create_symlink("/etc", zomet / "etc");
  fs::create_symlink("note.txt", zomet / "data" / "same");  // a link that stays inside
  ASSERT_EQ(::mkfifo((zomet / "data" / "fifo").c_str(), 0600), 0);
  const std::string z = zomet.string();
  // Paths are judged by where they lead, not by how they are spelled. "/data/../data/./note.txt"
  // comes back to the note and is read, while "/../" followed by the sibling's name leaves the
  // home and is refused, although the string starts with the home's path.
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
      {z + "/data/fifo", "Not a regular file", false},  // answered at once, no writer awaited
  };
  for (const auto& c : cases) {
    auto read = util::files::read_file(c.path);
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
  EXPECT_EQ(util::files::read_file("note.txt").value_or("(error)"), "inside");
  EXPECT_EQ(
      util::files::read_file("../../" + zomet.filename().string() + "-secret").error(),
      "Failed to read ../../" + zomet.filename().string() + "-secret: outside the Zomet folder");
  // The working folder belongs to the whole process, and it is put back before the TempHome
  // removes the folder it points into.
  fs::current_path(before);
}

}  // namespace

// Every call on a path inside the Zomet folder refuses a link below it; the same calls on a path
// outside it follow links as before.
TEST(Files, links_are_refused_inside_the_zomet_folder_and_followed_outside_it) {
  // Each TempHome sets ZOMET_HOME, so the one built last is the Zomet folder and this first one
  // becomes an ordinary folder. Swapping the two lines would turn the expectations around.
  TempHome outside;
  TempHome home;  // the Zomet folder
  std::ofstream(outside.path() / "a.json") << "{}";
  // Both links lead to the same folder and differ only in where they stand, so a difference in the
  // results comes from the link's place and not from its target.
  fs::create_directory_symlink(outside.path(), home.path() / "instances");
  fs::create_directory_symlink(outside.path(), outside.path() / "linked");
  std::ofstream(home.path() / "src") << "inside";
  std::ofstream(outside.path() / "src") << "outside";
  auto outcome = [](const util::Status& done) { return done ? "ok" : done.error(); };
  // The order of the rows matters. The expected count for folder_entries is taken while the table
  // is built, when the folder holds a.json, linked and src, so 3; create_dirs and write_atomic add
  // entries later. remove_matching then finds the b.json that write_atomic made through the
  // outside link, hence its "1".
  struct Case {
    const char* call;
    std::function<std::string(const fs::path&)> run;  // given the linked folder
    std::string inside;
    std::string outside;
  } cases[] = {
      {"read_text",
       [](const fs::path& d) {
         return util::files::read_text(d / "a.json", util::files::FileKind::document)
             .value_or("refused");
       },
       "refused", "{}"},
      {"folder_entries",
       [](const fs::path& d) { return std::to_string(util::files::folder_entries(d).size()); }, "0",
       std::to_string(
           std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()))},
      {"create_dirs",
       [&](const fs::path& d) { return outcome(util::files::create_dirs(d / "sub")); },
       "symbolic link, not followed", "ok"},
      {"write_atomic",
       [&](const fs::path& d) { return outcome(util::files::write_atomic(d / "b.json", "b")); },
       "symbolic link, not followed", "ok"},
      {"remove_matching",
       [](const fs::path& d) {
         return std::to_string(util::files::remove_matching(d, "b", ".json"));
       },
       "0", "1"},
      {"rename_unless_taken",
       [&](const fs::path& d) {
         // The parent of d is the folder that holds the link, so each run moves the src beside its
         // own link, and the two runs do not compete for one source.
         return outcome(util::files::rename_unless_taken(d.parent_path() / "src", d / "moved"));
       },
       "symbolic link, not followed", "ok"},
  };
  for (const Case& c : cases) {
    // The inside call runs first, so what the outside call creates in the shared target cannot
    // affect it within the same row.
    EXPECT_EQ(c.run(home.path() / "instances"), c.inside) << c.call;
    EXPECT_EQ(c.run(outside.path() / "linked"), c.outside) << c.call;
  }
  // Nothing reached the folder the link inside points to but what the outside calls put there.
  EXPECT_TRUE(fs::is_directory(outside.path() / "sub"));
  EXPECT_TRUE(fs::exists(outside.path() / "moved"));
  EXPECT_FALSE(fs::exists(outside.path() / "b.json"));  // written outside, then removed
  // The refused rename must leave its source in place; losing src here would mean that the file
  // was moved or deleted before the refusal.
  EXPECT_TRUE(fs::exists(home.path() / "src"));
}
