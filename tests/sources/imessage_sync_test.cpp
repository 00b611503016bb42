/*
 * Runs the iMessage commands and the refresh against chat databases written by the fixtures, then
 * looks into the app's store through a connection of its own. Data goes from chat.db, with names
 * from the address book where there is one, into the conversations, messages and people of the
 * store. What is already stored decides how much the next read takes: a chat that is caught up
 * gives its newest ten messages again, a backlog comes in portions, and an excluded chat gives
 * nothing. The tests therefore depend on the order of their writes and syncs. The last ones ask
 * whether the databases can be read at all.
 */
#include "sources/imessage_sync.h"
#include "fixtures/store_openings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "fixtures/address_book.h"
#include "fixtures/chat_db.h"
#include "sources/imessage.h"
#include "store/settings.h"
#include "support/app_fixture.h"
#include "support/strict_utf8.h"
#include "util/paths.h"

namespace {

namespace fs = std::filesystem;
using testing_support::scalar;

// Commands are run by name: value() gives the answer of one that succeeds and error() the text of
// one that fails. chat_db() is the path the app itself reads, so a fixture written there is found
// without any further setting.
class MessagesSync : public testing_support::AppFixture {
 protected:
  fs::path chat_db() const { return imessage::chat_db_path(); }
  // The name is put into the statement as it is, so the table must have a platform column.
  std::string count(const std::string& table) {
    return scalar(db, "SELECT COUNT(*) FROM " + table + " WHERE platform = 'imessage'");
  }
  std::string setting() {
    return scalar(db, "SELECT value FROM settings WHERE key = 'imessage_enabled'");
  }

  // Separate from the app's own connections, so the tests see what was really stored and not what
  // a command says it stored.
  local_state::Connection db = testing_support::open_store();
};

TEST_F(MessagesSync, a_sync_ingests_the_history_and_a_second_run_adds_nothing_new) {
  fixtures::write_sample_chat_db(chat_db(), util::time::now());
  // The summary counts what was read, not what was new: the second run reports the same numbers
  // while the row counts stand still.
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(value("sync_imessage"), "Synced 2 chats (3 messages) from iMessage");
    EXPECT_EQ(count("conversations"), "2");
    EXPECT_EQ(count("messages"), "3");
  }
  EXPECT_EQ(
      scalar(db, "SELECT text FROM messages WHERE platform = 'imessage' AND message_id = '2'"),
      "Yes, 7 pm");
  EXPECT_EQ(scalar(db, "SELECT is_from_me FROM messages WHERE message_id = '2'"), "1");
  // Without address-book databases the names stay those the reader gave: the group's own.
  EXPECT_EQ(scalar(db, "SELECT name FROM conversations WHERE conversation_id = '2'"), "Family");
  // Without a contact to name them, a member's handle serves as both id and name.
  EXPECT_NE(scalar(db, "SELECT participants_json FROM conversations WHERE conversation_id = '2'")
                .find(R"({"id":"kid@example.com","name":"kid@example.com"})"),
            std::string::npos);

  // The two limits treat zero differently: messagesPerChat 0 still brings one message, while limit
  // 0 brings no chat. A null for days acts as if it had not been given.
  EXPECT_EQ(value("sync_imessage", {{"limit", 1}, {"messagesPerChat", 0}}),
            "Synced 1 chats (1 messages) from iMessage");
  EXPECT_EQ(value("sync_imessage", {{"limit", 0}}), "Synced 0 chats (0 messages) from iMessage");
  EXPECT_EQ(value("sync_imessage", {{"days", nullptr}}),
            "Synced 2 chats (3 messages) from iMessage");
}

