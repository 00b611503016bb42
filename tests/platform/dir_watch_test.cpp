#include "platform/dir_watch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "platform/io.h"
#include "support/temp_home.h"
#include "util/files.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long a wait for a change that is coming may take, on a busy machine; it ends as it comes.
constexpr auto kComing = 10s;

// Waits on the watch's descriptor, as a loop over several does, until a change that counts is
// taken (true) or `timeout` passes (false). Error: the watch's.
util::Result<bool> wait_for_change(DirectoryWatch& watch, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    Readiness waits[1] = {{watch.descriptor(), true}};
    auto ready = wait_for(waits, left);
    if (!ready) return util::fail(ready.error());
    if (*ready == 0) return false;
    auto taken = watch.take_changes();
    if (!taken || *taken) return taken;
  }
}

// Whether what a case did counts as a change, without waiting: inotify queues an event within the
// system call that causes it, so by now everything the case did is queued, and taking the
// changes sees all of it. A change made afterwards must then be reported, which shows that the
// watch was live all along (a watch that saw nothing would report no change either).
bool counted_so_far(DirectoryWatch& watch, const fs::path& folder) {
  auto taken = watch.take_changes();
  EXPECT_TRUE(taken) << taken.error();
  const bool counted = taken && *taken;
  std::ofstream(folder / "later.json") << "{}";
  auto later = wait_for_change(watch, kComing);
  EXPECT_TRUE(later && *later) << "the change made afterwards was not reported";
  return counted;
}

class DirWatch : public testing::Test {
 protected:
  DirWatch() : folder_(home_.path() / "watched"), elsewhere_(home_.path() / "elsewhere") {
    fs::create_directories(folder_ / "sub");
    fs::create_directories(elsewhere_);
    std::ofstream(folder_ / "existing.json") << "{}";
    std::ofstream(elsewhere_ / "outside.json") << "{}";
    auto opened = DirectoryWatch::open(folder_);
    if (!opened) throw std::runtime_error(opened.error());
    watch_ = std::move(*opened);
  }
  bool changed() {
    auto seen = wait_for_change(*watch_, kComing);
    EXPECT_TRUE(seen) << seen.error();
    return seen && *seen;
  }

  testing_support::TempHome home_;
  fs::path folder_;
  fs::path elsewhere_;
  std::unique_ptr<DirectoryWatch> watch_;
};

TEST_F(DirWatch, creations_writes_and_moves_in_wake_it) {
  ASSERT_TRUE(util::files::write_atomic(folder_ / "cmd-p.json", "{}"));
  EXPECT_TRUE(changed()) << "a file renamed into place";
  std::ofstream(folder_ / "existing.json", std::ios::app) << " ";
  EXPECT_TRUE(changed()) << "a write to an existing file";
  fs::rename(elsewhere_ / "outside.json", folder_ / "moved.json");
  EXPECT_TRUE(changed()) << "a file moved in";
}

TEST(DirWatchChanges, what_counts_as_a_change_of_the_folder) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& folder)> act;
    bool counts;
  } cases[] = {
      {"a name starting with \".\"", [](const fs::path& f) { std::ofstream(f / ".hidden") << "x"; },
       true},
      {"a temporary name of write_atomic, alone",
       [](const fs::path& f) { std::ofstream(f / ".cmd-p.json.4242-0.tmp") << "x"; }, false},
      {"a mode change alone",
       [](const fs::path& f) {
         fs::permissions(f / "existing.json", fs::perms::owner_read, fs::perm_options::replace);
       },
       true},
      {"a change of times alone",
       [](const fs::path& f) {
         fs::last_write_time(f / "existing.json",
                             fs::file_time_type::clock::now() - std::chrono::hours(1));
       },
       true},
      {"a deletion", [](const fs::path& f) { fs::remove(f / "existing.json"); }, false},
      {"a file in a subfolder",
       [](const fs::path& f) { std::ofstream(f / "sub" / "deep.json") << "x"; }, false},
      {"reading a file",
       [](const fs::path& f) {
         (void)util::files::read_text(f / "existing.json", util::files::FileKind::document);
       },
       false},
  };
  testing_support::TempHome home;
  int n = 0;
  for (const Case& c : cases) {
    // A folder and a watch of its own for each case, so no case sees another's events.
    const fs::path folder = home.path() / std::to_string(n++);
    fs::create_directories(folder / "sub");
    std::ofstream(folder / "existing.json") << "{}";
    auto watch = DirectoryWatch::open(folder);
    ASSERT_TRUE(watch) << watch.error();
    c.act(folder);
    if (c.counts) {
      auto seen = wait_for_change(**watch, kComing);
      ASSERT_TRUE(seen) << c.what << ": " << seen.error();
      EXPECT_TRUE(*seen) << c.what;
    } else {
      EXPECT_FALSE(counted_so_far(**watch, folder)) << c.what;
    }
  }
}

