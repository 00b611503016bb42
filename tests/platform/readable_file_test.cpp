/*
 * Makes real file system entries in a temporary folder and compares what check_readable says of
 * each, written as text by outcome_of so that a mismatch reads plainly.
 */
#include "platform/readable_file.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using Outcome = platform::ReadCheck::Outcome;

// A failed check carries the system's message along, so a case pins the reason as well as the
// kind.
std::string outcome_of(const fs::path& path) {
  const platform::ReadCheck check = platform::check_readable(path);
  switch (check.outcome) {
    case Outcome::readable:
      return "readable";
    case Outcome::missing:
      return "missing";
    case Outcome::not_regular:
      return "not regular";
    case Outcome::failed:
      return "failed: " + check.error.message();
  }
  return "?";
}

// Each kind of entry a database's name may hold, and what the check makes of it; a FIFO without
// a writer answers at once.
TEST(ReadableFile, only_a_regular_file_that_opens_and_reads_is_readable) {
  testing_support::TempHome home;
  const fs::path at = home.path();
  std::ofstream(at / "db") << "SQLite format 3";
  std::ofstream(at / "empty").close();
  fs::create_directories(at / "folder");
  // An ordinary blocking open for reading would wait here until a writer came.
  ASSERT_EQ(::mkfifo((at / "fifo").c_str(), 0600), 0);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, (at / "socket").c_str(), sizeof(address.sun_path) - 1);
  // Binding alone creates the entry, so no listen is needed. The path has to fit sun_path, or the
  // copy above cuts it short.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  fs::create_symlink(at / "db", at / "link");
  fs::create_symlink(at / "gone", at / "dangling");
  // Links are judged by their target, so a dangling one is missing. A folder counts as failed,
  // with the system's reason, and not as "not regular".
  struct Case {
    const char* name;
    const char* outcome;
  } cases[] = {
      {"db", "readable"},      {"empty", "readable"},
      {"link", "readable"},    {"folder", "failed: Is a directory"},
      {"fifo", "not regular"}, {"socket", "not regular"},
      {"missing", "missing"},  {"dangling", "missing"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome_of(at / c.name), c.outcome) << c.name;
  EXPECT_EQ(outcome_of("/dev/null"), "not regular");
  ::close(listener);
}

}  // namespace