TEST_F(MessagesSync,
       a_named_group_a_one_to_one_chat_and_photos_reach_the_store_as_messages_holds_them) {
  fixtures::write_everyday_chat_db(chat_db(), util::time::now());
  // Both contacts also hold an empty address. If an empty text could be a key, a handle without a
  // match might be given one of their names. The third member, +15551230003, is in no record and
  // must keep its number.
  fixtures::AddressBookSource(paths::user_home(), "A")
      .record(1, "Ann", "Lee")
      .phone(1, "+1 555 123 0001")
      .email(1, "")
      .record(2, "Bob", "Stone")
      .email(2, "bob@example.com")
      .email(2, "");
  EXPECT_EQ(value("sync_imessage"), "Synced 2 chats (4 messages) from iMessage");

  auto conversation = [&](const char* id, const char* column) {
    return scalar(
        db, std::string("SELECT ") + column +
                " FROM conversations WHERE platform = 'imessage' AND conversation_id = '" + id +
                "'");
  };
  EXPECT_EQ(conversation("1", "name"), "Family");
  EXPECT_EQ(conversation("1", "conversation_type"), "group_dm");
  // Parsed before comparing, so spacing and the order of keys do not matter, but the order of the
  // members does.
  EXPECT_EQ(util::Json::parse(conversation("1", "participants_json")), util::Json::parse(R"([
    {"id":"+15551230001","name":"Ann Lee"},
    {"id":"bob@example.com","name":"Bob Stone"},
    {"id":"+15551230003","name":"+15551230003"}])"));
  // The one-to-one chat is named after its member, and its newest message, a photo, has no text.
  EXPECT_EQ(conversation("2", "name"), "Ann Lee");
  EXPECT_EQ(conversation("2", "last_message_text"), "");
  EXPECT_EQ(scalar(db,
                   "SELECT type FROM messages WHERE platform = 'imessage' AND text = '' "
                   "AND conversation_id = '2'"),
            "image");
  // Nobody is named after the group.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM people WHERE display_name = 'Family'"), "0");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM person_handles WHERE display_name = 'Family'"), "0");
  EXPECT_EQ(util::Json::parse(scalar(db,
                                     "SELECT reactions_json FROM messages WHERE platform = "
                                     "'imessage' AND conversation_id = '1' AND type = 'text'")),
            util::Json::parse(R"([{"emoji":"\ud83c\udf89","senderId":"bob@example.com"}])"));
}

TEST_F(MessagesSync, arguments_outside_unsigned_32_bits_are_refused_before_reading) {
  // One below the range, one above it (4294967296 is 2 to the power 32) and a text in place of a
  // number. There is no chat.db in this test, so an error that names "days" shows the arguments
  // were checked before the database was looked for.
  for (const util::Json& days : {util::Json(-1), util::Json(4294967296LL), util::Json("30")})
    EXPECT_NE(error("sync_imessage", {{"days", days}}).find("days"), std::string::npos) << days;
}

TEST_F(MessagesSync, a_missing_or_unreadable_database_fails_with_the_readers_text) {
  EXPECT_EQ(error("sync_imessage"), "chat.db not found at " + chat_db().string());
  // A folder under the database's name gets past the check that something is there, so this time
  // the failure comes from SQLite.
  fs::create_directories(chat_db());
  EXPECT_EQ(error("sync_imessage"), "Failed to open chat.db: disk I/O error");
  EXPECT_EQ(count("conversations"), "0");
}

TEST_F(MessagesSync,
       connect_switches_on_declares_binds_the_local_account_and_disconnect_keeps_the_history) {
  fixtures::write_sample_chat_db(chat_db(), util::time::now());
  // Connecting runs a sync as its last step and answers with that sync's summary.
  EXPECT_EQ(value("connect_imessage"), "Synced 2 chats (3 messages) from iMessage");
  EXPECT_EQ(setting(), "true");
  EXPECT_EQ(scalar(db,
                   "SELECT method || ' ' || label || ' ' || external_id FROM connections "
                   "WHERE platform = 'imessage'"),
            "local iMessage local");
  EXPECT_EQ(scalar(db, "SELECT chrome_profile_id || ' ' || account_id FROM connection_sources"),
            "local imessage:local");

  // Disconnecting turns the setting off and touches nothing else: the conversations and the
  // connection's row are still there.
  EXPECT_TRUE(value("disconnect_imessage").is_null());
  EXPECT_EQ(setting(), "false");
  EXPECT_EQ(count("conversations"), "2");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM connections"), "1");
}

