/*
 * Reads conversations and messages from SQLite and shapes them into records and JSON. Each query
 * selects a fixed column list, and a mapper reads those columns by position through RowReader, so
 * the SQL text, the mapper and the struct's field order must change together. The listings then
 * reach callers as records, or as JSON arrays through the functions in `commands`, while
 * db_message_json builds the looser message object that leaves out absent fields. No state is kept
 * between calls; a failing step ends the query with a kListLabels prefix before SQLite's message.
 */
#include "store/queries.h"

#include <algorithm>
#include <string>

#include "store/record_json.h"
#include "store/statements.h"

namespace local_state {

using util::Json;
using util::Result;
using util::sqlite::Statement;

namespace {

// The order of the conversations' listings, most recently active first: every listing that must
// agree on it (the keys and the rows) says it with this one text, so SQLite reads them alike.
constexpr std::string_view kActivityOrder = " ORDER BY last_activity_at DESC";

// Sixteen columns in the order of Conversation's fields. Most are text, so swapping two of them
// here alone raises no error: the values land in each other's fields.
constexpr std::string_view kConversationColumns =
    "platform, conversation_id, account_id, conversation_type, name, last_activity_at, "
    "unread_count, has_replied, last_message_text, last_message_at, participants_json, subject, "
    "avatar_url, owner_id, is_active, created_at_platform";

Result<Conversation> map_conversation(const Statement& row) {
  RowReader read(row);
  // The position of a read picks its column: the seventh, integer(), takes column index 6,
  // unread_count. text() stands where the schema says NOT NULL, the optional reads where NULL is
  // allowed.
  Conversation conversation{
      read.text(),          read.text(),          read.optional_text(), read.optional_text(),
      read.optional_text(), read.optional_text(), read.integer(),       read.optional_flag(),
      read.optional_text(), read.optional_text(), read.optional_text(), read.optional_text(),
      read.optional_text(), read.optional_text(), read.optional_flag(), read.optional_text()};
  return read.finish(std::move(conversation));
}

// The stored JSON text parsed when it is an array, else an empty array.
Json array_or_empty(const std::string& text) {
  auto parsed = util::parse_json(text);
  // Text can parse and still be no array: `null` and `{"a":1}` both end as [], so readers can
  // iterate the result without checking its type.
  if (parsed && parsed->is_array()) return std::move(*parsed);
  return Json::array();
}

}  // namespace

Json to_json(const Conversation& c) {
  // An unknown flag stays null, apart from false. participantsJson carries the stored text as one
  // JSON string; it is not parsed here.
  return Json{{"platform", c.platform},
              {"conversationId", c.conversation_id},
              {"accountId", nullable(c.account_id)},
              {"conversationType", nullable(c.conversation_type)},
              {"name", nullable(c.name)},
              {"lastActivityAt", nullable(c.last_activity_at)},
              {"unreadCount", c.unread_count},
              {"hasReplied", nullable(c.has_replied)},
              {"lastMessageText", nullable(c.last_message_text)},
              {"lastMessageAt", nullable(c.last_message_at)},
              {"participantsJson", nullable(c.participants_json)},
              {"subject", nullable(c.subject)},
              {"avatarUrl", nullable(c.avatar_url)},
              {"ownerId", nullable(c.owner_id)},
              {"isActive", nullable(c.is_active)},
              {"createdAt", nullable(c.created_at)}};
}

Json to_json(const Message& m) {
  // The four ...Json fields go out as stored text, unparsed, unlike in db_message_json, which
  // turns the same columns into real JSON values.
  return Json{{"platform", m.platform},
              {"conversationId", m.conversation_id},
              {"messageId", m.message_id},
              {"senderId", nullable(m.sender_id)},
              {"senderName", nullable(m.sender_name)},
              {"text", nullable(m.text)},
              {"timestamp", nullable(m.timestamp)},
              {"type", nullable(m.type)},
              {"replyToId", nullable(m.reply_to_id)},
              {"isFromMe", nullable(m.is_from_me)},
              {"editedAt", nullable(m.edited_at)},
              {"deletedAt", nullable(m.deleted_at)},
              {"deliveryStatus", nullable(m.delivery_status)},
              {"attachmentsJson", nullable(m.attachments_json)},
              {"reactionsJson", nullable(m.reactions_json)},
              {"mentionsJson", nullable(m.mentions_json)},
              {"platformMetaJson", nullable(m.platform_meta_json)}};
}

Result<std::vector<Conversation>> list_conversations(Connection& db,
                                                     const std::optional<std::string>& platform,
                                                     int64_t limit) {
  // SQLite reads a negative LIMIT as no limit, so without this clamp -1 would return the whole
  // table instead of no rows.
  const int64_t bounded = std::max<int64_t>(limit, 0);
  std::string sql = "SELECT " + std::string(kConversationColumns) + " FROM conversations";
  // The limit's placeholder number depends on the filter: ?2 after the platform, ?1 without one.
  // The arguments of read_rows follow the same order.
  if (platform) {
    sql += " WHERE platform = ?1" + std::string(kActivityOrder) + " LIMIT ?2";
    return read_rows(db, kListLabels, sql, map_conversation, *platform, bounded);
  }
  sql += std::string(kActivityOrder) + " LIMIT ?1";
  return read_rows(db, kListLabels, sql, map_conversation, bounded);
}

Result<std::vector<ConversationKey>> list_conversation_keys(Connection& db, int64_t limit) {
  const std::string sql = "SELECT platform, conversation_id FROM conversations" +
                          std::string(kActivityOrder) + " LIMIT ?1";
  return read_rows(
      db, kListLabels, sql,
      [](const Statement& row) {
        RowReader read(row);
        // Both reads return strings, so their order decides which is the platform. Braces fix it
        // left to right; call parentheses would leave it to the compiler.
        ConversationKey key{read.text(), read.text()};
        return read.finish(std::move(key));
      },
      std::max<int64_t>(limit, 0));
}

Result<std::vector<Conversation>> get_conversations(Connection& db,
                                                    const std::vector<ConversationKey>& keys) {
  // Prepared once and bound again for each key. The two columns are the table's primary key, so a
  // key finds at most one row.
  auto statement = db.prepare("SELECT " + std::string(kConversationColumns) +
                              " FROM conversations WHERE platform = ?1 AND conversation_id = ?2");
  if (!statement) return util::fail(std::string(kListLabels.prepare) + statement.error());
  std::vector<Conversation> found;
  found.reserve(keys.size());
  for (const ConversationKey& key : keys) {
    if (auto bound = statement->bind(key.first, key.second); !bound)
      return util::fail(std::string(kListLabels.bind) + bound.error());
    auto row = util::sqlite::first_row(*statement, map_conversation);
    if (!row) return util::fail(std::string(kListLabels.rows) + row.error());
    // The outer result tells whether the query ran, the inner optional whether the row exists.
    // Keys A, B, C with B gone give the rows A, C, so match results by key, not by index. A key
    // given twice gives its row twice.
    if (*row) found.push_back(std::move(**row));
  }
  return found;
}

Result<std::vector<Message>> get_messages(Connection& db, std::string_view platform,
                                          std::string_view conversation_id, int64_t limit) {
  // rowid settles equal timestamps, so the limit cuts at a definite place. It cuts off the newest
  // end: 700 messages with a limit of 500 lose the latest 200. Timestamps compare as text.
  const std::string sql = "SELECT " + std::string(kMessageColumns) +
                          " FROM messages WHERE platform = ?1 AND conversation_id = ?2"
                          " ORDER BY timestamp ASC, rowid ASC LIMIT ?3";
  return read_rows(db, kListLabels, sql, map_message, platform, conversation_id,
                   std::max<int64_t>(limit, 0));
}

Result<Message> map_message(const Statement& row) {
  RowReader read(row);
  // Follows kMessageColumns: is_from_me is the tenth read, column index 9, and the only flag among
  // text fields.
  Message message{read.text(),          read.text(),          read.text(),
                  read.optional_text(), read.optional_text(), read.optional_text(),
                  read.optional_text(), read.optional_text(), read.optional_text(),
                  read.optional_flag(), read.optional_text(), read.optional_text(),
                  read.optional_text(), read.optional_text(), read.optional_text(),
                  read.optional_text(), read.optional_text()};
  return read.finish(std::move(message));
}

void insert_string(Json& object, std::string_view key, const std::optional<std::string>& value) {
  // An absent or empty value does not erase: an entry already under the key stays.
  if (value && !value->empty()) object[std::string(key)] = *value;
}

Json db_message_json(const Message& m) {
  Json object = Json::object();
  object["id"] = m.message_id;
  object["messageId"] = m.message_id;
  insert_string(object, "senderId", m.sender_id);
  insert_string(object, "senderName", m.sender_name);
  insert_string(object, "text", m.text);
  insert_string(object, "timestamp", m.timestamp);
  insert_string(object, "type", m.type);
  // Tests presence, not truth: a stored 0 is written as false, and only NULL leaves the key out.
  if (m.is_from_me) object["isFromMe"] = *m.is_from_me;
  insert_string(object, "editedAt", m.edited_at);
  insert_string(object, "deletedAt", m.deleted_at);
  insert_string(object, "deliveryStatus", m.delivery_status);
  if (m.reply_to_id && !m.reply_to_id->empty())
    object["replyTo"] = Json{{"messageId", *m.reply_to_id}};
  // NULL leaves the key out, while stored text that is broken or no array gives []. A reader can
  // thus tell "nothing stored" from "nothing usable".
  if (m.attachments_json) object["attachments"] = array_or_empty(*m.attachments_json);
  if (m.reactions_json) object["reactions"] = array_or_empty(*m.reactions_json);
  if (m.mentions_json) object["mentions"] = array_or_empty(*m.mentions_json);
  if (m.platform_meta_json) {
    auto parsed = util::parse_json(*m.platform_meta_json);
    // Any JSON type is kept here, not just arrays. Text that fails to parse and the stored text
    // `null` both come out as null.
    object["platformMeta"] = parsed ? std::move(*parsed) : Json(nullptr);
  }
  return object;
}

namespace commands {

Result<util::OrderedJson> db_list_conversations(Connection& db,
                                                const std::optional<std::string>& platform,
                                                std::optional<int64_t> limit) {
  // The default applies only when no limit is given: an explicit 0 stays 0 and gives an empty
  // array. map converts the rows on success and passes an error through unchanged.
  return list_conversations(db, platform, limit.value_or(200)).map(json_array<Conversation>);
}

Result<util::OrderedJson> db_get_messages(Connection& db, std::string_view platform,
                                          std::string_view conversation_id,
                                          std::optional<int64_t> limit) {
  return get_messages(db, platform, conversation_id, limit.value_or(500)).map(json_array<Message>);
}

}  // namespace commands

}  // namespace local_state
