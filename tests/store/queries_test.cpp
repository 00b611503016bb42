/*
 * Checks how conversations and messages are read from the SQLite store and how they are written as
 * JSON. The database tests make a TempHome, open the store and add rows with raw SQL. They then
 * read them back through the typed list functions or through the commands functions, which answer
 * with JSON. Order, limits, nulls and wrongly typed values are thus checked against rows the
 * readers did not write. The DocumentMessage tests need no store and work on values built in
 * memory.
 */
#include "store/queries.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace local_state {
namespace {

using testing_support::exec;
using testing_support::open_store;
using testing_support::TempHome;
using util::Json;

// The activity argument goes into the SQL as it stands, so a text value must bring its own quotes,
// as in "'2024-01-01'", while NULL goes in bare. The id is quoted here and so must not contain a
// single quote.
void add_conversation(Connection& db, const std::string& id, const std::string& activity) {
  exec(
      db,
      "INSERT INTO conversations (platform, conversation_id, last_activity_at) VALUES ('slack', '" +
          id + "', " + activity + ")");
}

TEST(ConversationQueries, list_is_latest_first_with_null_activity_cut_first) {
  TempHome home;
  auto db = open_store();
  add_conversation(db, "old", "'2024-01-01'");
  add_conversation(db, "none", "NULL");
  add_conversation(db, "new", "'2024-03-01'");
  // Dates are compared as text: '2025' sorts above '2024-03-01' because the fourth character
  // decides, so this row leads the full list.
  exec(db,
       "INSERT INTO conversations (platform, conversation_id, last_activity_at) VALUES ('', "
       "'blank', '2025')");

  auto all = list_conversations(db, std::nullopt, 10);
  ASSERT_TRUE(all) << all.error();
  std::vector<std::string> ids;
  for (const auto& c : *all) ids.push_back(c.conversation_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"blank", "new", "old", "none"}));

  // The slack rows in order are new, old, none. A limit of 2 drops none, which leaves old at index
  // 1.
  auto two = list_conversations(db, std::string("slack"), 2);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].conversation_id, "old");

  // An empty platform is a real filter that matches only the empty string. Passing nullopt instead
  // turns the filter off and gives all four rows.
  auto empty_platform = list_conversations(db, std::string(""), 10);
  ASSERT_TRUE(empty_platform);
  ASSERT_EQ(empty_platform->size(), 1u);
  EXPECT_EQ((*empty_platform)[0].conversation_id, "blank");

  // SQLite takes a negative LIMIT as no limit at all, so -1 handed straight to the query would
  // return every row. The command has to answer with an empty array.
  auto negative = commands::db_list_conversations(db, std::nullopt, -1);
  ASSERT_TRUE(negative);
  EXPECT_EQ(*negative, util::OrderedJson::array());
}

TEST(ConversationQueries, default_listing_answers_200_of_250) {
  TempHome home;
  auto db = open_store();
  // Rows c1 to c10 have no activity, the rest get '2024-0011' to '2024-0250'. The padding to four
  // digits makes text order equal number order. The latest 200 are therefore c250 down to c51, and
  // the null rows fall outside the cut.
  exec(db,
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
       "INSERT INTO conversations (platform, conversation_id, last_activity_at) "
       "SELECT 'x', 'c' || i, CASE WHEN i <= 10 THEN NULL ELSE printf('2024-%04d', i) END FROM n");
  auto listed = commands::db_list_conversations(db, std::nullopt, std::nullopt);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 200u);
  EXPECT_EQ((*listed)[0]["conversationId"], "c250");
  for (const auto& c : *listed) EXPECT_FALSE(c["lastActivityAt"].is_null());
}

