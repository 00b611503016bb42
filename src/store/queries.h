// Conversation and message queries: the rows of `conversations` and `messages` as the store lists
// them, and the reshaping of one stored message into the message object of the conversations
// document. Every column is read with its storage class checked, so a wrong stored type fails the
// whole query with "collect: ..." instead of turning into a silent conversion.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/open.h"
#include "util/json.h"

namespace local_state {

struct Conversation {
  std::string platform;
  std::string conversation_id;
  std::optional<std::string> account_id;
  std::optional<std::string> conversation_type;
  std::optional<std::string> name;
  std::optional<std::string> last_activity_at;
  int64_t unread_count = 0;
  std::optional<bool> has_replied;
  std::optional<std::string> last_message_text;
  std::optional<std::string> last_message_at;
  std::optional<std::string> participants_json;
  std::optional<std::string> subject;
  std::optional<std::string> avatar_url;
  std::optional<std::string> owner_id;
  std::optional<bool> is_active;
  std::optional<std::string>
      created_at;  // created_at_platform: the group's creation on its platform
};

struct Message {
  std::string platform;
  std::string conversation_id;
  std::string message_id;
  std::optional<std::string> sender_id;
  std::optional<std::string> sender_name;
  std::optional<std::string> text;
  std::optional<std::string> timestamp;
  std::optional<std::string> type;
  std::optional<std::string> reply_to_id;
  std::optional<bool> is_from_me;
  std::optional<std::string> edited_at;
  std::optional<std::string> deleted_at;
  std::optional<std::string> delivery_status;
  std::optional<std::string> attachments_json;
  std::optional<std::string> reactions_json;
  std::optional<std::string> mentions_json;
  std::optional<std::string> platform_meta_json;
};

// camelCase keys in sorted order; every field written, absent ones as null.
util::Json to_json(const Conversation& conversation);
util::Json to_json(const Message& message);

// The seventeen message columns in record order, for every query that reads messages.
inline constexpr std::string_view kMessageColumns =
    "platform, conversation_id, message_id, sender_id, sender_name, text, timestamp, type, "
    "reply_to_id, is_from_me, edited_at, deleted_at, delivery_status, attachments_json, "
    "reactions_json, mentions_json, platform_meta_json";

// The conversations with the latest last_activity_at first (NULL last), of one platform or of
// all, at most `limit` (a negative limit counts as 0).
// Errors: "prepare: {}", "query: {}", "collect: {}".
util::Result<std::vector<Conversation>> list_conversations(
    Connection& db, const std::optional<std::string>& platform, int64_t limit);

// The keys of the conversations list_conversations lists of all platforms, in its order; reading
// the keys alone costs a fraction of reading the rows. Errors as list_conversations.
util::Result<std::vector<ConversationKey>> list_conversation_keys(Connection& db, int64_t limit);

// The rows of the conversations with these keys, in their order; a key with no row is left out.
// Errors as list_conversations.
util::Result<std::vector<Conversation>> get_conversations(Connection& db,
                                                          const std::vector<ConversationKey>& keys);

// The oldest `limit` messages of a conversation (negative counts as 0), oldest first (a NULL
// timestamp first). Errors as list_conversations.
util::Result<std::vector<Message>> get_messages(Connection& db, std::string_view platform,
                                                std::string_view conversation_id, int64_t limit);

// Reads the current row's seventeen columns (kMessageColumns) by position.
util::Result<Message> map_message(const util::sqlite::Statement& row);

// Puts `value` under `key` (replacing an entry) only when it is present and not empty.
void insert_string(util::Json& object, std::string_view key,
                   const std::optional<std::string>& value);

// The message object of the conversations document: the snapshot document's message keys plus
// "messageId". Never fails: stored JSON that does not parse gives [] (attachments, reactions,
// mentions) or null (platformMeta).
util::Json db_message_json(const Message& message);

// The functions behind the store-facing commands; the caller holds the store's lock.
namespace commands {

// The array of conversation records (limit 200 when absent).
util::Result<util::OrderedJson> db_list_conversations(Connection& db,
                                                      const std::optional<std::string>& platform,
                                                      std::optional<int64_t> limit);
// The array of message records (limit 500 when absent).
util::Result<util::OrderedJson> db_get_messages(Connection& db, std::string_view platform,
                                                std::string_view conversation_id,
                                                std::optional<int64_t> limit);

}  // namespace commands

}  // namespace local_state
