/*
 * Checks that file calls made through a Folder stay below its root, refuse links unless told
 * otherwise, and report the expected errors. The broad tests plant one tree, run a fixed table of
 * calls on it and compare the collected text with an expected transcript. The same table runs
 * again in a child process where openat2 is refused, so both ways of resolving a path answer to
 * one text. Separate tests cover temporary names, locks between processes, Folder::anywhere, file
 * modes and injected faults. Table order matters, since later calls see what earlier ones changed.
 */
#include "util/folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "support/forked.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using util::folder::EntryKind;
using util::folder::Folder;
using util::folder::InjectedFault;
using util::folder::Links;

// A bound above every file these tests make.
constexpr std::uint64_t kAnySize = 1 << 20;
using util::folder::LockMode;
using util::folder::LockWait;
using util::folder::Operation;

std::string content_of(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << content;
}

// A Zomet folder at `base`/zomet with a file outside it at `base`/outside/secret, and in it a
// file, a folder, links that stay inside and links that lead out, a FIFO and a socket.
fs::path plant(const fs::path& base) {
  const fs::path root = base / "zomet";
  write(root / "data" / "note.txt", "inside");
  write(base / "outside" / "secret", "SECRET");
  fs::create_symlink(base / "outside" / "secret", root / "link-out");
  // A relative target is resolved from the folder the link stands in, so this one leads to
  // data/note.txt, not to a note.txt at the root.
  fs::create_symlink("note.txt", root / "data" / "link-in");
  fs::create_directory_symlink("data", root / "via");
  fs::create_directory_symlink(base / "outside", root / "out-dir");
  EXPECT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  // A socket file opens for no one; its descriptor is left open for the test's life.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed above and one byte is kept back, so the path stays terminated. A path
  // longer than that would be cut short and the socket bound under another name.
  std::strncpy(address.sun_path, (root / "sock").c_str(), sizeof(address.sun_path) - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return root;
}

// The prefix keeps contents and errors apart in a transcript: a file holding "ok" reads as "= ok",
// while a failed read starts with "! ".
std::string outcome(const util::Result<std::string>& read) {
  return read ? "= " + *read : "! " + read.error();
}
std::string outcome(const util::Status& done) {
  return done ? "ok" : "! " + done.error();
}

const char* kind_name(EntryKind kind) {
  switch (kind) {
    case EntryKind::regular:
      return "regular";
    case EntryKind::folder:
      return "folder";
    case EntryKind::link:
      return "link";
    case EntryKind::other:
      return "other";
  }
  return "?";
}

// What every call of the table answers, one line each, on a fresh tree under `base`.
std::string transcript(const fs::path& base, Links links) {
  const fs::path root = plant(base);
  std::string out;
  auto zomet = Folder::open(root, links);
  if (!zomet) return "open: " + zomet.error();
  // The order must match the expected texts: the first five answers are spelled out for each rule,
  // and the seven from fifo on form kReadsOfTheRest, which both rules share.
  for (const char* path :
       {"data/note.txt", "data/link-in", "via/note.txt", "link-out", "out-dir/secret", "fifo",
        "sock", "data", "missing", "../outside/secret", "data/../data/note.txt", "/etc/passwd"})
    out += std::string("read ") + path + " " + outcome(zomet->read(path, kAnySize)) + "\n";
  // The calls below change the tree and have expected answers for refused links alone, so under
  // the other rule the transcript ends with the twelve reads.
  if (links != Links::refused) return out;

  // The link itself gives way to a new regular file. The next two lines show both sides of that:
  // the outside file keeps its text, and link-out now reads as "new".
  out += "write link-out " + outcome(zomet->write_atomic("link-out", "new")) + "\n";
  out += "  secret " + content_of(base / "outside" / "secret") + "\n";
  out += "  link-out " + outcome(zomet->read("link-out", kAnySize)) + "\n";
  out += "write out-dir/x " + outcome(zomet->write_atomic("out-dir/x", "x")) + "\n";
  out +=
      "make out-dir/new " + outcome(zomet->make_folders("out-dir/new").map([](Folder&&) {})) + "\n";
  out += "make via/new " + outcome(zomet->make_folders("via/new").map([](Folder&&) {})) + "\n";
  out += "make data/new/deeper " +
         outcome(zomet->make_folders("data/new/deeper").map([](Folder&&) {})) + "\n";
  out += "exclusive data/note.txt " + outcome(zomet->create_exclusive("data/note.txt", "x")) + "\n";
  out += "exclusive data/link-in " + outcome(zomet->create_exclusive("data/link-in", "x")) + "\n";
  out += "exclusive data/fresh " + outcome(zomet->create_exclusive("data/fresh", "fresh")) + "\n";
  out += "  data/fresh " + outcome(zomet->read("data/fresh", kAnySize)) + "\n";
  // data/fresh was made just above, so the rename must be refused and leave the fifo where it is;
  // the listing at the end still shows it.
  out +=
      "rename fifo data/fresh " + outcome(zomet->rename_unless_taken("fifo", "data/fresh")) + "\n";
  out += "rename via/note.txt y " + outcome(zomet->rename("via/note.txt", "y")) + "\n";
  out += "list out-dir " + outcome(zomet->entries("out-dir").map([](auto&&) {})) + "\n";
  out += "remove out-dir " + outcome(zomet->remove("out-dir")) + "\n";
  out += "remove data " + outcome(zomet->remove("data")) + "\n";
  out += "lock fifo " +
         outcome(zomet->lock("fifo", LockMode::shared, LockWait::try_once).map([](auto&&) {})) +
         "\n";
  out += "lock data/link-in " +
         outcome(
             zomet->lock("data/link-in", LockMode::shared, LockWait::try_once).map([](auto&&) {})) +
         "\n";
  // A failed listing becomes an empty one, which shows up as missing lines in the comparison. By
  // now link-out is listed as regular and out-dir is gone, because of the calls above.
  auto entries = zomet->entries();
  std::vector<std::string> kinds;
  for (const auto& entry : entries.value_or(std::vector<util::folder::Entry>{}))
    kinds.push_back(entry.name + " " + kind_name(entry.kind));
  std::sort(kinds.begin(), kinds.end());
  for (const auto& line : kinds) out += "  " + line + "\n";
  out += "  outside/";
  // Lists the outside folder by plain path: had a write or make followed out-dir, an x or a new
  // would appear beside secret.
  for (const auto& entry : fs::directory_iterator(base / "outside"))
    out += " " + entry.path().filename().string();
  out += "\n";
  return out;
}

// The same, run in a child process whose kernel calls refuse openat2 as a kernel without it
// does, so the component walk does the work.
std::string transcript_without_openat2(const fs::path& base, Links links) {
  // A seccomp filter cannot be taken off a process once installed, so it goes into a child and the
  // other tests keep their openat2.
  return testing_support::in_forked_child([&]() -> std::string {
           // Loads the call number and compares it with openat2. On a match the jump skips 0
           // instructions and the call fails with ENOSYS; otherwise it skips 1 and the call is
           // allowed.
           sock_filter filter[] = {
               BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
               BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
               BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
               BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
           };
           sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
           // Without no_new_privs an unprivileged process may not install a filter, so this has to
           // come first. A failure returns text that matches no expected transcript, so the test
           // fails rather than running unfiltered.
           if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
               ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
             return "no filter";
           open_how how{};
           how.flags = O_PATH;
           // Proves the filter works before it is relied on. If openat2 still answered, the
           // transcript could match without the component walk ever having run.
           if (::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how) != -1 || errno != ENOSYS)
             return "openat2 still answers";
           return transcript(base, links);
         })
      .text;
}

