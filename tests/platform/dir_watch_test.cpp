#include "platform/dir_watch.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_home.h"
#include "util/files.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
    auto seen = watch_->wait_for_change(150ms);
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

TEST_F(DirWatch, deletions_hidden_names_and_subfolders_do_not) {
  fs::remove(folder_ / "existing.json");
  EXPECT_FALSE(changed()) << "a deletion";
  std::ofstream(folder_ / ".hidden.tmp") << "x";
  EXPECT_FALSE(changed()) << "a hidden temporary name";
  std::ofstream(folder_ / "sub" / "deep.json") << "x";
  EXPECT_FALSE(changed()) << "a file in a subfolder";
}

TEST_F(DirWatch, a_removed_folder_ends_the_watch) {
  fs::remove_all(folder_);
  auto seen = watch_->wait_for_change(1s);
  EXPECT_FALSE(seen);
}

TEST(DirWatchOpen, a_missing_folder_is_an_error) {
  testing_support::TempHome home;
  auto opened = DirectoryWatch::open(home.path() / "missing");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "No such file or directory");
}

}  // namespace
}  // namespace platform
