/*
 * Checks the JSON document built from the store, from its exact text to its limits, and the cache
 * that answers it again until something is committed. The tests fill a store in a temporary home
 * with SQL or ingests, then compare the document with literal text or with one built fresh from
 * the same store. Where texts holding "_loadedAt" are compared, the clock is fixed first, because
 * that field takes the current time. The last tests go through the feed, which imports waiting
 * files before it answers.
 */
#include "store/conversations_document.h"
#include "fixtures/store_openings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "app/load_conversations.h"
#include "store/identity.h"
#include "store/ingest.h"
#include "store/queries.h"
#include "store/statuses.h"
#include "store/upkeep.h"
#include "support/temp_home.h"
#include "util/time.h"

namespace local_state {
namespace {

using testing_support::exec;
using testing_support::open_store;
using testing_support::TempHome;
using util::Json;

// Fixes the clock for "_loadedAt" and puts it back to the system clock afterwards.
struct FixedClock {
  explicit FixedClock(const char* at) {
    util::time::set_now_for_tests(util::time::parse_rfc3339(at));
  }
  // This goes back to the system clock, not to the setting found before, so two of these must not
  // be nested: the end of the inner one would also end the outer one's fixed time.
  ~FixedClock() { util::time::set_now_for_tests(std::nullopt); }
};

// Builds the document straight from the store, past any cache, which makes it the reference for
// the cache tests. An error is recorded as a test failure with its text, and the caller gets an
// empty string.
std::string document(Connection& db) {
  auto text = db_zomet_data_json(db);
  EXPECT_TRUE(text) << text.error();
  return text.value_or("");
}

TEST(ConversationsDocument, an_empty_store_has_exactly_the_three_top_level_keys) {
  TempHome home;
  FixedClock clock("2024-06-01T12:00:00Z");
  auto db = open_store();
  // A whole second is written without a fraction and the zone as +00:00, not Z. With no rows,
  // "platforms" is an empty object and not null or left out.
  EXPECT_EQ(document(db),
            R"({"_loadedAt":"2024-06-01T12:00:00+00:00","_source":"sqlite","platforms":{}})");
}

TEST(ConversationsDocument, golden_document_from_a_small_store) {
  TempHome home;
  FixedClock clock("2024-06-01T12:00:00.25Z");
  auto db = open_store();
  // Each row brings a case of its own. conn_s1 and conn_s2 share acct_s, so the document lists one
  // account, with the data of conn_s1, but takes the later of the two fetch times, 2024-03-01, for
  // the platform. conn_w has no source row, so whatsapp appears with no accounts. m2 is stored
  // before m1 though it is newer, so the order in the document has to come from the time stamps.
  exec(db, R"sql(
    INSERT INTO connections (id, platform, external_id, label, category, status, handle, display_name, enabled, created_at) VALUES
      ('conn_s1', 'slack', 'T1', 'Slack', 'work', 'active', 'ann', 'Acme', 1, '2024-01-01 00:00:00'),
      ('conn_s2', 'slack', 'T2', 'Slack 2', NULL, 'active', NULL, NULL, 1, '2024-01-05 00:00:00'),
      ('conn_l', 'linkedin', 'li-1', 'LinkedIn', NULL, 'disconnected', NULL, NULL, 0, '2024-01-02 00:00:00'),
      ('conn_w', 'whatsapp', NULL, 'WhatsApp', NULL, 'pending', NULL, NULL, 1, '2024-01-03 00:00:00');
    INSERT INTO connection_sources (connection_id, chrome_profile_id, account_id, is_primary, last_fetched) VALUES
      ('conn_s1', 'prof1', 'acct_s', 1, '2024-02-01 00:00:00'),
      ('conn_s2', 'prof3', 'acct_s', 1, '2024-03-01 00:00:00'),
      ('conn_l', 'local', 'acct_l', 1, NULL);
    INSERT INTO conversations (platform, conversation_id, account_id, name, last_activity_at, unread_count,
                               has_replied, is_active, participants_json, subject, last_message_text, last_message_at) VALUES
      ('slack', 'c1', 'acct_s', 'General', '2024-05-02', 2, 1, NULL, '[{"name":"Bo","id":"u2"}]', '', NULL, NULL),
      ('slack', 'c2', NULL, NULL, '2024-05-01', 0, NULL, 0, '{"a":1}', NULL, '', NULL),
      ('x', 'c3', NULL, 'Carl', NULL, 1, NULL, NULL, 'not json', 'Hi', 'bye', '2024-04-01'),
      ('x', 'c4', NULL, NULL, '2024-01-01', 0, NULL, NULL, NULL, NULL, NULL, '2024-04-01');
    INSERT INTO messages (platform, conversation_id, message_id, sender_id, sender_name, text, timestamp,
                          is_from_me, reply_to_id, attachments_json, platform_meta_json) VALUES
      ('slack', 'c1', 'm2', 'me', NULL, 'yo', '2024-05-02', 1, 'm1', NULL, '{"z":1,"b":[{"y":2,"a":1}]}'),
      ('slack', 'c1', 'm1', 'u2', 'Bo', 'hi', '2024-05-01', 0, '', '[]', NULL);
    INSERT INTO conversation_status (platform, conversation_id, status, snoozed_until) VALUES
      ('slack', 'c1', 'snoozed', '2024-07-01'), ('x', 'c3', 'inbox', NULL), ('x', 'c4', 'excluded', NULL);
  )sql");

  // Keys are sorted at every depth: the stored {"z":1,"b":...} comes out with b first. Null
  // columns of a conversation are left out, and so is the empty subject of c1, but the empty
  // preview text of c2 still makes a "lastMessage". c4 has a preview time without a text and gets
  // none. Participants that are not a JSON array, as in c2 and c3, become an empty list. The inbox
  // status of c3 is not written, while excluded and snoozed are. c3 has no activity time and so
  // comes after c4.
  const std::string expected =
      R"({"_loadedAt":"2024-06-01T12:00:00.250+00:00","_source":"sqlite","platforms":{)"
      R"("linkedin":{"accounts":[{"category":null,"chromeProfileId":"local","connectedAt":"2024-01-02 00:00:00",)"
      R"("displayName":null,"enabled":false,"id":"acct_l","label":"LinkedIn","platform":"linkedin",)"
      R"("platformUserId":"li-1","username":null,"workspaceId":null,"workspaceName":null}],"conversations":[]},)"
      R"("slack":{"accounts":[{"category":"work","chromeProfileId":"prof1","connectedAt":"2024-01-01 00:00:00",)"
      R"("displayName":"Acme","enabled":true,"id":"acct_s","label":"Slack","platform":"slack",)"
      R"("platformUserId":"T1","username":"ann","workspaceId":"T1","workspaceName":"Acme"}],)"
      R"("conversations":[)"
      R"({"accountId":"acct_s","conversationId":"c1","hasReplied":true,"lastActivityAt":"2024-05-02",)"
      R"("lastMessage":{"id":"m2","isFromMe":true,"messageId":"m2","platformMeta":{"b":[{"a":1,"y":2}],"z":1},)"
      R"("replyTo":{"messageId":"m1"},"senderId":"me","text":"yo","timestamp":"2024-05-02"},)"
      R"("messages":[{"attachments":[],"id":"m1","isFromMe":false,"messageId":"m1","senderId":"u2",)"
      R"("senderName":"Bo","text":"hi","timestamp":"2024-05-01"},)"
      R"({"id":"m2","isFromMe":true,"messageId":"m2","platformMeta":{"b":[{"a":1,"y":2}],"z":1},)"
      R"("replyTo":{"messageId":"m1"},"senderId":"me","text":"yo","timestamp":"2024-05-02"}],)"
      R"("name":"General","participants":[{"id":"u2","name":"Bo"}],"platform":"slack","status":"snoozed",)"
      R"("unreadCount":2},)"
      R"({"conversationId":"c2","isActive":false,"lastActivityAt":"2024-05-01","lastMessage":{"id":"last:c2",)"
      R"("text":""},"messages":[],"participants":[],"platform":"slack","unreadCount":0}],)"
      R"("lastFetched":"2024-03-01 00:00:00"},)"
      R"("whatsapp":{"accounts":[],"conversations":[]},)"
      R"("x":{"accounts":[],"conversations":[)"
      R"({"conversationId":"c4","lastActivityAt":"2024-01-01","messages":[],"participants":[],"platform":"x",)"
      R"("status":"excluded","unreadCount":0},)"
      R"({"conversationId":"c3","lastMessage":{"id":"last:c3","text":"bye","timestamp":"2024-04-01"},)"
      R"("messages":[],"name":"Carl","participants":[],"platform":"x","subject":"Hi","unreadCount":1}]}}})";
  // Compared as text and not as parsed JSON, so a change of key order, spacing or number format
  // fails here too.
  EXPECT_EQ(document(db), expected);
}

TEST(ConversationsDocument, carries_the_500_newest_messages_oldest_first) {
  TempHome home;
  auto db = open_store();
  // The counter is padded to four digits so that the stamps sort as text in the order of the
  // numbers; unpadded, 1000-style text order would put 2 after 10.
  exec(db,
       "INSERT INTO conversations (platform, conversation_id, last_activity_at) VALUES ('x', "
       "'big', '2024');"
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
       "INSERT INTO messages (platform, conversation_id, message_id, timestamp) "
       "SELECT 'x', 'big', 'm' || i, printf('2024-01-01T00:%04d', i) FROM n");
  auto value = db_zomet_data_value(db);
  ASSERT_TRUE(value) << value.error();
  const Json& conversation = (*value)["platforms"]["x"]["conversations"][0];
  const Json& messages = conversation["messages"];
  ASSERT_EQ(messages.size(), 500u);
  // Of 600 messages the 100 oldest, m1 to m100, are cut, which leaves m101 to m600. A limit
  // applied to an ascending read would keep m1 to m500 instead.
  EXPECT_EQ(messages.front()["id"], "m101");
  EXPECT_EQ(messages.back()["id"], "m600");
  // The preview is the whole newest message, equal in every field to the last one listed.
  EXPECT_EQ(conversation["lastMessage"], messages.back());
}

// Messages that share a time stamp keep the order they were stored in, here and in get_messages:
// the last one stored is the preview. An older message stored after them stays first.
TEST(ConversationsDocument, messages_sharing_a_time_stamp_keep_their_stored_order) {
  TempHome home;
  auto db = open_store();
  // The ten messages m0 to m9 have one time and can be told apart only by the order they were
  // stored in. "early" is stored last but is an hour older, so sorting by stored order alone would
  // put it at the end and fail.
  exec(db,
       "INSERT INTO conversations (platform, conversation_id, last_activity_at) VALUES ('x', "
       "'tie', '2024');"
       "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9) "
       "INSERT INTO messages (platform, conversation_id, message_id, text, timestamp) "
       "SELECT 'x', 'tie', 'm' || i, 'm' || i, '2024-01-01T10:00:00Z' FROM n;"
       "INSERT INTO messages (platform, conversation_id, message_id, timestamp) "
       "VALUES ('x', 'tie', 'early', '2024-01-01T09:00:00Z')");
  const std::vector<std::string> expected{"early", "m0", "m1", "m2", "m3", "m4",
                                          "m5",    "m6", "m7", "m8", "m9"};

  auto value = db_zomet_data_value(db);
  ASSERT_TRUE(value) << value.error();
  const Json& conversation = (*value)["platforms"]["x"]["conversations"][0];
  std::vector<std::string> in_document;
  for (const Json& message : conversation["messages"])
    in_document.push_back(message["id"].get<std::string>());
  EXPECT_EQ(in_document, expected);
  EXPECT_EQ(conversation["lastMessage"]["id"], "m9");

  // The limit of 500 is far above the eleven rows, so nothing is cut and the listing can be held
  // to the same expected order as the document.
  auto listed = get_messages(db, "x", "tie", 500);
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> in_listing;
  for (const Message& message : *listed) in_listing.push_back(message.message_id);
  EXPECT_EQ(in_listing, expected);
}

TEST(ConversationsDocument, holds_at_most_1000_conversations_cutting_null_activity_first) {
  TempHome home;
  auto db = open_store();
  // Odd i goes to x and even i to slack, 500 each, with activity padded so that c1000 is the
  // newest. The email row is number 1001 and has no activity time.
  exec(db,
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
       "INSERT INTO conversations (platform, conversation_id, last_activity_at) "
       "SELECT CASE WHEN i % 2 THEN 'x' ELSE 'slack' END, 'c' || i, printf('2024-%05d', i) FROM n;"
       "INSERT INTO conversations (platform, conversation_id, last_activity_at) VALUES ('email', "
       "'quiet', NULL)");
  auto value = db_zomet_data_value(db);
  ASSERT_TRUE(value) << value.error();
  const Json& platforms = (*value)["platforms"];
  // The limit counts across platforms: the single email conversation is cut although its platform
  // has no other. As email has no connection row either, nothing is left to give it an entry,
  // unlike a platform that is connected but has no conversations.
  EXPECT_FALSE(platforms.contains("email"));
  EXPECT_EQ(platforms["x"]["conversations"].size() + platforms["slack"]["conversations"].size(),
            1000u);
  EXPECT_EQ(platforms["slack"]["conversations"][0]["conversationId"], "c1000");
}

TEST(ConversationsDocument, a_read_error_ends_the_build) {
  TempHome home;
  auto db = open_store();
  // SQLite keeps 0.5 as a real number even in an integer column, because turning it into an
  // integer would lose the fraction. Reading it as an integer then fails.
  exec(db,
       "INSERT INTO conversations (platform, conversation_id) VALUES ('x', 'c');"
       "INSERT INTO messages (platform, conversation_id, message_id, is_from_me) VALUES ('x', 'c', "
       "'m', 0.5)");
  auto text = db_zomet_data_json(db);
  // One unreadable message fails the whole document; it is not skipped and no partial text is
  // answered.
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().rfind("collect: ", 0), 0u) << text.error();
}

// The document is built once for a point of the store's history: a second call answers the same
// build while nothing was committed, and any commit, by the caller's connection or another
// program's, gives a new one, as does another store file put in place of the old.
TEST(CurrentDocument, is_built_again_only_once_something_was_committed) {
  TempHome home;
  auto db = open_store();
  DocumentCache cache;
  const std::filesystem::path copy = home.path() / "copy.db";
  // Opens a second connection for each write and closes it on return, so the write does not pass
  // through db. A failed ASSERT in here leaves only the lambda, not the test.
  auto write_outside = [&home](const std::string& sql) {
    auto outside = util::sqlite::Database::open(home.db_path().string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(outside) << outside.error();
    ASSERT_TRUE(outside->exec(sql));
  };
  // Each act runs between two calls of the cache, and rebuilt says whether the second call must
  // give a new build. The cases share one store and run in order. The one that swaps the file has
  // to be last, since it uses up the copy and drops the rows the others added.
  struct Case {
    const char* what;
    std::function<void()> act;
    bool rebuilt;
  } cases[] = {
      {"nothing", [] {}, false},
      {"a read", [&] { (void)testing_support::scalar(db, "SELECT COUNT(*) FROM conversations"); },
       false},
      {"a write of this connection",
       [&] {
         exec(db, "INSERT INTO conversations (platform, conversation_id) VALUES ('x', 'ours')");
       },
       true},
      {"a write of another program",
       [&] {
         write_outside(
             "INSERT INTO conversations (platform, conversation_id) VALUES ('x', 'theirs')");
       },
       true},
      {"a write rolled back",
       [&] {
         write_outside(
             "BEGIN; INSERT INTO conversations (platform, conversation_id) VALUES ('x', 'no'); "
             "ROLLBACK");
       },
       false},
      {"a copy taken before put in its place",
       [&] {
         // The open connection still belongs to the old file after the rename, so the store is
         // opened again. db is captured by reference, which lets the loop go on with the new
         // connection.
         ASSERT_TRUE(db.checkpoint_log());
         std::filesystem::rename(copy, home.db_path());
         db = open_store();
       },
       true},
  };
  // copy_file takes the main store file alone, so what is still in the log has to be moved into it
  // first, or the copy could lack it.
  ASSERT_TRUE(db.checkpoint_log());
  std::filesystem::copy_file(home.db_path(), copy);
  for (const Case& c : cases) {
    auto first = cache.current(db);
    ASSERT_TRUE(first) << c.what << ": " << first.error();
    ASSERT_TRUE(first->point) << c.what;
    c.act();
    auto second = cache.current(db);
    ASSERT_TRUE(second) << c.what << ": " << second.error();
    // text() gives a pointer, so this compares which build was answered and not what it says: a
    // rebuild with equal text would still count as new.
    EXPECT_EQ(second->text() != first->text(), c.rebuilt) << c.what;
    // The clock runs freely in this test and the reference is built later than the cached text, so
    // "_loadedAt" may differ and is taken out of both before comparing.
    auto fresh = util::Json::parse(document(db));
    auto kept = util::Json::parse(*second->text());
    fresh.erase("_loadedAt");
    kept.erase("_loadedAt");
    EXPECT_EQ(kept, fresh) << c.what << ": the document answered is not the store's";
  }
}

// After any commit, of this process or of another program, the document reads again only the
// conversations written since the one before (and those whose status changed), and takes the
// others from it; when the schema changed in between, it reads every one. Either way it is the
// store's document.
TEST(CurrentDocument, reads_again_only_the_conversations_written_since) {
  TempHome home;
  FixedClock clock("2024-06-01T12:00:00Z");
  auto db = open_store();
  DocumentCache cache;
  ASSERT_TRUE(repair_people_names_from_messages(db));
  auto ingest = [&](const std::string& text) {
    auto ingested = ingest_zomet_json(db, util::parse_json(text).value_or(Json()));
    ASSERT_TRUE(ingested) << ingested.error();
  };
  // A new message to w1.
  auto to_w1 = [](const std::string& id) {
    return R"({"platforms":{"whatsapp":{"conversations":[{"conversationId":"w1","messages":[)"
           R"({"id":")" +
           id + R"(","senderId":"111","text":")" + id + R"(","timestamp":"2024-05-06"}]}]}}})";
  };
  auto outside = [&home](const std::string& sql) {
    auto other = util::sqlite::Database::open(home.db_path().string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(other) << other.error();
    ASSERT_TRUE(other->exec(sql));
  };
  // Another program renames s1 and edits its message, neither of which the ingests write.
  auto write_outside = [&](const std::string& name, const std::string& text) {
    // Message a belongs to s1, so both updates concern one conversation. They are two commits, as
    // no transaction is opened around them, yet s1 is to be read just once.
    outside("UPDATE conversations SET name = '" + name +
            "' WHERE conversation_id = 's1';"
            "UPDATE messages SET text = '" +
            text + "' WHERE message_id = 'a'");
  };
  // The cases build on each other, so their order matters: the counts rest on the conversations
  // that earlier cases left in the store, first s1, s2 and w1, later w2 as well.
  struct Case {
    const char* what;
    std::function<void()> act;
    size_t read;  // how many conversations the new document reads from their rows
  } cases[] = {
      {"an ingest of two platforms",
       [&] {
         ingest(R"({"platforms":{
           "slack":{"conversations":[
             {"conversationId":"s1","lastActivityAt":"2024-05-03","participants":[{"id":"U1","name":"Uma"}],
              "messages":[{"id":"a","senderId":"U1","senderName":"Uma","text":"one","timestamp":"2024-05-03"}]},
             {"conversationId":"s2","lastActivityAt":"2024-05-02","name":"general",
              "messages":[{"id":"b","senderId":"U2","text":"two","timestamp":"2024-05-02"}]}]},
           "whatsapp":{"conversations":[
             {"conversationId":"w1","lastActivityAt":"2024-05-01","participants":[{"id":"111"}],
              "messages":[{"id":"c","senderId":"111","text":"three","timestamp":"2024-05-01"}]}]}}})");
       },
       3},
      {"a new message to one conversation",
       [&] {
         // The sender U1 is also a participant of s1, but only s2 gets a message, so only s2 is
         // read.
         ingest(R"({"platforms":{"slack":{"conversations":[{"conversationId":"s2",
           "lastActivityAt":"2024-05-04","unreadCount":1,
           "messages":[{"id":"d","senderId":"U1","text":"four","timestamp":"2024-05-04"}]}]}}})");
       },
       1},
      {"a status set", [&] { ASSERT_TRUE(set_conversation_status(db, "slack", "s1", "done", {})); },
       1},
      {"an ingest of a new conversation",
       [&] {
         ingest(R"({"platforms":{"whatsapp":{"conversations":[{"conversationId":"w2",
           "lastActivityAt":"2024-05-05","messages":[{"id":"e","senderId":"222","text":"five"}]}]}}})");
       },
       1},
      {"another program changes a conversation and a message",
       [&] { write_outside("renamed", "edited"); }, 1},
      {"an ingest after it", [&] { ingest(to_w1("f")); }, 1},
      {"an ingest, then another program's change",
       [&] {
         // The ingest writes w1 and the other program writes s1, which makes 2.
         ingest(to_w1("g"));
         write_outside("renamed again", "edited again");
       },
       2},
      {"an ingest, another program's change and an ingest",
       [&] {
         // w1 is written on both sides of the other program's change but counts once, so this is 2
         // and not 3. The outside change in the middle must not be lost between the two ingests.
         ingest(to_w1("h"));
         write_outside("renamed once more", "edited once more");
         ingest(to_w1("i"));
       },
       2},
      {"another program adds a column",
       [&] { outside("ALTER TABLE conversations ADD COLUMN x TEXT"); }, 4},
      {"another program deletes a conversation",
       [&] {
         // Nothing is left to read of a deleted conversation: w2 has to vanish from the document
         // while the other three are taken from the one before, hence 0.
         outside(
             "DELETE FROM messages WHERE conversation_id = 'w2';"
             "DELETE FROM conversations WHERE conversation_id = 'w2'");
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Brings the cache up to the present, so that the count read below comes from this act alone
    // and not from an earlier case.
    auto before = cache.current(db);
    ASSERT_TRUE(before && before->point);
    c.act();
    auto built = cache.current(db);
    ASSERT_TRUE(built) << built.error();
    ASSERT_TRUE(built->point);
    EXPECT_EQ(built->conversations_read, c.read);
    // Here the texts themselves are compared, "_loadedAt" included, which works because the clock
    // is fixed. It shows that reused parts match what a full read gives.
    EXPECT_EQ(*built->text(), document(db));
    auto again = cache.current(db);
    ASSERT_TRUE(again);
    // Compares pointers, not contents: the kept build itself must be answered.
    EXPECT_EQ(again->text(), built->text())
        << "nothing was committed, so the same text is answered";
  }
}