// The reads of what is no link, the same under every rule for links.
const std::string kReadsOfTheRest =
    "read fifo ! Not a regular file\n"
    "read sock ! Not a regular file\n"
    "read data ! Is a directory\n"
    "read missing ! No such file or directory\n"
    "read ../outside/secret ! leads out of the folder\n"
    "read data/../data/note.txt ! leads out of the folder\n"
    "read /etc/passwd ! leads out of the folder\n";

// Namespace-level strings in one source file are initialised in order, so kReadsOfTheRest must
// stay defined above this, and this above kRefusedTranscript.
const std::string kRefusedReads =
    "read data/note.txt = inside\n"
    "read data/link-in ! symbolic link, not followed\n"
    "read via/note.txt ! symbolic link, not followed\n"
    "read link-out ! symbolic link, not followed\n"
    "read out-dir/secret ! symbolic link, not followed\n" +
    kReadsOfTheRest;

const std::string kRefusedTranscript = kRefusedReads +
                                       // The link is replaced by the file, never written through.
                                       "write link-out ok\n"
                                       "  secret SECRET\n"
                                       "  link-out = new\n"
                                       "write out-dir/x ! symbolic link, not followed\n"
                                       "make out-dir/new ! symbolic link, not followed\n"
                                       "make via/new ! symbolic link, not followed\n"
                                       "make data/new/deeper ok\n"
                                       "exclusive data/note.txt ! File exists\n"
                                       "exclusive data/link-in ! File exists\n"
                                       "exclusive data/fresh ok\n"
                                       "  data/fresh = fresh\n"
                                       "rename fifo data/fresh ! File exists\n"
                                       "rename via/note.txt y ! symbolic link, not followed\n"
                                       "list out-dir ! symbolic link, not followed\n"
                                       // Removing a link removes the link alone.
                                       "remove out-dir ok\n"
                                       "remove data ! Is a directory\n"
                                       "lock fifo ! Not a regular file\n"
                                       "lock data/link-in ! symbolic link, not followed\n"
                                       "  data folder\n"
                                       "  fifo other\n"
                                       "  link-out regular\n"
                                       "  sock other\n"
                                       "  via link\n"
                                       "  outside/ secret\n";

