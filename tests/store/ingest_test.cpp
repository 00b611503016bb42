/*
 * Exercises the snapshot ingest against a fresh store in each test: a JSON document goes in, and
 * the returned counts, the error text and the rows read back by SQL are compared with literals.
 * Ids made up for messages without one are checked against a second implementation of the hash,
 * kept apart from the store's code so that a mistake in one is not repeated in the other. Failures
 * are provoked with SQLite triggers that refuse chosen inserts, which shows both the error wording
 * and that a failed ingest is undone as a whole.
 */
#include "store/ingest.h"

#include <gtest/gtest.h>

#include "store/connections.h"
#include "store/statuses.h"
#include "support/temp_home.h"

namespace {

using local_state::ingest_zomet_json;
using testing_support::exec;
using testing_support::open_store;
using testing_support::scalar;
using testing_support::TempHome;
using util::Json;

Json parse(const char* text) {
  auto value = util::parse_json(text);
  EXPECT_TRUE(value) << text;
  return value.value_or(Json());
}

// For ingests that must succeed; tests that expect an error call ingest_zomet_json directly.
local_state::IngestResult ingest(local_state::Connection& db, const Json& document) {
  auto result = ingest_zomet_json(db, document);
  EXPECT_TRUE(result) << result.error();
  return result.value_or(local_state::IngestResult{});
}

// SipHash-1-3 with a zero key, written out independently of the production code.
uint64_t reference_siphash13(const std::string& bytes) {
  auto rotl = [](uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
           v3 = 0x7465646279746573ULL;
  // One SipHash round over the four state words. Each line uses results of the ones before it, so
  // their order is part of the hash.
  auto round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  size_t n = bytes.size();
  size_t i = 0;
  // Whole blocks of 8 bytes, assembled little-endian whatever the machine's own order. Each goes
  // into v3 before the round and into v0 after it; one round per block is the 1 in 1-3.
  for (; i + 8 <= n; i += 8) {
    uint64_t m = 0;
    // The cast to uint8_t has to come first: where char is signed, a 0xff separator widened
    // directly would fill the upper bits with ones.
    for (int k = 0; k < 8; ++k) m |= uint64_t(uint8_t(bytes[i + k])) << (8 * k);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The final block holds the 0 to 7 leftover bytes, with the length modulo 256 in its top byte.
  // The test below hashes 35 bytes, 27 of text and separators and 8 of position: four whole
  // blocks, then 3 bytes under a length of 35.
  uint64_t last = uint64_t(n & 0xff) << 56;
  for (size_t k = 0; i + k < n; ++k) last |= uint64_t(uint8_t(bytes[i + k])) << (8 * k);
  v3 ^= last;
  round();
  v0 ^= last;
  // Separates the input from the finish; the three rounds after it are the 3 in 1-3.
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// The literal ids would catch a change made to both hashes alike; the loop then covers more
// positions than the literals do.
TEST(FallbackMessageId, matches_known_values_and_an_independent_hash) {
  Json message = parse(R"({"senderId":"me","timestamp":"2024-01-01T00:00:00Z","text":"hi"})");
  EXPECT_EQ(local_state::fallback_message_id(message, 0), "fallback:f07fc6c672e0bf09");
  EXPECT_EQ(local_state::fallback_message_id(message, 1), "fallback:9cdadda99b2cce12");
  // 300 needs a second byte and the last value has eight different ones, so a position cut short
  // or written in the wrong byte order would show.
  for (uint64_t position : {0ULL, 1ULL, 300ULL, 0x0102030405060708ULL}) {
    // Every field ends in 0xff, a byte that UTF-8 text cannot contain, so text moved from one
    // field to the next changes the hash. The literal is split because a hex escape swallows all
    // hex digits after it, here the 2024 of the timestamp.
    std::string bytes =
        "me\xff"
        "2024-01-01T00:00:00Z\xff"
        "hi\xff";
    for (int k = 0; k < 8; ++k) bytes += char((position >> (8 * k)) & 0xff);
    char hex[17];
    // Leading zeros are not written, so a small hash gives fewer than 16 digits. The buffer holds
    // 16 and the terminator.
    snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(reference_siphash13(bytes)));
    EXPECT_EQ(local_state::fallback_message_id(message, position), std::string("fallback:") + hex);
  }
  // Absent members contribute nothing but their separator; a non-object has all three absent.
  EXPECT_EQ(local_state::fallback_message_id(Json(5), 0),
            local_state::fallback_message_id(Json::object(), 0));
}

TEST(Ingest, document_without_platforms_object_changes_nothing) {
  TempHome home;
  auto db = open_store();
  for (const char* text : {R"({})", R"({"platforms":[]})", R"([1,2])"}) {
    auto result = ingest(db, parse(text));
    EXPECT_EQ(result.conversations + result.messages + result.handles + result.people, 0u);
  }
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM conversations"), "0");
}

TEST(Ingest, writes_conversations_messages_and_people_and_counts_them) {
  TempHome home;
  auto db = open_store();
  // A message with an id, one without and the bare number 7 make three messages. The conversation
  // has no name of its own and takes Ann from its participant.
  auto result = ingest(db, parse(R"({"platforms":{"imessage":{"conversations":[
    {"conversationId":"c1","participants":[{"id":"+15551234567","name":"Ann"}],
     "lastMessage":{"text":"hi","timestamp":"2024-01-01T00:00:01Z"},"unreadCount":2,
     "messages":[{"id":"m1","senderId":"+15551234567","text":"hello","isFromMe":false,
                  "attachments":{"b":1,"a":[null]}},
                 {"senderId":"me","text":"hi","raw":{"z":1,"y":null}}, 7]}]}}})"));
  EXPECT_EQ(result.conversations, 1u);
  EXPECT_EQ(result.messages, 3u);
  EXPECT_EQ(result.handles, 1u);
  EXPECT_EQ(result.people, 1u);
  EXPECT_EQ(scalar(db,
                   "SELECT name || '|' || unread_count || '|' || kind || '|' || last_message_text "
                   "FROM conversations"),
            "Ann|2|person|hi");
  // JSON members are stored with their keys sorted, so the b, a of the input comes back as a, b.
  EXPECT_EQ(scalar(db, "SELECT attachments_json FROM messages WHERE message_id = 'm1'"),
            R"({"a":[null],"b":1})");
  EXPECT_EQ(scalar(db, "SELECT is_from_me FROM messages WHERE message_id = 'm1'"), "0");
  EXPECT_EQ(scalar(db, "SELECT raw_json FROM message_raw"), R"({"y":null,"z":1})");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM message_raw"), "1");
  // The non-object element is stored under its fallback id with nothing else but the account.
  std::string fallback = local_state::fallback_message_id(Json(7), 2);
  // COALESCE returns the first column that is not null, so the fixed text appears only when all
  // three are null.
  EXPECT_EQ(scalar(db,
                   "SELECT COALESCE(sender_id, text, type, 'all null') FROM messages "
                   "WHERE message_id = '" +
                       fallback + "'"),
            "all null");
  EXPECT_EQ(scalar(db, "SELECT display_name FROM people"), "Ann");
}

