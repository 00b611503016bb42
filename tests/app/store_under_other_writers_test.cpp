// The application's store while other programs write to it or put another file in its place.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/app_fixture.h"
#include "support/outside_writer.h"
#include "support/temp_home.h"
#include "support/test_shell_process.h"

namespace {

namespace fs = std::filesystem;
using testing_support::exec;
using testing_support::open_store;
using testing_support::scalar;

using StoreUnderOtherWriters = testing_support::AppFixture;

// `count` Slack conversations "c0".. with one message each.
void add_conversations(int from, int count) {
  auto db = open_store();
  exec(db, "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(from) +
               " UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(from + count - 1) +
               ") "
               "INSERT INTO conversations (platform, conversation_id, name, last_activity_at, "
               "participants_json) "
               "SELECT 'slack', 'c' || i, 'room ' || i, '2024-05-01T10:00:00Z', '[]' FROM n;"
               "INSERT INTO messages (platform, conversation_id, message_id, sender_id, text, "
               "timestamp) "
               "SELECT platform, conversation_id, 'm1', 'U1', 'hello ' || name, last_activity_at "
               "FROM conversations "
               "WHERE rowid > (SELECT ifnull(max(rowid), 0) FROM messages)");
}

// Its log checkpointed into the file and emptied, as before a copy of it is taken.
void checkpoint() {
  auto db = open_store();
  EXPECT_EQ(scalar(db, "PRAGMA wal_checkpoint(TRUNCATE)"), "0");
}

TEST_F(StoreUnderOtherWriters, load_conversations_answers_while_another_connection_is_writing) {
  add_conversations(0, 20);
  // Held past every bound here: a read that waited on its lock would take the 15-s busy
  // time-out, or wait until the writer lets go.
  testing_support::OutsideWriter writer(std::chrono::seconds(60));
  const auto started = std::chrono::steady_clock::now();
  auto answer = call("load_conversations");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ASSERT_TRUE(answer && answer->ok) << (answer ? answer->json : "unknown");
  EXPECT_NE(answer->json.find("room 19"), std::string::npos);
}

TEST_F(StoreUnderOtherWriters, a_copy_put_in_place_of_the_store_takes_the_later_writes_intact) {
  add_conversations(0, 200);
  ASSERT_TRUE(call("set_setting", {{"key", "before.copy"}, {"value", "1"}})->ok);
  checkpoint();
  const fs::path backup = home.path() / "backup.db";
  fs::copy_file(home.db_path(), backup);
  // The store goes on after the copy was taken, so the file put back differs from the one the
  // application has open.
  add_conversations(200, 300);
  ASSERT_TRUE(call("set_setting", {{"key", "after.copy"}, {"value", "1"}})->ok);
  checkpoint();
  fs::rename(backup, home.db_path());

  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(call("set_conversation_status", {{"platform", "slack"},
                                                 {"conversationId", "c" + std::to_string(i)},
                                                 {"status", "done"}})
                    ->ok);
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(
        call("set_setting", {{"key", "restored." + std::to_string(i)}, {"value", "v"}})->ok);

  auto loaded = call("load_conversations");
  ASSERT_TRUE(loaded && loaded->ok) << (loaded ? loaded->json : "unknown");
  auto db = util::sqlite::Database::open(home.db_path().string(), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(db);
  EXPECT_EQ(scalar(*db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM conversation_status WHERE status = 'done'"), "100");
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM settings WHERE key LIKE 'restored.%'"), "50");
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM settings WHERE key = 'after.copy'"), "0");
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM conversations"), "200");
}

// A user's backup put back while the running shell's log still holds commits made after the copy:
// the shell reads and writes the backup as it stands, and the old file's commits never come back.
TEST(StoreReplacedUnderTheShell, a_restored_backup_shows_exactly_its_own_rows) {
  testing_support::TempHome home;
  fs::create_directories(home.path() / "user");
  auto shell = testing_support::TestShellProcess::start(home.path().string(),
                                                        (home.path() / "user").string());
  ASSERT_TRUE(shell);
  add_conversations(0, 200);
  ASSERT_EQ(shell->invoke("set_setting", {{"key", "before.copy"}, {"value", "1"}})["ok"], true);
  checkpoint();
  const fs::path backup = home.path() / "backup.db";
  fs::copy_file(home.db_path(), backup);

  // Later commits stay in the log: the shell's connection is open, so none is the last to close.
  add_conversations(200, 300);
  ASSERT_EQ(shell->invoke("set_setting", {{"key", "after.copy"}, {"value", "1"}})["ok"], true);
  fs::rename(backup, home.db_path());

  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(shell->invoke("set_setting",
                            {{"key", "restored." + std::to_string(i)}, {"value", "v"}})["ok"],
              true);
  ASSERT_EQ(shell->invoke("load_conversations")["ok"], true);
  auto db = util::sqlite::Database::open(home.db_path().string(), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(db);
  EXPECT_EQ(scalar(*db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM conversations"), "200");
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM settings WHERE key = 'after.copy'"), "0");
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM settings WHERE key = 'before.copy'"), "1");
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM settings WHERE key LIKE 'restored.%'"), "20");
}

}  // namespace