TEST(Folder, no_link_below_the_root_is_followed_and_only_regular_files_are_read) {
  testing_support::TempHome home;
  EXPECT_EQ(transcript(home.path(), Links::refused), kRefusedTranscript);
}

TEST(Folder, the_component_walk_answers_as_openat2_does_where_the_call_is_missing) {
  testing_support::TempHome home;
  EXPECT_EQ(transcript_without_openat2(home.path(), Links::refused), kRefusedTranscript);
}

TEST(Folder, links_that_stay_inside_are_followed_where_that_rule_is_asked_for) {
  testing_support::TempHome home;
  // Each run gets a base of its own, since both plant a tree and the second would collide with the
  // links of the first. Only the reads are expected, as transcript stops there under this rule.
  EXPECT_EQ(transcript(home.path() / "with", Links::kept_inside),
            "read data/note.txt = inside\n"
            "read data/link-in = inside\n"
            "read via/note.txt = inside\n"
            "read link-out ! leads out of the folder\n"
            "read out-dir/secret ! leads out of the folder\n" +
                kReadsOfTheRest);
  // Without openat2 nothing tells a link that stays inside from one that leaves: every link is
  // refused.
  EXPECT_EQ(transcript_without_openat2(home.path() / "without", Links::kept_inside), kRefusedReads);
}

