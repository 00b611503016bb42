/*
 * Checks that an error is a text and a code together: it can be used like a plain string, while
 * callers branch on the code. The first tests build errors by hand and follow the code through
 * functions that pass the error on, label it or retell it. The later ones provoke real failures,
 * from a folder with files, links and a held lock, and from two SQLite connections to one store,
 * and compare both text and code.
 */
#include "util/result.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "support/temp_home.h"
#include "util/folder.h"
#include "util/json.h"
#include "util/sqlite.h"

namespace {

namespace fs = std::filesystem;
using util::ErrorCode;
using util::Result;
using util::folder::Folder;
using util::folder::LockMode;
using util::folder::LockWait;

// Hands on an error from a Result of one value type to a Result of another. Passing the whole
// error to fail, and not just its text, is what keeps the code.
Result<std::string> passed_on(const Result<int>& inner) {
  if (!inner) return util::fail(inner.error());
  return std::string();
}

// Each check puts the error where a std::string would go: comparison, joining from either side,
// formatting, JSON, a stream and a copy. Code that treats errors as strings relies on these
// conversions.
TEST(Error, reads_as_its_text_wherever_a_text_went) {
  const Result<int> failed = util::fail(ErrorCode::lock_held, "locked by another process");
  const util::Error& error = failed.error();
  EXPECT_EQ(error, "locked by another process");
  EXPECT_EQ("Lock error: " + error + ".", "Lock error: locked by another process.");
  EXPECT_EQ(fmt::format("[{}]", error), "[locked by another process]");
  EXPECT_EQ(util::dump_compact(util::Json{{"error", error}}),
            R"({"error":"locked by another process"})");
  std::ostringstream streamed;
  streamed << error;
  EXPECT_EQ(streamed.str(), "locked by another process");
  const std::string copied = error;
  EXPECT_EQ(copied, error);
  // What was made from a text alone has no code.
  EXPECT_EQ(Result<int>(util::fail("plain")).error().code(), ErrorCode::none);
  EXPECT_EQ(Result<int>(tl::make_unexpected("plain")).error().code(), ErrorCode::none);
  EXPECT_EQ(Result<int>(tl::unexpected<std::string>("plain")).error().code(), ErrorCode::none);
}

TEST(Error, the_code_travels_with_the_error_but_not_with_a_text_made_from_it) {
  const Result<int> timed_out = util::fail(ErrorCode::timed_out, "timed out");
  EXPECT_EQ(passed_on(timed_out).error().code(), ErrorCode::timed_out);

  // with_label puts its label before the text as given, so the space after "gog" has to be part of
  // the label. The code stays as it was.
  const auto labelled = util::with_label("gog ", timed_out);
  EXPECT_EQ(labelled.error(), "gog timed out");
  EXPECT_EQ(labelled.error().code(), ErrorCode::timed_out);

  // Joining a text and an error gives a plain text, so the code is lost at the plus sign and the
  // new error has none.
  const Result<int> retold = util::fail("Failed: " + timed_out.error());
  EXPECT_EQ(retold.error(), "Failed: timed out");
  EXPECT_EQ(retold.error().code(), ErrorCode::none);
  // To reword an error and keep its kind, the code has to be handed over separately.
  const Result<int> kept = util::fail(timed_out.error().code(), "Failed: " + timed_out.error());
  EXPECT_EQ(kept.error().code(), ErrorCode::timed_out);
}

// Each refusal of the folder module, made on real files, with the text it always had and the
// code its callers branch on.
TEST(ErrorCodes, each_refusal_of_the_folder_carries_its_code) {
  testing_support::TempHome home;
  // The folder opened is one level below the temporary one, so that "../root/file" names a file
  // that does exist. Its refusal is then due to the way the path goes, not to a missing file.
  const fs::path root = home.path() / "root";
  fs::create_directories(root);
  auto folder = Folder::open(root);
  ASSERT_TRUE(folder) << folder.error();
  ASSERT_TRUE(folder->write_atomic("file", "x"));
  ASSERT_TRUE(folder->write_atomic("other", "y"));
  fs::create_symlink(root / "file", root / "link");
  // An ordinary open of a FIFO for reading waits until a writer comes, and none does here, so a
  // read that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  fs::create_directory(root / "sub");
  // This lock has to stay held until the loop below is done, since the first case depends on it.
  // The second request is refused although it comes from the same process and the same Folder.
  auto held = folder->lock("held.lock", LockMode::exclusive, LockWait::try_once);
  ASSERT_TRUE(held) << held.error();

  struct Case {
    const char* name;
    // A function rather than a finished error, so that each refusal is made inside the loop. It
    // returns the error by value because the Result it comes from is gone when the call ends.
    std::function<util::Error()> refusal;
    std::string text;
    ErrorCode code;
  } cases[] = {
      {"a lock another open file holds",
       [&] { return folder->lock("held.lock", LockMode::shared, LockWait::try_once).error(); },
       std::string(util::folder::kLockHeld), ErrorCode::lock_held},
      {"a rename onto a taken name",
       [&] { return folder->rename_unless_taken("other", "file").error(); },
       std::string(util::folder::kNameTaken), ErrorCode::name_taken},
      {"a new file under a taken name",
       [&] { return folder->create_exclusive("file", "z").error(); },
       std::string(util::folder::kNameTaken), ErrorCode::name_taken},
      {"a missing file", [&] { return folder->read("missing", 1024).error(); },
       "No such file or directory", ErrorCode::no_such_file},
      {"a missing folder on the way", [&] { return folder->read("gone/file", 1024).error(); },
       "No such file or directory", ErrorCode::no_such_file},
      {"a path up and out", [&] { return folder->read("../root/file", 1024).error(); },
       std::string(util::folder::kLeavesFolder), ErrorCode::leaves_folder},
      {"a link", [&] { return folder->read("link", 1024).error(); },
       std::string(util::folder::kLinkRefused), ErrorCode::link_refused},
      {"a FIFO", [&] { return folder->read("fifo", 1024).error(); },
       std::string(util::folder::kNotRegularFile), ErrorCode::not_regular_file},
      {"a folder", [&] { return folder->read("sub", 1024).error(); }, "Is a directory",
       ErrorCode::none},
      {"a file past the bound it is read with", [&] { return folder->read("file", 0).error(); },
       std::string(util::folder::kTooLarge), ErrorCode::past_bound},
  };
  for (const Case& c : cases) {
    const util::Error error = c.refusal();
    EXPECT_EQ(error, c.text) << c.name;
    EXPECT_EQ(error.code(), c.code) << c.name;
    // is_missing has to be true for both missing cases, the file and the folder on the way to it,
    // and false for every other refusal in the table.
    EXPECT_EQ(util::folder::is_missing(error), c.code == ErrorCode::no_such_file) << c.name;
  }
  // The name taken is left as it was.
  EXPECT_EQ(folder->read("file", 1024).value_or(""), "x");
}

// A second connection that finds the store's write lock held fails at once with SQLite's text
// and the busy code; its other failures have none.
TEST(ErrorCodes, a_store_another_connection_holds_is_busy) {
  testing_support::TempHome home;
  const std::string path = (home.path() / "store.db").string();
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  auto holder = util::sqlite::Database::open(path, flags);
  ASSERT_TRUE(holder) << holder.error();
  // The table is made before the lock is taken, so the statements prepared on the second
  // connection have something to refer to.
  ASSERT_TRUE(holder->exec("PRAGMA journal_mode=WAL; CREATE TABLE t (v)"));
  auto other = util::sqlite::Database::open(path, flags);
  ASSERT_TRUE(other) << other.error();
  // With no waiting time a held lock is reported at once; otherwise the calls below could wait for
  // a lock that this same thread holds.
  ASSERT_TRUE(other->set_busy_timeout(0));

  // IMMEDIATE takes the write lock now, where a plain BEGIN would leave it until the first write.
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));
  auto begun = util::sqlite::WriteTransaction::begin(*other);
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error(), "database is locked");
  EXPECT_EQ(begun.error().code(), ErrorCode::store_busy);
  // Preparing only compiles the statement and needs no write lock, so it succeeds; the lock is met
  // at the first step.
  auto insert = other->prepare("INSERT INTO t VALUES (1)");
  ASSERT_TRUE(insert) << insert.error();
  auto stepped = insert->step();
  ASSERT_FALSE(stepped);
  EXPECT_EQ(stepped.error().code(), ErrorCode::store_busy);

  // This fails for a reason of its own while the lock is still held, which shows that the busy
  // code is not given to every error of that time.
  auto wrong = other->prepare("SELECT missing_column FROM t");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "no such column: missing_column");
  EXPECT_EQ(wrong.error().code(), ErrorCode::none);

  // Once the holder has committed, the same begin succeeds on the same connection, so its earlier
  // failure left nothing open behind it.
  ASSERT_TRUE(holder->exec("COMMIT"));
  EXPECT_TRUE(util::sqlite::WriteTransaction::begin(*other));
}

}  // namespace