TEST(Ingest, reingest_replaces_activity_and_keeps_what_the_document_leaves_out) {
  TempHome home;
  auto db = open_store();
  ingest(db, parse(R"({"platforms":{"slack":{"conversations":[
    {"conversationId":"c1","conversationType":"channel","name":"general","subject":"topic",
     "participants":[{"id":"u1"}],"lastActivityAt":"2024-01-02","unreadCount":4,"hasReplied":true,
     "lastMessage":{"text":"t","timestamp":"2024-01-02"},
     "messages":[{"id":"m1","text":"first","attachments":[1]}]}]}}})"));
  ingest(db, parse(R"({"platforms":{"slack":{"conversations":[
    {"conversationId":"c1","conversationType":"dm",
     "messages":[{"id":"m1","senderName":"Bo","attachments":null}]}]}}})"));

  // The type and the kind part ways here: channel made the kind feed, and the later dm changes the
  // type alone.
  struct Case {
    const char* column;
    const char* expected;
  } cases[] = {
      {"last_activity_at", "NULL"},               // always replaced
      {"unread_count", "0"},                      // always replaced
      {"last_message_text", "NULL"},              // always replaced
      {"last_message_at", "NULL"},                // always replaced
      {"name", "general"},                        // kept
      {"subject", "topic"},                       // kept
      {"has_replied", "1"},                       // kept
      {"participants_json", R"([{"id":"u1"}])"},  // kept
      {"conversation_type", "dm"},                // follows the new value
      {"kind", "feed"},                           // set only while NULL
  };
  for (const Case& c : cases)
    EXPECT_EQ(scalar(db, std::string("SELECT ") + c.column + " FROM conversations"), c.expected)
        << c.column;
  // The absent text stays, while an explicit null replaces the attachments [1] with the JSON text
  // null. An SQL NULL in any of the three would have made the whole concatenation NULL.
  EXPECT_EQ(
      scalar(db, "SELECT text || '|' || sender_name || '|' || attachments_json FROM messages"),
      "first|Bo|null");
}

// The two messages agree in every hashed field and are told apart by their positions, 0 and 1. The
// second ingest arrives at the same ids and so adds no row. Sorted by id, position 1 comes first.
TEST(Ingest, fallback_ids_are_stable_per_position) {
  TempHome home;
  auto db = open_store();
  const char* text = R"({"platforms":{"x":{"conversations":[{"conversationId":"c","messages":[
    {"senderId":"me","timestamp":"2024-01-01T00:00:00Z","text":"hi"},
    {"senderId":"me","timestamp":"2024-01-01T00:00:00Z","text":"hi"}]}]}}})";
  ingest(db, parse(text));
  ingest(db, parse(text));
  EXPECT_EQ(scalar(db,
                   "SELECT group_concat(message_id, ' ') FROM (SELECT message_id FROM messages "
                   "ORDER BY message_id)"),
            "fallback:9cdadda99b2cce12 fallback:f07fc6c672e0bf09");
}