TEST(ConversationQueries, records_write_every_key_sorted_with_nulls) {
  TempHome home;
  auto db = open_store();
  add_conversation(db, "c1", "NULL");
  exec(db,
       "INSERT INTO messages (platform, conversation_id, message_id) VALUES ('slack', 'c1', 'm1')");

  auto conversations = commands::db_list_conversations(db, std::nullopt, std::nullopt);
  ASSERT_TRUE(conversations);
  // The whole text is compared, so a missing key, an added key or another key order fails. Of the
  // columns the insert leaves out, unreadCount alone comes back as 0 instead of null.
  EXPECT_EQ(util::dump_compact(*conversations),
            R"([{"accountId":null,"avatarUrl":null,"conversationId":"c1","conversationType":null,)"
            R"("createdAt":null,"hasReplied":null,"isActive":null,"lastActivityAt":null,)"
            R"("lastMessageAt":null,"lastMessageText":null,"name":null,"ownerId":null,)"
            R"("participantsJson":null,"platform":"slack","subject":null,"unreadCount":0}])");

  auto messages = commands::db_get_messages(db, "slack", "c1", std::nullopt);
  ASSERT_TRUE(messages);
  EXPECT_EQ(
      util::dump_compact(*messages),
      R"([{"attachmentsJson":null,"conversationId":"c1","deletedAt":null,"deliveryStatus":null,)"
      R"("editedAt":null,"isFromMe":null,"mentionsJson":null,"messageId":"m1","platform":"slack",)"
      R"("platformMetaJson":null,"reactionsJson":null,"replyToId":null,"senderId":null,)"
      R"("senderName":null,"text":null,"timestamp":null,"type":null}])");
}

TEST(ConversationQueries, messages_are_the_oldest_first_null_timestamp_leading) {
  TempHome home;
  auto db = open_store();
  // The rows go in out of order, so insertion order cannot pass for sorting. SQLite puts NULL
  // before other values in an ascending sort, which brings m0 to the front. The row o1 has a date
  // older than m1 and would show up in second place if the conversation were not filtered.
  exec(db,
       "INSERT INTO messages (platform, conversation_id, message_id, timestamp) VALUES "
       "('x','c','m3','2024-03'), ('x','c','m1','2024-01'), ('x','c','m0',NULL), "
       "('x','c','m4','2024-04'), ('x','c','m2','2024-02'), ('x','other','o1','2000')");
  // The limit keeps the start of the ascending order, so the answer is the two oldest messages and
  // not the two newest.
  auto two = get_messages(db, "x", "c", 2);
  ASSERT_TRUE(two) << two.error();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].message_id, "m0");
  EXPECT_EQ((*two)[1].message_id, "m1");

  auto none = commands::db_get_messages(db, "x", "missing", std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, util::OrderedJson::array());
  auto negative = commands::db_get_messages(db, "x", "c", -5);
  ASSERT_TRUE(negative);
  EXPECT_EQ(*negative, util::OrderedJson::array());
}

// A conversations table as another writer may have made it: `name` without a declared type, so an
// integer stays an integer there.
constexpr const char* kLooseConversations =
    "CREATE TABLE conversations (platform TEXT NOT NULL, conversation_id TEXT NOT NULL, "
    "account_id TEXT, conversation_type TEXT, name, last_activity_at TEXT, "
    "unread_count INTEGER NOT NULL DEFAULT 0, has_replied INTEGER, last_message_text TEXT, "
    "last_message_at TEXT, participants_json TEXT, platform_meta_json TEXT, subject TEXT, "
    "avatar_url TEXT, owner_id TEXT, is_active INTEGER, created_at_platform TEXT, "
    "updated_at TEXT NOT NULL DEFAULT (datetime('now')), PRIMARY KEY (platform, conversation_id))";