TEST_F(DirWatch, a_removed_folder_ends_the_watch) {
  fs::remove_all(folder_);
  auto seen = wait_for_change(*watch_, kComing);
  EXPECT_FALSE(seen);
}

TEST(DirWatchOpen, a_watcher_made_first_watches_a_folder_given_later) {
  testing_support::TempHome home;
  auto watch = DirectoryWatch::create();
  ASSERT_TRUE(watch) << watch.error();
  std::ofstream(home.path() / "file") << "x";
  auto not_a_folder = (*watch)->watch(home.path() / "file");
  ASSERT_FALSE(not_a_folder);
  EXPECT_EQ(not_a_folder.error(), "Not a directory");
  ASSERT_TRUE((*watch)->watch(home.path()));
  std::ofstream(home.path() / "new.json") << "{}";
  auto seen = wait_for_change(**watch, kComing);
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_TRUE(*seen);
}

TEST(DirWatchOpen, a_missing_folder_is_an_error) {
  testing_support::TempHome home;
  auto opened = DirectoryWatch::open(home.path() / "missing");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "No such file or directory");
}

// A folder that is not there yet, waited for; the test then makes what the case makes, and the
// watch's descriptor wakes with a change once the folder is there and watched.
TEST(DirWatchFolder, a_folder_waited_for_is_watched_once_it_is_made) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& folder)> make;
  } cases[] = {
      {"made with its parents at once", [](const fs::path& f) { fs::create_directories(f); }},
      {"its parents made one at a time first",
       [](const fs::path& f) {
         fs::create_directory(f.parent_path().parent_path());
         fs::create_directory(f.parent_path());
         fs::create_directory(f);
       }},
      {"moved into place whole",
       [](const fs::path& f) {
         const fs::path aside = f.parent_path().parent_path().parent_path() / "aside";
         fs::create_directories(aside / "b" / "c");
         fs::rename(aside, f.parent_path().parent_path());
       }},
      {"after a file of its name and other folders beside it",
       [](const fs::path& f) {
         fs::create_directories(f.parent_path() / "other");
         std::ofstream(f) << "not a folder";
         fs::remove(f);
         fs::create_directory(f);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    testing_support::TempHome home;
    const fs::path folder = home.path() / std::to_string(n++) / "a" / "b" / "c";
    fs::create_directories(folder.parent_path().parent_path().parent_path());
    auto watch = DirectoryWatch::create();
    ASSERT_TRUE(watch) << watch.error();
    auto there = (*watch)->watch_once_there(folder);
    ASSERT_TRUE(there) << c.what << ": " << there.error();
    EXPECT_FALSE(*there) << c.what;
    c.make(folder);
    auto arrived = wait_for_change(**watch, kComing);
    ASSERT_TRUE(arrived) << c.what << ": " << arrived.error();
    EXPECT_TRUE(*arrived) << c.what << ": the folder's arrival was not reported";
    // The folder it waited for is watched from then on.
    std::ofstream(folder / "new.json") << "{}";
    auto seen = wait_for_change(**watch, kComing);
    EXPECT_TRUE(seen && *seen) << c.what;
  }
}

TEST(DirWatchFolder, a_folder_already_there_is_watched_at_once) {
  testing_support::TempHome home;
  auto watch = DirectoryWatch::create();
  ASSERT_TRUE(watch) << watch.error();
  auto there = (*watch)->watch_once_there(home.path());
  ASSERT_TRUE(there) << there.error();
  EXPECT_TRUE(*there);
  std::ofstream(home.path() / "new.json") << "{}";
  auto seen = wait_for_change(**watch, kComing);
  EXPECT_TRUE(seen && *seen);
}

TEST_F(DirWatch, a_folder_removed_and_made_again_is_watched_again_in_the_same_watcher) {
  fs::remove_all(folder_);
  auto gone = wait_for_change(*watch_, kComing);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "the watched folder is gone");
  auto there = watch_->watch_once_there(folder_);
  ASSERT_TRUE(there) << there.error();
  EXPECT_FALSE(*there);
  fs::create_directories(folder_);
  EXPECT_TRUE(changed()) << "the folder made again";
  std::ofstream(folder_ / "again.json") << "{}";
  EXPECT_TRUE(changed());
}

}  // namespace
}  // namespace platform