TEST(Folder, a_temporary_name_taken_in_advance_is_never_written_through) {
  testing_support::TempHome home;
  write(home.path() / "outside", "SECRET");
  auto zomet = Folder::open(home.path());
  ASSERT_TRUE(zomet);
  // The names the first two writes of this process take first (every test runs in a process of
  // its own).
  for (int n : {0, 1})
    fs::create_symlink(home.path() / "outside",
                       home.path() / (".plan.json." + std::to_string(::getpid()) + "-" +
                                      std::to_string(n) + ".tmp"));
  // Both links lead to the outside file, so opening either name in the ordinary way would
  // overwrite SECRET. The write has to pass over both taken names and still succeed.
  ASSERT_TRUE(zomet->write_atomic("plan.json", "{}"));
  EXPECT_EQ(content_of(home.path() / "plan.json"), "{}");
  EXPECT_EQ(content_of(home.path() / "outside"), "SECRET");
}

// A lock file held by another process: a try fails at once, a wait ends when it lets go, and a
// shared lock is shared.
TEST(Folder, a_lock_is_held_against_other_processes_until_it_is_let_go) {
  testing_support::TempHome home;
  auto zomet = Folder::open(home.path());
  ASSERT_TRUE(zomet);
  // The holder's output tells when the lock is taken, and its input decides when it ends: flock
  // starts sh only after it has the lock, echo reports it, and cat keeps it until stdin is closed.
  platform::SpawnOptions options;
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  // Holds an exclusive lock on the file until its input ends.
  auto holder = platform::ChildProcess::spawn(
      {"flock", "-x", (home.path() / ".log.lock").string(), "sh", "-c", "echo held; cat"}, options);
  ASSERT_TRUE(holder) << holder.error();
  char line[5] = {};
  // Blocks until the holder reports, so the try below cannot run before the lock is held. Four
  // bytes leave the newline unread, and the zeroed fifth ends the string.
  ASSERT_EQ(::read((*holder)->stdout_fd(), line, 4), 4);
  ASSERT_STREQ(line, "held");

  auto tried = zomet->lock(".log.lock", LockMode::shared, LockWait::try_once);
  ASSERT_FALSE(tried);
  EXPECT_EQ(tried.error(), util::folder::kLockHeld);
  // Optional, so that the thread can fill in the result later; it may be read only after the join,
  // which orders the thread's write before it.
  std::optional<util::Result<util::folder::FileLock>> waited;
  std::thread waiter(
      [&] { waited = zomet->lock(".log.lock", LockMode::exclusive, LockWait::wait); });
  (*holder)->close_stdin();
  // Relies on the closed input ending cat, and with it sh and flock; a lock that was never let go
  // would hang the test here.
  waiter.join();
  ASSERT_TRUE(*waited) << waited->error();
  // The exclusive lock could only be had once the holder had ended.
  EXPECT_TRUE((*holder)->reap_if_ended().value_or(false) ||
              (*holder)->wait(std::chrono::seconds(5)));
  // Lets the exclusive lock go; while it was held, the shared tries below would be refused.
  waited.reset();

  auto first = zomet->lock(".log.lock", LockMode::shared, LockWait::try_once);
  auto second = zomet->lock(".log.lock", LockMode::shared, LockWait::try_once);
  EXPECT_TRUE(first && second);
  // Both shared locks are still in scope, so this also shows that locks taken by one process
  // through separate calls exclude each other.
  EXPECT_EQ(zomet->lock(".log.lock", LockMode::exclusive, LockWait::try_once).error(),
            util::folder::kLockHeld);
  EXPECT_EQ(
      zomet->lock(".none.lock", LockMode::shared, LockWait::try_once, util::folder::IfMissing::fail)
          .error(),
      "No such file or directory");
  EXPECT_FALSE(fs::exists(home.path() / ".none.lock"));
}

TEST(Folder, paths_anywhere_follow_links_as_a_plain_path_does) {
  testing_support::TempHome home;
  write(home.path() / "real" / "a.txt", "a");
  fs::create_directory_symlink(home.path() / "real", home.path() / "linked");
  const Folder anywhere = Folder::anywhere();
  EXPECT_EQ(anywhere.read(home.path() / "linked" / "a.txt", kAnySize).value_or(""), "a");
  EXPECT_TRUE(anywhere.make_folders(home.path() / "linked" / "b" / "c"));
  EXPECT_TRUE(fs::is_directory(home.path() / "real" / "b" / "c"));
  EXPECT_TRUE(anywhere.write_atomic(home.path() / "linked" / "b" / "d.txt", "d"));
  EXPECT_EQ(content_of(home.path() / "real" / "b" / "d.txt"), "d");
}