// An unread count has to be an integer that fits in 64 signed bits: 5.0, "5" and
// 9223372036854775808, one past the maximum, become 0, while -3 and the maximum itself are kept.
// The ids 12 and "" are skipped along with their messages. Rowid order shows email written before
// x, although the document names x first.
TEST(Ingest, type_strictness_of_counts_ids_and_platform_order) {
  TempHome home;
  auto db = open_store();
  auto result = ingest(db, parse(R"({"platforms":{
    "x":{"conversations":[{"conversationId":"a","unreadCount":5.0},
                          {"conversationId":"b","unreadCount":"5"},
                          {"conversationId":"c","unreadCount":9223372036854775808},
                          {"conversationId":"d","unreadCount":-3},
                          {"conversationId":12,"messages":[{"id":"lost"}]},
                          {"conversationId":""}]},
    "email":{"conversations":[{"conversationId":"e","unreadCount":9223372036854775807}]}}})"));
  EXPECT_EQ(result.conversations, 5u);
  EXPECT_EQ(result.messages, 0u);
  EXPECT_EQ(scalar(db,
                   "SELECT group_concat(conversation_id || '=' || unread_count, ' ') FROM "
                   "(SELECT conversation_id, unread_count FROM conversations ORDER BY rowid)"),
            "e=9223372036854775807 a=0 b=0 c=0 d=-3");
}

TEST(Ingest, excluded_conversations_are_skipped_in_every_pass) {
  TempHome home;
  auto db = open_store();
  // The status is set before the store has any conversation c1, and must hold back its message and
  // participant all the same.
  ASSERT_TRUE(local_state::set_conversation_status(db, "x", "c1", "excluded", std::nullopt));
  auto result = ingest(db, parse(R"({"platforms":{"x":{"conversations":[
    {"conversationId":"c1","participants":[{"id":"p1"}],"messages":[{"id":"m"}]},
    {"participants":[{"id":"p2"}]}]}}})"));
  EXPECT_EQ(result.conversations, 0u);
  // The conversation without an id is left out of the conversation pass but not of the people pass.
  EXPECT_EQ(result.handles, 1u);
  EXPECT_EQ(scalar(db, "SELECT id FROM person_handles"), "x:p2");
}

TEST(Ingest, failed_ingest_leaves_nothing_behind) {
  TempHome home;
  auto db = open_store();
  // Only the message "bad" is refused, and it follows the conversation and the message "ok" in the
  // document, so empty tables show that the whole ingest was rolled back.
  exec(db,
       "CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.message_id = 'bad' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto result = ingest_zomet_json(db, parse(R"({"platforms":{"x":{
    "accounts":[{"id":"acc"}],
    "conversations":[{"conversationId":"c1","messages":[{"id":"ok"},{"id":"bad"}]}]}}})"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Failed to upsert message: refused");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM conversations"), "0");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM messages"), "0");
  // The error path must end the transaction as well, or later writes on this connection would join
  // it.
  EXPECT_FALSE(db.in_transaction());
}

TEST(Ingest, conversation_error_names_the_conversation) {
  TempHome home;
  auto db = open_store();
  exec(db,
       "CREATE TRIGGER refuse BEFORE INSERT ON conversations "
       "BEGIN SELECT RAISE(ABORT, 'no room'); END");
  auto result = ingest_zomet_json(
      db, parse(R"({"platforms":{"x":{"conversations":[{"conversationId":"c9"}]}}})"));
  ASSERT_FALSE(result);
  // Unlike the message error, this one carries the id, followed by the reason SQLite reports.
  EXPECT_EQ(result.error(), "Failed to upsert conversation c9: no room");
}

TEST(KnownMessageIds, answers_the_ids_of_one_platform) {
  TempHome home;
  auto db = open_store();
  ingest(
      db,
      parse(
          R"({"platforms":{"email":{"conversations":[{"conversationId":"t","messages":[{"id":"a"},{"id":"b"}]}]},
                                    "x":{"conversations":[{"conversationId":"t","messages":[{"id":"c"}]}]}}})"));
  // Both platforms have a conversation t, so a lookup that left out the platform would return c
  // too.
  auto ids = local_state::known_message_ids(db, "email");
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(*ids, (std::unordered_set<std::string>{"a", "b"}));
  // X'35' is a blob, and SQLite does not turn blobs into text on insert. One id of that type fails
  // the whole call instead of being left out of the set.
  exec(db,
       "INSERT INTO messages (platform, conversation_id, message_id) VALUES ('email', 't', X'35')");
  auto broken = local_state::known_message_ids(db, "email");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("collect known ids: ")) << broken.error();
}

}  // namespace
