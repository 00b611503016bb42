/*
 * Follows an iMessage state from memory to stored rows: the state becomes a platform document, the
 * document is ingested, and connections and conversations are read back with SQL. The lookup of a
 * chat's newest row id is tested separately, on rows inserted by hand, down to its query plan.
 * Tests with a store create a TempHome first, so on leaving the test the store is destroyed before
 * it.
 */
#include "store/imessage_payload.h"

#include <gtest/gtest.h>

#include "sources/imessage_records.h"
#include "store/connections.h"
#include "store/ingest.h"
#include "support/temp_home.h"

namespace {

using testing_support::scalar;

// The one message is both lastMessage and the sole entry of messages, so the expected document
// carries it twice.
imessage::PlatformState one_chat() {
  imessage::Message message{.id = "7",
                            .senderId = "me",
                            .text = "hi",
                            .timestamp = "2024-05-01T12:00:00.000Z",
                            .type = "text",
                            .isFromMe = true,
                            .deliveryStatus = "sent",
                            .reactions = {},
                            .attachments = {},
                            .replyTo = std::nullopt};
  imessage::Conversation chat{.conversationId = "3",
                              .participants = {{"+15551230001", "Ann"}},
                              .lastMessage = message,
                              .messages = {message},
                              .lastActivityAt = "2024-05-01T12:00:00.000Z"};
  return {.enabled = true, .lastFetched = "2024-05-01T12:00:01+00:00", .conversations = {chat}};
}

// Comparing the whole text also pins what is left out: empty reactions and attachments and the
// unset replyTo leave no member, while platform and an unreadCount of 0 appear though the state
// sets neither.
TEST(MessagesPayload, wraps_the_state_as_the_imessage_platform_with_the_one_local_account) {
  const util::Json document = local_state::imessage_payload_json(one_chat());
  EXPECT_EQ(
      util::dump_compact(document),
      R"({"_profile":{"id":"imessage","name":"imessage"},"platforms":{"imessage":{)"
      R"("accounts":[{"displayName":"iMessage","id":"imessage:local","platform":"imessage","platformUserId":"local"}],)"
      R"("conversations":[{"conversationId":"3","lastActivityAt":"2024-05-01T12:00:00.000Z",)"
      R"("lastMessage":{"deliveryStatus":"sent","id":"7","isFromMe":true,"senderId":"me","text":"hi","timestamp":"2024-05-01T12:00:00.000Z","type":"text"},)"
      R"("messages":[{"deliveryStatus":"sent","id":"7","isFromMe":true,"senderId":"me","text":"hi","timestamp":"2024-05-01T12:00:00.000Z","type":"text"}],)"
      R"("participants":[{"id":"+15551230001","name":"Ann"}],"platform":"imessage","unreadCount":0}],)"
      R"("enabled":true,"lastFetched":"2024-05-01T12:00:01+00:00"}}})");
  // An equal state must give an equal document, so nothing in it may come from the clock.
  EXPECT_EQ(local_state::imessage_payload_json(one_chat()), document);
}

TEST(MessagesPayload, an_empty_state_binds_the_declared_connection_and_writes_no_conversation) {
  testing_support::TempHome home;
  auto db = testing_support::open_store();
  ASSERT_TRUE(local_state::ensure_declared(db, "imessage", "local", "iMessage"));
  imessage::PlatformState empty{
      .enabled = true, .lastFetched = "2024-05-01T12:00:01+00:00", .conversations = {}};
  ASSERT_TRUE(local_state::ingest_zomet_json(db, local_state::imessage_payload_json(empty)));
  // The external id is the account's platformUserId; the source row keeps the account's full id.
  EXPECT_EQ(scalar(db, "SELECT external_id FROM connections WHERE platform = 'imessage'"), "local");
  EXPECT_EQ(scalar(db, "SELECT account_id FROM connection_sources"), "imessage:local");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM conversations"), "0");
}

TEST(MessagesPayload, without_a_declared_connection_the_conversations_are_written_all_the_same) {
  testing_support::TempHome home;
  auto db = testing_support::open_store();
  // The payload's conversations carry no accountId, so the account gate has nothing to refuse.
  ASSERT_TRUE(local_state::ingest_zomet_json(db, local_state::imessage_payload_json(one_chat())));
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM connections"), "0");
  EXPECT_EQ(scalar(db, "SELECT conversation_id FROM conversations WHERE platform = 'imessage'"),
            "3");
}

}  // namespace

namespace {

TEST(MessagesNewestStored, is_the_largest_row_id_of_the_chat_read_through_its_index) {
  testing_support::TempHome home;
  auto db = testing_support::open_store();
  // Ids compare as numbers ("10" after "9"); other chats and platforms do not count.
  for (const char* sql :
       {"INSERT INTO messages (platform, conversation_id, message_id) VALUES ('imessage', '3', "
        "'9'), "
        "('imessage', '3', '10'), ('imessage', '4', '99'), ('whatsapp', '3', '500')"})
    ASSERT_TRUE(db.exec(sql));
  EXPECT_EQ(local_state::newest_imessage_row(db, "3"), util::Result<std::optional<int64_t>>(10));
  EXPECT_EQ(local_state::newest_imessage_row(db, "5"),
            util::Result<std::optional<int64_t>>(std::nullopt));
  auto plan = db.prepare(
      "EXPLAIN QUERY PLAN SELECT CAST(message_id AS INTEGER) FROM messages "
      "WHERE platform = 'imessage' AND conversation_id = '3' ORDER BY CAST(message_id AS INTEGER) "
      "DESC LIMIT 1");
  ASSERT_TRUE(plan) << plan.error();
  // Column 3 of EXPLAIN QUERY PLAN is the readable detail. A failing step ends the loop as the
  // last row does, and the comparison then sees a shorter text.
  std::string steps;
  while (plan->step().value_or(false)) steps += plan->text(3).value_or("") + ";";
  // A single SEARCH step means the index already yields the rows in order; a sort would add a step
  // to this text.
  EXPECT_EQ(steps, "SEARCH messages USING INDEX idx_messages_imessage_row (conversation_id=?);");
}

}  // namespace