TEST_F(MessagesSync, a_connected_messages_history_counts_its_conversations) {
  {
    fixtures::ChatDb chat(chat_db());
    const auto now = util::time::now();
    for (int n = 1; n <= 3; ++n) {
      // Chat n has the number ending in n and one message n hours old, so the three chats differ
      // in number, text and time.
      const int64_t handle = chat.handle("+1555123000" + std::to_string(n));
      const int64_t chat_id = chat.chat("+1555123000" + std::to_string(n), std::nullopt, {handle});
      chat.message(chat_id, {.text = "hello " + std::to_string(n),
                             .date = fixtures::apple_nanos(now - std::chrono::hours(n)),
                             .handle_id = handle});
    }
  }
  EXPECT_EQ(value("connect_imessage"), "Synced 3 chats (3 messages) from iMessage");
  util::Json connections = value("list_connections");
  ASSERT_EQ(connections.size(), 1u) << connections.dump();
  EXPECT_EQ(connections[0]["platform"], "imessage");
  EXPECT_EQ(connections[0]["method"], "local");
  EXPECT_EQ(connections[0]["status"], "active");
  EXPECT_EQ(connections[0]["conversationCount"], 3);
  // The time of the fetch differs from run to run, so the answer's own value is put into the
  // expected text and the other fields can still be compared exactly.
  EXPECT_EQ(connections[0]["sources"],
            util::Json::parse(R"([{"accountId":"imessage:local","chromeProfileId":"local",)"
                              R"("isPrimary":true,"lastFetched":)" +
                              connections[0]["sources"][0]["lastFetched"].dump() + "}]"));
  // The messages are the connection's too.
  EXPECT_EQ(
      scalar(db, "SELECT COUNT(*) FROM messages WHERE platform = 'imessage' AND connection_id = '" +
                     connections[0]["id"].get<std::string>() + "'"),
      "3");
}

TEST_F(MessagesSync, a_connect_whose_sync_fails_stays_switched_on_and_declared) {
  // The setting and the connection are written before the sync and are not taken back when it
  // fails. The status tells the two outcomes apart: "pending" here, "active" after a connect whose
  // sync worked.
  EXPECT_EQ(error("connect_imessage"), "chat.db not found at " + chat_db().string());
  EXPECT_EQ(setting(), "true");
  EXPECT_EQ(scalar(db, "SELECT status FROM connections WHERE platform = 'imessage'"), "pending");
}

TEST_F(MessagesSync, bytes_that_are_not_utf8_reach_the_store_replaced_and_the_message_kept) {
  // U+FFFD, the replacement character, in its three UTF-8 bytes.
  constexpr const char* kReplacement = "\xEF\xBF\xBD";
  {
    fixtures::ChatDb chat(chat_db());
    const auto now = util::time::now();
    // The byte FF can stand nowhere in UTF-8. The same kind of damage is put into the group name,
    // the text, the attachment and the contact below, since each takes its own way into the store.
    const int64_t odd = chat.handle("odd\xff@example.com");
    const int64_t ann = chat.handle("+15551230002");
    const int64_t group = chat.chat("chat7", std::string("Fam\xffily"), {odd, ann});
    chat.message(group, {.text = std::string("caf\xe9 at 6?"),
                         .date = fixtures::apple_nanos(now - std::chrono::hours(1)),
                         .handle_id = odd});
    // An attachment whose name and type carry a stray byte too.
    const int64_t picture =
        chat.message(group, {.date = fixtures::apple_nanos(now - std::chrono::minutes(30)),
                             .handle_id = ann,
                             .cache_has_attachments = true});
    chat.attachment(picture, {.filename = "~/Library/Messages/Attachments/p\xfe.jpg",
                              .mime_type = "image/jpeg",
                              .transfer_name = "p\xfe.jpg"});
  }
  // Ann's address-book name carries a Latin-1 byte as well.
  fixtures::AddressBookSource(home.path() / "user", "A")
      .record(1, std::string("J\xf6rg"))
      .phone(1, "+1 555 123 0002");
  // Guards the test itself: if the source held no bad bytes, the clean result after the sync would
  // prove nothing.
  ASSERT_FALSE(testing_support::strict_utf8_failures(chat_db(), {"message"}).empty())
      << "the fixture holds bytes a strict reader refuses";

  EXPECT_EQ(value("sync_imessage"), "Synced 1 chats (2 messages) from iMessage");
  // Goes through the tables a sync fills and expects an empty list, that is, no value that a
  // strict reader refuses.
  EXPECT_EQ(testing_support::strict_utf8_failures(
                home.db_path(), {"conversations", "messages", "person_handles", "people",
                                 "person_identifiers", "conversation_participants"}),
            std::vector<std::string>{});
  // The group keeps its own name; its members are named by the address book, else by handle.
  EXPECT_EQ(scalar(db, "SELECT name FROM conversations WHERE platform = 'imessage'"),
            std::string("Fam") + kReplacement + "ily");
  // The inner query sorts before the names are joined, which puts "J" (0x4A) before "o" (0x6F).
  // The odd handle has no contact and is shown by its repaired address.
  EXPECT_EQ(scalar(db,
                   "SELECT group_concat(display_name, ', ') FROM (SELECT display_name FROM "
                   "person_handles WHERE platform = 'imessage' ORDER BY display_name)"),
            std::string("J") + kReplacement + "rg, odd" + kReplacement + "@example.com");
  // The sender's id is repaired in the same way as the handle above, so a message can still be
  // matched to its sender.
  EXPECT_EQ(scalar(db,
                   "SELECT sender_id || ' ' || text FROM messages WHERE platform = 'imessage' "
                   "AND text != ''"),
            std::string("odd") + kReplacement + "@example.com caf" + kReplacement + " at 6?");
  EXPECT_NE(
      scalar(db, "SELECT attachments_json FROM messages WHERE platform = 'imessage' AND text = ''")
          .find(std::string("p") + kReplacement + ".jpg"),
      std::string::npos);
}

