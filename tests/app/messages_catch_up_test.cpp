// A Messages backlog larger than one read takes, through the running test shell: what arrived
// while the application was closed, and one large transaction of the Messages application while
// it runs, are stored whole within seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "fixtures/chat_db.h"
#include "support/temp_home.h"
#include "support/test_shell_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TestShellProcess;

class MessagesCatchUp : public testing::Test {
 protected:
  MessagesCatchUp() {
    fs::create_directories(user());
    setenv("HOME", user().c_str(), 1);
    fixtures::write_sample_chat_db(chat_db(), util::time::now() - 4h);
  }
  fs::path user() const { return home.path() / "user"; }
  fs::path chat_db() const { return fixtures::chat_db_under(user()); }
  std::unique_ptr<TestShellProcess> start() {
    return TestShellProcess::start(home.path().string(), user().string());
  }

  // `n` messages from Ann into chat 1, in one transaction of an outside writer, all newer than
  // what is stored.
  void receive(int n) {
    auto db = util::sqlite::Database::open(chat_db().string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db) << db.error();
    const int64_t newest = fixtures::apple_nanos(util::time::now());
    const std::string count = std::to_string(n);
    ASSERT_TRUE(db->exec(
        "BEGIN; "
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
        count +
        ") "
        "INSERT INTO message (guid, text, handle_id, date) SELECT 'backlog-' || i, 'backlog ' || "
        "i, "
        "1, " +
        std::to_string(newest) + " - (" + count +
        " - i) * 1000000000 FROM k; "
        "INSERT INTO chat_message_join (chat_id, message_id, message_date) SELECT 1, ROWID, date "
        "FROM message WHERE guid LIKE 'backlog-%'; COMMIT;"));
  }

  // Waits until `query` on the store answers `expected`; false when it did not within `bound`.
  bool store_reaches(const std::string& query, const std::string& expected,
                     std::chrono::seconds bound) {
    auto db = testing_support::open_store();
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (true) {
      const std::string now = testing_support::scalar(db, query);
      if (now == expected) return true;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << query << ": " << now << ", not " << expected;
        return false;
      }
      std::this_thread::sleep_for(100ms);
    }
  }
  static constexpr const char* kChat1Messages =
      "SELECT COUNT(*) FROM messages WHERE platform = 'imessage' AND conversation_id = '1'";

  testing_support::TempHome home;
};

TEST_F(MessagesCatchUp, a_backlog_that_arrived_while_closed_is_read_at_start) {
  {
    auto shell = start();
    ASSERT_TRUE(shell);
    EXPECT_EQ(shell->invoke("connect_imessage")["value"],
              "Synced 2 chats (3 messages) from iMessage");
    EXPECT_EQ(shell->stop(), 0);
  }
  receive(1000);
  auto shell = start();
  ASSERT_TRUE(shell);
  EXPECT_TRUE(store_reaches(kChat1Messages, "1002", 30s));
  // Caught up, the chat shows its newest message at its newest time.
  EXPECT_TRUE(store_reaches(
      "SELECT last_message_text || ' ' || (last_activity_at = last_message_at) FROM conversations "
      "WHERE platform = 'imessage' AND conversation_id = '1'",
      "backlog 1000 1", 5s));
}

TEST_F(MessagesCatchUp, one_large_transaction_while_running_is_read_on_until_caught_up) {
  auto shell = start();
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->invoke("connect_imessage")["value"],
            "Synced 2 chats (3 messages) from iMessage");
  receive(1000);
  EXPECT_TRUE(store_reaches(kChat1Messages, "1002", 15s));
}

}  // namespace