// A copy of the store put in place of it is another file: its writes are counted from its own
// past, so the document built on the old file gives it nothing, even once the copy's count has
// passed the one the old file stood at.
TEST(CurrentDocument, a_copy_put_in_place_is_read_whole) {
  TempHome home;
  FixedClock clock("2024-06-01T12:00:00Z");
  auto db = open_store();
  DocumentCache cache;
  // The message id is m in every call, so calls for the same conversation differ in their text
  // alone.
  auto ingest = [&](const std::string& id, const std::string& text) {
    auto ingested = ingest_zomet_json(
        db, Json::parse(R"({"platforms":{"slack":{"conversations":[{"conversationId":")" + id +
                        R"(","messages":[{"id":"m","text":")" + text + R"("}]}]}}})"));
    ASSERT_TRUE(ingested) << ingested.error();
  };
  ingest("a", "one");
  ingest("b", "two");
  ASSERT_TRUE(db.checkpoint_log());
  const std::filesystem::path copy = home.path() / "copy.db";
  std::filesystem::copy_file(home.db_path(), copy);
  // Written after the copy was taken, so the copy does not hold this text. The cache then keeps a
  // document with it, and reusing that document's part for a would show text the store in place
  // never had.
  ingest("a", "changed in the old file");
  ASSERT_TRUE(cache.current(db));

  ASSERT_TRUE(db.checkpoint_log());
  std::filesystem::rename(copy, home.db_path());
  db = open_store();
  // The old file took one ingest after the copy, the copy now takes five, which carries its count
  // past the old one. Comparing counts alone would make the kept document look like an earlier
  // state of this file.
  for (int i = 0; i < 5; ++i) ingest("b", "written in the copy " + std::to_string(i));
  auto built = cache.current(db);
  ASSERT_TRUE(built) << built.error();
  // Only b was written in the copy, but a is read too.
  EXPECT_EQ(built->conversations_read, 2u);
  EXPECT_EQ(*built->text(), document(db));
}