// With a mode, the file stands under its name with that mode alone, whatever the umask and the
// mode of the file it replaces; without one it is 0600.
TEST(Folder, a_file_written_with_a_mode_has_that_mode_whatever_the_umask) {
  testing_support::TempHome home;
  auto zomet = Folder::open(home.path());
  ASSERT_TRUE(zomet);
  // This umask strips all group and other bits: 0755 asked for at creation would come out as 0700,
  // so the test tells a mode set outright from one the umask has cut.
  const mode_t before = ::umask(077);
  auto mode_of = [&](const char* name) {
    struct stat info {};
    return ::stat((home.path() / name).c_str(), &info) == 0 ? info.st_mode & 07777 : 0u;
  };
  const auto executable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
  // Checked with EXPECT because the umask belongs to the whole process: a failing ASSERT would
  // return before it is put back.
  EXPECT_TRUE(zomet->write_atomic("plain", "x"));
  EXPECT_TRUE(zomet->write_atomic("run", "x", executable));
  EXPECT_TRUE(zomet->write_atomic("run", "y", executable));  // replacing a file of that mode
  EXPECT_TRUE(zomet->write_atomic("plain-then-run", "x"));
  EXPECT_TRUE(zomet->write_atomic("plain-then-run", "y", executable));
  ::umask(before);
  EXPECT_EQ(mode_of("plain"), 0600u);
  EXPECT_EQ(mode_of("run"), 0755u);
  EXPECT_EQ(mode_of("plain-then-run"), 0755u);
  EXPECT_EQ(content_of(home.path() / "plain-then-run"), "y");
}

// Every call of the folder on `folder`'s entries, one line each: what it answered.
std::string calls_on(const Folder& zomet, const fs::path& folder) {
  // Leaves the folder ready for another run, apart from the text of note.txt: fresh is removed,
  // moved.txt is renamed back, and the lock goes when the function returns. log and .lock stay
  // behind.
  std::string out;
  out += "read " + outcome(zomet.read(folder / "note.txt", kAnySize)) + "\n";
  out += "write " + outcome(zomet.write_atomic(folder / "note.txt", "new")) + "\n";
  out += "exclusive " + outcome(zomet.create_exclusive(folder / "fresh", "fresh")) + "\n";
  (void)zomet.remove(folder / "fresh");
  out += "append " + outcome(zomet.append_line(folder / "log", "line").map([](auto) {})) + "\n";
  util::Status renamed = zomet.rename_unless_taken(folder / "note.txt", folder / "moved.txt");
  out += "rename " + outcome(renamed) + "\n";
  if (renamed) (void)zomet.rename(folder / "moved.txt", folder / "note.txt");
  auto lock = zomet.lock(folder / ".lock", LockMode::exclusive, LockWait::try_once);
  out += "lock " + outcome(lock.map([](auto&&) {})) + "\n";
  return out;
}

