// The folder primitive's privacy, bounds and removals, on real files of a temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_home.h"
#include "util/file_bounds.h"
#include "util/files.h"
#include "util/folder.h"

namespace {

namespace fs = std::filesystem;
using util::folder::Folder;
using util::folder::LockMode;
using util::folder::LockWait;

// Uses lstat, so a link reports its own bits and not its target's. A path that cannot be read
// gives 0, which matches none of the modes expected below, so a missing entry fails the check too.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0u;
}

// The mode is set by chmod after the write because the umask would take bits from a mode given at
// creation. The temporary stream is closed at the end of its statement, so the text is in the file
// before its mode changes.
void write_file(const fs::path& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// A file of `size` bytes that takes no room on the disk.
void sparse_file(const fs::path& path, off_t size) {
  // O_TRUNC empties the file and ftruncate then extends it to the wanted size; the extension reads
  // as zeros.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// Whatever the umask, every folder and file the primitive makes is its owner's alone.
TEST(PrivateFolder, what_is_made_is_private_whatever_the_umask) {
  // A mask of 0 takes away no bits, so under it a private mode can only come from the mode the
  // primitive itself asks for.
  for (mode_t mask : {mode_t{022}, mode_t{002}, mode_t{0}}) {
    testing_support::TempHome home;
    auto zomet = Folder::open(home.path());
    ASSERT_TRUE(zomet);
    // The umask belongs to the whole process, so the old one is kept here and put back once
    // everything has been made.
    const mode_t before = ::umask(mask);
    ASSERT_TRUE(zomet->make_folders("outbox/deep"));
    ASSERT_TRUE(zomet->write_atomic("outbox/deep/command.json", "{}"));
    ASSERT_TRUE(zomet->create_exclusive("outbox/fresh.json", "{}"));
    ASSERT_TRUE(zomet->append_line("activity.jsonl", "{}"));
    { ASSERT_TRUE(zomet->lock(".activity.jsonl.lock", LockMode::exclusive, LockWait::wait)); }
    ::umask(before);
    // Both levels came from one make_folders call, so the folder made on the way is checked as
    // well as the last one.
    for (const char* folder : {"outbox", "outbox/deep"})
      EXPECT_EQ(mode_of(home.path() / folder), 0700u) << folder << " umask " << mask;
    for (const char* file : {"outbox/deep/command.json", "outbox/fresh.json", "activity.jsonl",
                             ".activity.jsonl.lock"})
      EXPECT_EQ(mode_of(home.path() / file), 0600u) << file << " umask " << mask;
  }
}

// What stands already is narrowed to its owner's bits, links are not followed, and what another
// user owns is left as it is (and refused by every read).
TEST(PrivateFolder, closing_to_others_narrows_own_entries_and_follows_no_link) {
  testing_support::TempHome home;
  testing_support::TempHome outside;
  const fs::path zomet_path = home.path() / "zomet";
  fs::create_directories(zomet_path / "bin" / "nested");
  // The modes are set outright, since those from create_directories depend on the umask of whoever
  // runs the test.
  ASSERT_EQ(::chmod(zomet_path.c_str(), 0777), 0);
  ASSERT_EQ(::chmod((zomet_path / "bin").c_str(), 0775), 0);
  ASSERT_EQ(::chmod((zomet_path / "bin" / "nested").c_str(), 0755), 0);
  write_file(zomet_path / "bin" / "tool", "#!/bin/sh\n", 0775);
  write_file(zomet_path / "bin" / "nested" / "note", "n", 0644);
  write_file(zomet_path / "private", "p", 0600);
  write_file(outside.path() / "theirs", "t", 0666);
  // Both links lead to entries with wider modes outside the folder, so following either would show
  // as a changed mode there.
  fs::create_symlink(outside.path() / "theirs", zomet_path / "link");
  fs::create_directory_symlink(outside.path(), zomet_path / "folder-link");
  ASSERT_EQ(::chmod(outside.path().c_str(), 0755), 0);

  auto zomet = Folder::open(zomet_path);
  ASSERT_TRUE(zomet);
  auto narrowed = zomet->close_to_others();
  ASSERT_TRUE(narrowed) << narrowed.error();
  // The five are the folder itself, bin, nested, tool and note. The file "private" is 0600 already
  // and the two links are passed over, so none of these adds to the count.
  EXPECT_EQ(*narrowed, 5u);
  EXPECT_EQ(mode_of(zomet_path), 0700u);
  EXPECT_EQ(mode_of(zomet_path / "bin"), 0700u);
  EXPECT_EQ(mode_of(zomet_path / "bin" / "nested"), 0700u);
  // Only the bits of group and others go: 0775 becomes 0700, so the tool can still be run by its
  // owner, while the note's 0644 becomes 0600.
  EXPECT_EQ(mode_of(zomet_path / "bin" / "tool"), 0700u);
  EXPECT_EQ(mode_of(zomet_path / "bin" / "nested" / "note"), 0600u);
  EXPECT_EQ(mode_of(zomet_path / "private"), 0600u);
  EXPECT_EQ(mode_of(outside.path() / "theirs"), 0666u);
  EXPECT_EQ(mode_of(outside.path()), 0755u);
  // The count is of entries changed, not of entries visited, so a second pass gives 0.
  EXPECT_EQ(*zomet->close_to_others(), 0u) << "nothing is left to narrow";

  // The skip stands this far down so that the checks above, which need no special rights, have run
  // for every user.
  if (::geteuid() != 0) GTEST_SKIP() << "files of another user need root to make";
  write_file(zomet_path / "planted.json", "{}", 0666);
  ASSERT_EQ(::chown((zomet_path / "planted.json").c_str(), 65534, 65534), 0);
  // The planted file is open to all at 0666, yet it is neither narrowed nor counted, and its
  // presence does not make the call fail.
  EXPECT_EQ(*zomet->close_to_others(), 0u);
  EXPECT_EQ(mode_of(zomet_path / "planted.json"), 0666u);
  EXPECT_EQ(zomet->read("planted.json", 1024).error(), util::folder::kForeignOwner);
  EXPECT_EQ(zomet->append_line("planted.json", "x").error(), util::folder::kForeignOwner);
  EXPECT_EQ(zomet->lock("planted.json", LockMode::shared, LockWait::try_once).error(),
            util::folder::kForeignOwner);
  // With the top folder itself in another user's hands the call fails, where a foreign file inside
  // it was merely passed over.
  ASSERT_EQ(::chown(zomet_path.c_str(), 65534, 65534), 0);
  EXPECT_EQ(zomet->close_to_others().error(), util::folder::kForeignOwner);
}

// A read takes at most its bound: past it nothing is read; a log's end starts at a line.
TEST(PrivateFolder, reads_stay_within_their_bound_even_of_a_2_gib_file) {
  testing_support::TempHome home;
  auto zomet = Folder::open(home.path());
  ASSERT_TRUE(zomet);
  write_file(home.path() / "small", "0123456789", 0600);
  write_file(home.path() / "log", "first line\nsecond\nthird\n", 0600);
  // The shift is done in off_t because 2 << 30 is 2147483648, one more than a 32-bit int can hold.
  sparse_file(home.path() / "big", off_t{2} << 30);
  // The log is 24 bytes: lines of 11, 7 and 6. Its last 12 bytes begin inside "second", so that
  // line is dropped and "third" is left. The last 13 begin exactly at "second", which is kept
  // whole. The last 14 begin with the newline before it, which is dropped. The last 9 bytes of
  // "small" hold no line start, so the end is empty.
  struct Case {
    const char* name;
    std::uint64_t bound;
    const char* read;      // Folder::read, or its error
    const char* read_end;  // Folder::read_end
  } cases[] = {
      {"small", 10, "0123456789", "0123456789"},
      {"small", 9, "larger than its bound", ""},
      {"log", 100, "first line\nsecond\nthird\n", "first line\nsecond\nthird\n"},
      {"log", 12, "larger than its bound", "third\n"},
      {"log", 13, "larger than its bound", "second\nthird\n"},
      {"log", 14, "larger than its bound", "second\nthird\n"},
  };
  for (const Case& c : cases) {
    auto whole = zomet->read(c.name, c.bound);
    EXPECT_EQ(whole ? *whole : whole.error(), c.read) << c.name << " " << c.bound;
    // The "!" stands for a failed read_end, which keeps a failure apart from an end that is
    // rightly empty.
    EXPECT_EQ(zomet->read_end(c.name, c.bound).value_or("!"), c.read_end)
        << c.name << " " << c.bound;
  }
  // The time limit covers both calls on the big file: a read that went through all 2 GiB before
  // refusing would be likely to overrun it.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(zomet->read("big", 1 << 20).error(), util::folder::kTooLarge);
  auto end = zomet->read_end("big", 1 << 20);
  ASSERT_TRUE(end);
  // The last 1 MiB holds no newline, so there is no place where a whole line could start; that is
  // an empty success, not an error.
  EXPECT_EQ(end->size(), 0u) << "no line starts in the last part of a file of zeros";
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

// A file past the bound of its kind is set aside with one log line and never read.
TEST(PrivateFolder, a_file_past_the_bound_of_its_kind_is_set_aside) {
  testing_support::TempHome home;
  fs::create_directories(home.path() / "instances");
  const fs::path big = home.path() / "instances" / "big.json";
  sparse_file(big, off_t{2} << 30);
  auto read = util::files::read_text(big, util::files::FileKind::record);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(),
            big.string() + " is 2147483648 bytes, more than a record may be (262144)");
  // Setting aside is a rename within the same folder: the old name is free again and the file
  // stays beside it with ".unreadable" added.
  EXPECT_FALSE(fs::exists(big));
  EXPECT_TRUE(fs::exists(big.string() + ".unreadable"));
}

// A removal of a whole folder removes the links in it, never what they name.
TEST(PrivateFolder, removing_a_folder_removes_its_links_not_what_they_name) {
  testing_support::TempHome home;
  testing_support::TempHome outside;
  write_file(outside.path() / "keep", "k", 0600);
  fs::create_directories(outside.path() / "kept-folder");
  write_file(outside.path() / "kept-folder" / "inner", "i", 0600);
  const fs::path auth = home.path() / "whatsapp" / "auth";
  fs::create_directories(auth / "deeper");
  write_file(auth / "creds.json", "{}", 0600);
  fs::create_symlink(outside.path() / "keep", auth / "file-link");
  // This link sits one level further down than the other, so the removal is also tested on what it
  // meets in a subfolder.
  fs::create_directory_symlink(outside.path() / "kept-folder", auth / "deeper" / "folder-link");
  ASSERT_TRUE(util::files::remove_all(auth));
  // symlink_status looks at the entry itself. Plain exists would follow a link, and so would
  // report a dangling one left here as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(auth)));
  EXPECT_TRUE(fs::exists(outside.path() / "keep"));
  EXPECT_TRUE(fs::exists(outside.path() / "kept-folder" / "inner"));
  EXPECT_TRUE(util::files::remove_all(auth)) << "nothing there is success";

  // A link standing where the folder was is removed itself.
  fs::create_directory_symlink(outside.path() / "kept-folder", auth);
  ASSERT_TRUE(util::files::remove_all(auth));
  // The link's target still exists, so this holds only if the link itself was removed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(auth)));
  EXPECT_TRUE(fs::exists(outside.path() / "kept-folder" / "inner"));
}

}  // namespace