// A stored value of another storage class fails the whole query instead of being converted.
TEST(ConversationQueries, a_wrong_stored_type_fails_the_query_with_collect) {
  struct Case {
    const char* what;
    const char* precreate;  // made before the store opens, or nullptr
    const char* insert;
    // True reads the messages of x/c, false lists the conversations.
    bool messages;
  };
  // Each value has to survive SQLite's column affinity in the wrong class. 1.5, 2.5 and 'yes'
  // cannot become integers without loss, and a blob is not converted. 42 would turn into the text
  // '42' in a TEXT column, hence the table with an untyped name.
  const Case cases[] = {
      {"real in is_from_me", nullptr,
       "INSERT INTO messages (platform, conversation_id, message_id, is_from_me) VALUES "
       "('x','c','m',1.5)",
       true},
      {"blob in sender_name", nullptr,
       "INSERT INTO messages (platform, conversation_id, message_id, sender_name) VALUES "
       "('x','c','m',x'41')",
       true},
      {"integer in name", kLooseConversations,
       "INSERT INTO conversations (platform, conversation_id, name) VALUES ('x','c',42)", false},
      {"text in has_replied", nullptr,
       "INSERT INTO conversations (platform, conversation_id, has_replied) VALUES ('x','c','yes')",
       false},
      {"real in unread_count", nullptr,
       "INSERT INTO conversations (platform, conversation_id, unread_count) VALUES ('x','c',2.5)",
       false},
  };
  for (const Case& c : cases) {
    TempHome home;
    if (c.precreate) {
      // SQLite can create a missing database file but not a missing directory. The raw connection
      // leaves scope at the end of this block, before the store opens the same file.
      std::filesystem::create_directories(home.db_path().parent_path());
      auto raw =
          Connection::open(home.db_path().string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      ASSERT_TRUE(raw);
      exec(*raw, c.precreate);
    }
    auto db = open_store();
    // A good row first: the error drops it too.
    exec(db,
         "INSERT INTO conversations (platform, conversation_id, last_activity_at) VALUES "
         "('x','a','9')");
    exec(db,
         "INSERT INTO messages (platform, conversation_id, message_id, timestamp) VALUES "
         "('x','c','a','0')");
    exec(db, c.insert);
    util::Result<util::OrderedJson> answer =
        c.messages ? commands::db_get_messages(db, "x", "c", std::nullopt)
                   : commands::db_list_conversations(db, std::nullopt, std::nullopt);
    ASSERT_FALSE(answer) << c.what;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The rest of the error text is left open.
    EXPECT_EQ(answer.error().rfind("collect: ", 0), 0u) << c.what << ": " << answer.error();
  }
}

TEST(ConversationQueries, non_zero_integers_read_as_true) {
  TempHome home;
  auto db = open_store();
  // -3 and 0 show that the flag is compared with zero, not with 1 and not by sign.
  exec(db,
       "INSERT INTO conversations (platform, conversation_id, has_replied, is_active) VALUES "
       "('x','c',-3,0)");
  auto listed = list_conversations(db, std::nullopt, 1);
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0].has_replied, std::optional<bool>(true));
  EXPECT_EQ((*listed)[0].is_active, std::optional<bool>(false));
}

TEST(DocumentMessage, keys_follow_presence_rules) {
  Message m;
  m.platform = "x";
  m.conversation_id = "c";
  m.message_id = "m1";
  // A message with only its keys set writes message_id twice, as id and messageId, and leaves out
  // the platform and the conversation.
  EXPECT_EQ(util::dump_compact(db_message_json(m)), R"({"id":"m1","messageId":"m1"})");

  // Empty text and an empty reply id drop their keys, but false is kept because is_from_me only
  // has to be set. Attachments and reactions that do not hold a JSON array become [], while a
  // platformMeta that does not parse becomes null. The mentions are parsed and written anew, which
  // puts "a" before "z".
  m.text = "";
  m.reply_to_id = "";
  m.sender_name = "Ann";
  m.is_from_me = false;
  m.attachments_json = "not json";
  m.reactions_json = R"({"a":1})";
  m.mentions_json = R"([{"z":1,"a":2}])";
  m.platform_meta_json = "not json";
  EXPECT_EQ(util::dump_compact(db_message_json(m)),
            R"({"attachments":[],"id":"m1","isFromMe":false,"mentions":[{"a":2,"z":1}],)"
            R"("messageId":"m1","platformMeta":null,"reactions":[],"senderName":"Ann"})");

  // Unlike the list fields, platformMeta takes any JSON value, so the text "7" becomes the number
  // 7.
  m.platform_meta_json = "7";
  m.reply_to_id = "r1";
  m.deleted_at = "2024";
  Json object = db_message_json(m);
  EXPECT_EQ(object["platformMeta"], 7);
  EXPECT_EQ(object["replyTo"], (Json{{"messageId", "r1"}}));
  EXPECT_EQ(object["deletedAt"], "2024");
}

TEST(DocumentMessage, insert_string_replaces_only_with_a_non_empty_value) {
  Json object{{"k", "old"}};
  // Null and empty both leave the old value, so a key cannot be cleared through insert_string.
  insert_string(object, "k", std::nullopt);
  insert_string(object, "k", std::string());
  EXPECT_EQ(object["k"], "old");
  insert_string(object, "k", std::string("new"));
  EXPECT_EQ(object["k"], "new");
}

}  // namespace
}  // namespace local_state