TEST(LoadConversations, imports_leftover_files_first_and_answers_the_document_as_a_string) {
  TempHome home;
  {
    // The inner block closes this connection before the feed opens the store.
    auto db = open_store();
    // A name of digits only is put in to show that loading also clears such names; the last check
    // of the test looks for it.
    exec(db, "INSERT INTO people (id, display_name) VALUES ('person:1', '12345')");
  }
  std::filesystem::create_directories(home.path() / "inbox");
  // The unnamed stream is destroyed at the end of the statement, so the file is written and closed
  // before the feed looks for it.
  std::ofstream(home.path() / "inbox" / "zomet-p.json")
      << R"({"platforms":{"x":{"conversations":[{"conversationId":"from-file","messages":[{"id":"m","text":"hi"}]}]}}})";

  app::ConversationsFeed feed(fixtures::process_openings());
  auto answer = app::load_conversations(feed);
  ASSERT_TRUE(answer) << answer.error();
  // The answer is a JSON string that holds the document's text, not the document as an object, so
  // it has to be parsed once more.
  ASSERT_TRUE(answer->is_string());
  auto parsed = util::parse_json(answer->get<std::string>());
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["_source"], "sqlite");
  EXPECT_EQ((*parsed)["platforms"]["x"]["conversations"][0]["conversationId"], "from-file");
  // An imported file is removed, so the next load does not find it again.
  EXPECT_FALSE(std::filesystem::exists(home.path() / "inbox" / "zomet-p.json"));
  auto db = open_store();
  EXPECT_EQ(testing_support::scalar(db, "SELECT display_name FROM people WHERE id = 'person:1'"),
            "NULL");
}

TEST(LoadConversations, answers_the_openers_error_unchanged) {
  TempHome home;
  // A plain file named data stands where a folder is needed, so creating the folder fails and the
  // store cannot be opened.
  std::ofstream(home.path() / "data") << "a file where the data folder belongs";
  app::ConversationsFeed feed(fixtures::process_openings());
  auto answer = app::load_conversations(feed);
  ASSERT_FALSE(answer);
  // Finding the prefix at position 0 shows that no layer above has put its own words in front of
  // the opener's error.
  EXPECT_EQ(answer.error().rfind("Failed to create data dir: ", 0), 0u) << answer.error();
}

}  // namespace
}  // namespace local_state