// A fault fails its operation on its folder's entries alone, before the call changes anything,
// and answers its own error; the folder is known by its identity, so a fault set through a link
// to it holds for every path. Once the fault is gone, every call goes through again.
TEST(InjectedFault, fails_its_operation_on_its_folder_alone_and_changes_nothing) {
  const std::string all_ok = "read = old\nwrite ok\nexclusive ok\nappend ok\nrename ok\nlock ok\n";
  struct Case {
    Operation operation;
    std::errc error;
    const char* answers;  // on the folder of the fault
  } cases[] = {
      {Operation::read, std::errc::io_error,
       "read ! Input/output error\nwrite ok\nexclusive ok\nappend ok\nrename ok\nlock ok\n"},
      {Operation::write, std::errc::no_space_on_device,
       "read = old\nwrite ! No space left on device\nexclusive ! No space left on device\n"
       "append ! No space left on device\nrename ok\nlock ok\n"},
      // The rename that puts a written file in place is a rename too.
      {Operation::rename, std::errc::permission_denied,
       "read = old\nwrite ! Permission denied\nexclusive ! Permission denied\nappend ok\n"
       "rename ! Permission denied\nlock ok\n"},
      {Operation::lock, std::errc::no_lock_available,
       "read = old\nwrite ok\nexclusive ok\nappend ok\nrename ok\nlock ! No locks available\n"},
  };
  for (const Case& c : cases) {
    testing_support::TempHome home;
    write(home.path() / "data" / "note.txt", "old");
    write(home.path() / "other" / "note.txt", "old");
    fs::create_directory_symlink(home.path() / "data", home.path() / "via");
    auto zomet = Folder::open(home.path());
    ASSERT_TRUE(zomet);
    const std::string what = "fault " + std::to_string(static_cast<int>(c.operation));
    {
      auto fault = InjectedFault::on(c.operation, home.path() / "via", c.error);
      ASSERT_TRUE(fault) << fault.error();
      const Folder anywhere = Folder::anywhere();
      // A write fault stops the new text from being written and a rename fault stops it from being
      // put in place; in both cases note.txt must still read "old".
      const bool written = c.operation != Operation::write && c.operation != Operation::rename;
      using Way = std::pair<const Folder*, fs::path>;
      for (const auto& [folder, way] :
           {Way{&*zomet, "data"}, Way{&anywhere, home.path() / "via"}}) {
        EXPECT_EQ(calls_on(*folder, way), c.answers) << what << " through " << way;
        EXPECT_EQ(content_of(home.path() / "data" / "note.txt"), written ? "new" : "old") << what;
        // A plain stream does not go through Folder, so the active fault cannot fail it. The next
        // pass, and the run after the fault ends, expect to read "old" again.
        std::ofstream(home.path() / "data" / "note.txt") << "old";
      }
      EXPECT_EQ(calls_on(*zomet, "other"), all_ok) << what;
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(home.path() / "data"))
        names.push_back(entry.path().filename().string());
      std::sort(names.begin(), names.end());
      std::vector<std::string> made;
      // Pushed in sorted order to match names. Under a lock fault .lock is not made, and under a
      // write fault log is not; under a rename fault append still makes log, so the list is .lock,
      // log, note.txt.
      if (c.operation != Operation::lock) made.push_back(".lock");
      if (c.operation != Operation::write) made.push_back("log");
      made.push_back("note.txt");
      EXPECT_EQ(names, made) << what << ": no temporary file is left behind";
    }
    // The fault lasts as long as the object in the block above, so nothing has to clear it here.
    EXPECT_EQ(calls_on(*zomet, "data"), all_ok) << what << " after the fault ended";
  }
}

TEST(InjectedFault, a_fault_with_a_name_fails_that_entry_alone) {
  testing_support::TempHome home;
  write(home.path() / "a.json", "a");
  write(home.path() / "b.json", "b");
  auto zomet = Folder::open(home.path());
  ASSERT_TRUE(zomet);
  auto fault =
      InjectedFault::on(Operation::read, home.path(), std::errc::permission_denied, "a.json");
  ASSERT_TRUE(fault) << fault.error();
  EXPECT_EQ(outcome(zomet->read("a.json", kAnySize)), "! Permission denied");
  EXPECT_EQ(outcome(zomet->read("b.json", kAnySize)), "= b");
  // A folder that does not exist has no identity to tie a fault to, so setting one fails at once.
  EXPECT_EQ(
      InjectedFault::on(Operation::read, home.path() / "missing", std::errc::io_error).error(),
      "No such file or directory");
}

}  // namespace
