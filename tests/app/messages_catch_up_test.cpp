// A Messages backlog larger than one read takes: what arrived while the application was closed,
// and one large transaction of the Messages application while it runs, are stored whole within
// seconds, however many chats it spreads over; a chat that begins after the first import arrives
// whole too.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "fixtures/chat_db.h"
#include "fixtures/store_openings.h"
#include "sources/imessage_sync.h"
#include "store/settings.h"
#include "support/app_fixture.h"
#include "support/temp_home.h"
#include "support/test_shell_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TestShellProcess;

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

constexpr const char* kNewMessages =
    "SELECT COUNT(*) FROM messages WHERE platform = 'imessage' AND text LIKE 'new %'";

// The application in this process, with a short quiet period so that a backlog that takes dozens
// of reads is read within seconds. Its Messages history is written and read once before it
// starts, as if by an earlier run, and the Messages application's connection stays open.
class MessagesBacklog : public testing_support::AppFixture {
 protected:
  MessagesBacklog() : chat_db(fixtures::chat_db_under(home.path() / "user")) {
    options.watcher.quiet = 100ms;
  }
  void SetUp() override {}  // started by the test, once what it needs is written
  void start() { AppFixture::SetUp(); }

  // `chats` chats with one message each from their own handle, an hour old.
  void write_chats(int chats) {
    chat_db.begin();
    for (int i = 1; i <= chats; ++i) {
      const std::string phone = "+1555000" + std::to_string(1000 + i);
      const int64_t handle = chat_db.handle(phone);
      chat_db.chat(phone, std::nullopt, {handle});
      chat_db.message(i,
                      {.text = "old " + std::to_string(i), .date = at(-1h), .handle_id = handle});
    }
    chat_db.commit();
  }
  // The chats, then the first sync, as connecting does, which reads 50 of them.
  void first_import(int chats) {
    write_chats(chats);
    auto db = testing_support::open_store();
    ASSERT_TRUE(local_state::set_setting(db, "imessage_enabled", "true"));
    ASSERT_TRUE(imessage::sync_imessage(fixtures::process_openings(), {}, {}, {}));
  }
  // `n` messages into chat `chat` (whose handle has the chat's own row id), a tenth of a second
  // apart, the newest a second old.
  void receive(int64_t chat, int n) {
    for (int i = 0; i < n; ++i)
      chat_db.message(chat, {.text = "new " + std::to_string(chat) + "-" + std::to_string(i),
                             .date = at(-1s - (n - 1 - i) * 100ms),
                             .handle_id = chat});
  }
  int64_t at(std::chrono::milliseconds from_now) const {
    return fixtures::apple_nanos(now + from_now);
  }

  const util::time::TimePoint now = util::time::now();
  fixtures::ChatDb chat_db;
};

struct Backlog {
  const char* what;
  int chats;
  int in_first_chat;
  int in_each_other;
};
void PrintTo(const Backlog& backlog, std::ostream* out) {
  *out << backlog.what;
}

class MessagesBacklogWhileClosed : public MessagesBacklog,
                                   public testing::WithParamInterface<Backlog> {};

// More chats with new messages than one read takes (50): those left out are read by the next read,
// and a chat with more than one read's messages (200) is read on until it is caught up.
TEST_P(MessagesBacklogWhileClosed, is_read_whole_at_start) {
  const Backlog& backlog = GetParam();
  first_import(backlog.chats);
  chat_db.begin();
  receive(1, backlog.in_first_chat);
  for (int chat = 2; chat <= backlog.chats; ++chat) receive(chat, backlog.in_each_other);
  chat_db.commit();
  start();
  const int arrived = backlog.in_first_chat + (backlog.chats - 1) * backlog.in_each_other;
  EXPECT_TRUE(store_reaches(kNewMessages, std::to_string(arrived), 50s));
  // Every chat is there, the one the first import left for a later read included.
  auto db = testing_support::open_store();
  EXPECT_EQ(
      testing_support::scalar(
          db, "SELECT COUNT(DISTINCT conversation_id) FROM messages WHERE platform = 'imessage'"),
      std::to_string(backlog.chats));
}

INSTANTIATE_TEST_SUITE_P(
    Backlogs, MessagesBacklogWhileClosed,
    testing::Values(Backlog{"fifty_one_chats_of_five", 51, 5, 5},
                    Backlog{"ten_thousand_in_one_chat_and_forty_in_each_of_fifty", 51, 10'000, 40}),
    [](const testing::TestParamInfo<Backlog>& info) { return std::string(info.param.what); });

constexpr const char* kStoredChats =
    "SELECT COUNT(DISTINCT conversation_id) FROM messages WHERE platform = 'imessage'";

class MessagesBacklogOfACommand : public MessagesBacklog,
                                  public testing::WithParamInterface<const char*> {};

// Messages connected, or synced, in the running application with more chats than one read
// takes: the command reads 50, and the watcher reads the rest, though no commit moved the
// database since it started.
TEST_P(MessagesBacklogOfACommand, is_read_on_by_the_watcher) {
  write_chats(51);
  start();
  const std::string command = GetParam();
  if (command == "sync_imessage") {
    EXPECT_TRUE(value("set_setting", {{"key", "imessage_enabled"}, {"value", "true"}}).is_null());
  }
  EXPECT_EQ(value(command), "Synced 50 chats (50 messages) from iMessage");
  EXPECT_TRUE(store_reaches(kStoredChats, "51", 20s));
}

INSTANTIATE_TEST_SUITE_P(Commands, MessagesBacklogOfACommand,
                         testing::Values("connect_imessage", "sync_imessage"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

class MessagesNewChat : public MessagesBacklog, public testing::WithParamInterface<bool> {
 protected:
  // A chat of 40 messages from a new handle, in one transaction.
  void begin_chat() {
    chat_db.begin();
    const int64_t handle = chat_db.handle("+15550009999");
    ASSERT_EQ(chat_db.chat("+15550009999", std::nullopt, {handle}), kNewChat);
    receive(kNewChat, 40);
    chat_db.commit();
  }
  static constexpr int64_t kNewChat = 2;
};

// A chat that begins after the first import is no old history: all of it is stored, whether it
// began while the application ran or while it was closed.
TEST_P(MessagesNewChat, arrives_whole) {
  const bool while_running = GetParam();
  first_import(1);
  if (!while_running) begin_chat();
  start();
  if (while_running) {
    // The read at start ends with its document; the chat begins after it.
    ASSERT_FALSE(shell.events_after(0, 20s).empty());
    begin_chat();
  }
  EXPECT_TRUE(store_reaches(
      "SELECT COUNT(*) FROM messages WHERE platform = 'imessage' AND conversation_id = '" +
          std::to_string(kNewChat) + "'",
      "40", 20s));
}

INSTANTIATE_TEST_SUITE_P(Begun, MessagesNewChat, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "while_running" : "while_closed");
                         });

}  // namespace