TEST_F(MessagesSync, the_refresh_logs_a_reader_failure_and_imports_nothing) {
  // Unlike the command, the refresh gives no error text: it returns an outcome and writes the
  // reason to the log.
  EXPECT_EQ(imessage::refresh_imessage_to_db(fixtures::process_openings()),
            imessage::Refresh::failed);
  EXPECT_EQ(log.count("iMessage refresh failed: chat.db not found at " + chat_db().string()), 1u);
  fixtures::write_sample_chat_db(chat_db(), util::time::now());
  // The same call works as soon as the database is there, so an earlier failure does not stand in
  // the way of later refreshes.
  EXPECT_EQ(imessage::refresh_imessage_to_db(fixtures::process_openings()),
            imessage::Refresh::stored);
  EXPECT_EQ(count("messages"), "3");
  EXPECT_EQ(log.count("iMessage ingest failed"), 0u);
}

// The sample history, stored once, then grown by the Messages application.
class MessagesSyncAfterStored : public MessagesSync {
 protected:
  // The sample is dated back from four hours ago, which leaves room for receive() to add messages
  // that are newer than it and still in the past. The writer is opened without the create flag, so
  // a missing database fails here and not in some later check.
  void SetUp() override {
    MessagesSync::SetUp();
    fixtures::write_sample_chat_db(chat_db(), now - std::chrono::hours(4));
    EXPECT_EQ(value("sync_imessage"), "Synced 2 chats (3 messages) from iMessage");
    auto opened = util::sqlite::Database::open(chat_db().string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(opened) << opened.error();
    writer.emplace(std::move(*opened));
  }
  // `n` messages from Ann into chat 1, one second apart and all newer than what is stored.
  void receive(int n, const std::string& prefix) {
    // One transaction, so a reader sees all n messages or none.
    ASSERT_TRUE(writer->exec("BEGIN"));
    for (int i = 0; i < n; ++i) {
      // Message i is n - i seconds old: of 450, the first is seven and a half minutes old and the
      // last one second. The date goes into both the message and its join row.
      const std::string date =
          std::to_string(fixtures::apple_nanos(now - std::chrono::seconds(n - i)));
      // last_insert_rowid() in the second statement is the id of the message the first one has
      // just added, so the two must stay together and in this order.
      ASSERT_TRUE(writer->exec(
          "INSERT INTO message (guid, text, handle_id, date) VALUES ('" + prefix +
          std::to_string(i) + "', '" + prefix + " " + std::to_string(i) + "', 1, " + date +
          "); INSERT INTO chat_message_join (chat_id, message_id, message_date) "
          "VALUES (1, last_insert_rowid(), " +
          date + ")"));
    }
    ASSERT_TRUE(writer->exec("COMMIT"));
  }
  std::string in_chat_1() {
    return scalar(
        db, "SELECT COUNT(*) FROM messages WHERE platform = 'imessage' AND conversation_id = '1'");
  }

  util::time::TimePoint now = util::time::now();
  std::optional<util::sqlite::Database> writer;
};

TEST_F(MessagesSyncAfterStored, every_message_since_the_newest_stored_one_arrives_in_one_sync) {
  receive(30, "while closed");
  // The 30 new messages of chat 1 and the single one of chat 2, read again. Chat 1 held two
  // before, which makes 32.
  EXPECT_EQ(value("sync_imessage"), "Synced 2 chats (31 messages) from iMessage");
  EXPECT_EQ(in_chat_1(), "32");
  // Caught up, a chat gives its newest ten again, so changes to them (read receipts, reactions)
  // still arrive.
  EXPECT_EQ(value("sync_imessage"), "Synced 2 chats (11 messages) from iMessage");
  EXPECT_EQ(in_chat_1(), "32");
}

TEST_F(MessagesSyncAfterStored,
       a_long_backlog_arrives_two_hundred_at_a_time_oldest_first_without_a_gap) {
  // A read goes on from the newest message stored. If the newest part of a backlog were taken
  // first, the older part would fall behind that point and be lost, so the portions have to come
  // oldest first.
  receive(450, "backlog");
  using imessage::Refresh;
  // Two messages are there at the start, so the count goes 2 + 200 = 202, then 402, then 452 with
  // the last 50. "behind" means more is waiting; the fourth read finds nothing new and leaves the
  // count alone.
  const std::vector<std::pair<Refresh, std::string>> expected = {{Refresh::behind, "202"},
                                                                 {Refresh::behind, "402"},
                                                                 {Refresh::stored, "452"},
                                                                 {Refresh::stored, "452"}};
  for (const auto& [outcome, stored] : expected) {
    EXPECT_EQ(imessage::refresh_imessage_to_db(fixtures::process_openings()), outcome);
    EXPECT_EQ(in_chat_1(), stored);
    // The chat's time is that of the last message it shows, also while the rest waits.
    EXPECT_EQ(scalar(db,
                     "SELECT last_activity_at = last_message_at FROM conversations "
                     "WHERE platform = 'imessage' AND conversation_id = '1'"),
              "1");
  }
  // Counts different texts, so a message stored twice could not hide one that is missing.
  EXPECT_EQ(scalar(db, "SELECT COUNT(DISTINCT text) FROM messages WHERE text LIKE 'backlog %'"),
            "450");
}

// A chat of 40 messages in one transaction of the Messages application, read by a sync: at the
// first read of the database it is old history, of which the newest ten are taken; after a first
// read, it is new, and arrives whole.
struct NewChat {
  // Becomes part of the test's name, so it has to be made of letters, digits and underscores. The
  // expected count is kept as text because scalar() gives text.
  const char* what;
  bool imported_before;
  const char* stored;
};
// GoogleTest finds this by its parameter type and uses it to describe the case; otherwise it would
// print the struct's raw bytes.
void PrintTo(const NewChat& c, std::ostream* out) {
  *out << c.what;
}

class MessagesSyncOfAChat : public MessagesSync, public testing::WithParamInterface<NewChat> {};

TEST_P(MessagesSyncOfAChat, takes_the_newest_ten_of_old_history_and_a_new_chat_whole) {
  const auto now = util::time::now();
  // The local variable hides the fixture's chat_db() from here on, which is why the call needs
  // "this->".
  fixtures::ChatDb chat_db(this->chat_db());
  const int64_t ann = chat_db.handle("+15551230001");
  // The earlier import is made with another chat, so the chat of 40 is unknown to the store in
  // both cases. What differs is whether the database was read before.
  if (GetParam().imported_before) {
    const int64_t direct = chat_db.chat("+15551230001", std::nullopt, {ann});
    chat_db.message(direct, {.text = "hello",
                             .date = fixtures::apple_nanos(now - std::chrono::hours(1)),
                             .handle_id = ann});
    EXPECT_EQ(value("sync_imessage"), "Synced 1 chats (1 messages) from iMessage");
  }
  const int64_t bo = chat_db.handle("+15551230002");
  const int64_t chat = chat_db.chat("+15551230002", std::nullopt, {bo});
  chat_db.begin();
  for (int i = 0; i < 40; ++i)
    chat_db.message(chat, {.text = "line " + std::to_string(i),
                           .date = fixtures::apple_nanos(now - std::chrono::seconds(40 - i)),
                           .handle_id = bo});
  chat_db.commit();
  (void)value("sync_imessage");
  // The row id is taken from the variable, as the chat comes first in one case and second in the
  // other.
  const std::string in_chat =
      "SELECT COUNT(*) FROM messages WHERE platform = 'imessage' AND conversation_id = '" +
      std::to_string(chat) + "'";
  EXPECT_EQ(scalar(db, in_chat), GetParam().stored);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM messages WHERE text = 'line 39'"), "1");
  // What a read took is all there is to take: the next adds nothing.
  (void)value("sync_imessage");
  EXPECT_EQ(scalar(db, in_chat), GetParam().stored);
}

INSTANTIATE_TEST_SUITE_P(Reads, MessagesSyncOfAChat,
                         testing::Values(NewChat{"at_the_first_import", false, "10"},
                                         NewChat{"after_a_first_import", true, "40"}),
                         [](const testing::TestParamInfo<NewChat>& info) {
                           return std::string(info.param.what);
                         });

// Chats the user excluded beside one that is not, each with messages the Messages application
// wrote after the first read: more than one read takes of one excluded chat, or more excluded
// chats than one read takes, all newer than the other chat's.
struct ExcludedChats {
  // The name of the case, then how many chats are excluded and how many new messages each gets
  // after the first read.
  const char* what;
  int chats;
  int rows_in_each;
};
void PrintTo(const ExcludedChats& c, std::ostream* out) {
  *out << c.what;
}

class MessagesSyncBesideExcluded : public MessagesSync,
                                   public testing::WithParamInterface<ExcludedChats> {};

// The store takes nothing of an excluded chat, so it never catches up: it must neither make a read
// behind nor take the place of a chat that has news.
TEST_P(MessagesSyncBesideExcluded, the_excluded_chats_are_not_read_and_the_other_is) {
  const ExcludedChats& excluded = GetParam();
  const auto now = util::time::now();
  fixtures::ChatDb chat_db(this->chat_db());
  auto at = [&now](std::chrono::seconds ago) { return fixtures::apple_nanos(now - ago); };
  chat_db.begin();
  // Ann's handle is made first and so has row id 1, which puts the handle of excluded chat c at c
  // + 2. The loop that writes the later messages counts on this, so no handle may be added in
  // between.
  const int64_t ann = chat_db.handle("+15551230001");
  const int64_t real = chat_db.chat("+15551230001", std::nullopt, {ann});
  chat_db.message(real, {.text = "hello", .date = at(std::chrono::hours(2)), .handle_id = ann});
  std::vector<int64_t> chats;
  for (int i = 0; i < excluded.chats; ++i) {
    const std::string phone = "+1555900" + std::to_string(1000 + i);
    const int64_t handle = chat_db.handle(phone);
    chats.push_back(chat_db.chat(phone, std::nullopt, {handle}));
    chat_db.message(chats.back(),
                    {.text = "before", .date = at(std::chrono::hours(1)), .handle_id = handle});
  }
  chat_db.commit();
  // The chats are excluded before anything has been read, so the store never takes them in, and
  // one conversation is all it holds at the end.
  for (int64_t chat : chats)
    EXPECT_TRUE(value("set_conversation_status", {{"platform", "imessage"},
                                                  {"conversationId", std::to_string(chat)},
                                                  {"status", "excluded"}})
                    .is_null());
  EXPECT_EQ(imessage::refresh_imessage_to_db(fixtures::process_openings()),
            imessage::Refresh::stored);

  chat_db.begin();
  // Ann's news is about ten minutes old, while the excluded messages are at most five. Sorted by
  // time, the excluded chats would come first and could use up the room of a read.
  for (int i = 0; i < 3; ++i)
    chat_db.message(real, {.text = "news " + std::to_string(i),
                           .date = at(std::chrono::seconds(600 - i)),
                           .handle_id = ann});
  for (size_t c = 0; c < chats.size(); ++c)
    for (int i = 0; i < excluded.rows_in_each; ++i)
      chat_db.message(chats[c], {.text = "excluded " + std::to_string(i),
                                 .date = at(std::chrono::seconds(300 - i)),
                                 .handle_id = static_cast<int64_t>(c) + 2});
  chat_db.commit();
  // The answer must be "stored" both times. Counting the excluded messages as waiting would make
  // it "behind" at every read, since they never arrive.
  for (int read = 0; read < 2; ++read)
    EXPECT_EQ(imessage::refresh_imessage_to_db(fixtures::process_openings()),
              imessage::Refresh::stored)
        << "read " << read;
  // The first "hello" and the three pieces of news.
  EXPECT_EQ(
      scalar(db,
             "SELECT COUNT(*) FROM messages WHERE platform = 'imessage' AND conversation_id = '" +
                 std::to_string(real) + "'"),
      "4");
  EXPECT_EQ(count("conversations"), "1");
}

// 250 messages are more than the two hundred at a time of the backlog test above, so one excluded
// chat alone could keep a read behind. The second case does it with the number of chats, at one
// message each.
INSTANTIATE_TEST_SUITE_P(Excluded, MessagesSyncBesideExcluded,
                         testing::Values(ExcludedChats{"one_with_more_than_one_read", 1, 250},
                                         ExcludedChats{"more_than_one_read_takes", 51, 1}),
                         [](const testing::TestParamInfo<ExcludedChats>& info) {
                           return std::string(info.param.what);
                         });

TEST_F(MessagesSync, full_disk_access_is_probed_by_reading_the_database) {
  // The probe's own keys; the rest tells where the databases are looked for.
  auto status = [this] {
    // The three keys are taken out because they describe the machine and the places, and have a
    // test of their own below.
    util::Json answer = value("full_disk_access_status");
    for (const char* key : {"machine", "note", "places"}) answer.erase(key);
    return util::dump_compact(answer);
  };
  EXPECT_EQ(status(), R"({"checkable":false,"granted":false,"reason":"no chat.db"})");
  // This also makes the parent folders. Removing the path later takes away its last part alone, so
  // the FIFO and the files that follow have a folder to be made in.
  fs::create_directories(chat_db());
  // The delimiter j is needed because the text holds a bracket followed by a quote, which would
  // end a plain raw string.
  EXPECT_EQ(status(),
            R"j({"checkable":true,"granted":false,"reason":"Is a directory (os error 21)"})j");
  fs::remove(chat_db());
  // A FIFO under the name is refused by its kind: nothing waits for a writer that never comes.
  ASSERT_EQ(::mkfifo(chat_db().c_str(), 0600), 0);
  EXPECT_EQ(status(), R"({"checkable":true,"granted":false,"reason":"Not a regular file"})");
  fs::remove(chat_db());
  fixtures::write_sample_chat_db(chat_db(), util::time::now());
  EXPECT_EQ(status(), R"({"checkable":true,"granted":true})");
  std::ofstream(chat_db(), std::ios::trunc).close();  // empty: no byte to read is still access
  EXPECT_EQ(status(), R"({"checkable":true,"granted":true})");
}

// Linux has no grant to ask for: the answer tells where each database is read from instead, and
// what keeps it from being read; the machine it names is no Mac.
TEST_F(MessagesSync, without_a_grant_to_ask_for_the_status_names_the_places_and_what_is_missing) {
  const fs::path user = home.path() / "user";
  // Puts each place on a line of its own, as name, path and problem; a null problem means the
  // database can be read.
  auto places = [this] {
    std::string out;
    const util::Json answer = value("full_disk_access_status");
    for (const util::Json& place : answer["places"])
      out += place["name"].get<std::string>() + " " + place["path"].get<std::string>() + ": " +
             (place["problem"].is_null() ? "readable" : place["problem"].get<std::string>()) + "\n";
    return out;
  };
  EXPECT_EQ(value("full_disk_access_status")["machine"], "computer");
  EXPECT_EQ(value("full_disk_access_status")["note"],
            "Linux has no Full Disk Access to grant. Zomet reads a Mac's Messages, Contacts and "
            "notification databases copied to the same places under your home folder:");
  const std::string messages = (user / "Library/Messages/chat.db").string();
  // The contacts are given as a pattern with a star, because each source folder has a database of
  // its own.
  const std::string contacts =
      (user / "Library/Application Support/AddressBook/Sources/*/AddressBook-v22.abcddb").string();
  const std::string centre =
      (user / "Library/Group Containers/group.com.apple.usernoted/db2/db").string();
  EXPECT_EQ(places(), "Messages " + messages + ": not found\nContacts " + contacts +
                          ": not found\nNotifications " + centre + ": not found\n");

  // One place of each kind: a folder where the chat database should be, a real address book, and a
  // file of plain text. The last still counts as readable, so the check is about reading bytes and
  // not about finding a valid database.
  fs::create_directories(chat_db());
  fixtures::AddressBookSource source(user, "A");
  fs::create_directories(fs::path(centre).parent_path());
  std::ofstream(centre) << "records";
  EXPECT_EQ(places(), "Messages " + messages + ": Is a directory (os error 21)\nContacts " +
                          contacts + ": readable\nNotifications " + centre + ": readable\n");
}

TEST_F(MessagesSync, the_settings_pane_is_not_opened_where_there_is_none) {
  EXPECT_EQ(error("open_fda_settings"), "There is no Full Disk Access to grant on Linux");
}

}  // namespace
