#include "store/conversations_document.h"

#include <map>
#include <set>
#include <utility>

#include "store/connections.h"
#include "store/queries.h"
#include "store/statements.h"
#include "store/statuses.h"
#include "util/time.h"

namespace local_state {

using util::fail;
using util::Json;
using util::Result;
using util::Status;

namespace {

constexpr int64_t kConversationLimit = 1000;
constexpr int64_t kMessageLimit = 500;

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

Json& platform_object(Json& platforms, const std::string& platform) {
  Json& object = platforms[platform];
  if (object.is_null()) object = Json{{"accounts", Json::array()}, {"conversations", Json::array()}};
  return object;
}

Json account_object(const ConnectionRecord& c, const ConnectionSource& source) {
  const bool slack = c.platform == "slack";
  Json workspace_name = nullptr;
  if (slack && c.display_name)
    workspace_name = *c.display_name;
  else if (slack && c.label)
    workspace_name = *c.label;
  return Json{{"category", optional_text(c.category)},
              {"chromeProfileId", optional_text(source.chrome_profile_id)},
              {"connectedAt", optional_text(c.created_at)},
              {"displayName", optional_text(c.display_name)},
              {"enabled", c.enabled},
              {"id", *source.account_id},
              {"label", optional_text(c.label)},
              {"platform", c.platform},
              {"platformUserId", optional_text(c.external_id)},
              {"username", optional_text(c.handle)},
              {"workspaceId", slack ? optional_text(c.external_id) : Json(nullptr)},
              {"workspaceName", std::move(workspace_name)}};
}

// Accounts and "lastFetched" from the connections, in the order of platform and creation time; the
// first connection and source that deliver an account decide its fields.
Status add_accounts(Connection& db, Json& platforms) {
  auto connections = list_connections(db);
  if (!connections) return fail(connections.error());
  std::set<std::pair<std::string, std::string>> seen;
  for (const ConnectionView& view : *connections) {
    const ConnectionRecord& connection = view.connection;
    Json& platform = platform_object(platforms, connection.platform);
    std::optional<std::string> latest;
    if (auto it = platform.find("lastFetched"); it != platform.end() && it->is_string()) latest = it->get<std::string>();
    for (const ConnectionSource& source : view.sources) {
      if (source.last_fetched && (!latest || *source.last_fetched > *latest)) latest = source.last_fetched;
      if (source.account_id && seen.emplace(connection.platform, *source.account_id).second)
        platform["accounts"].push_back(account_object(connection, source));
    }
    if (latest) platform["lastFetched"] = *latest;
  }
  return {};
}

Json conversation_object(const Conversation& c, Json messages) {
  Json object{{"conversationId", c.conversation_id}, {"platform", c.platform}, {"unreadCount", c.unread_count}};
  insert_string(object, "accountId", c.account_id);
  insert_string(object, "avatarUrl", c.avatar_url);
  insert_string(object, "conversationType", c.conversation_type);
  insert_string(object, "createdAt", c.created_at);
  insert_string(object, "lastActivityAt", c.last_activity_at);
  insert_string(object, "name", c.name);
  insert_string(object, "ownerId", c.owner_id);
  insert_string(object, "subject", c.subject);
  if (c.has_replied) object["hasReplied"] = *c.has_replied;
  if (c.is_active) object["isActive"] = *c.is_active;

  auto participants = c.participants_json ? util::parse_json(*c.participants_json) : std::nullopt;
  object["participants"] = participants && participants->is_array() ? std::move(*participants) : Json::array();

  // The newest stored message, else the conversation's own last-message columns.
  if (!messages.empty()) {
    object["lastMessage"] = messages.back();
  } else if (c.last_message_text) {
    Json last{{"id", "last:" + c.conversation_id}, {"text", *c.last_message_text}};
    insert_string(last, "timestamp", c.last_message_at);
    object["lastMessage"] = std::move(last);
  }
  object["messages"] = std::move(messages);
  return object;
}

}  // namespace

Result<Json> db_zomet_data_value(Connection& db) {
  auto statuses = get_conversation_statuses(db);
  if (!statuses) return fail(statuses.error());
  std::map<std::pair<std::string, std::string>, std::string> status_of;
  for (ConversationStatus& s : *statuses)
    status_of[{std::move(s.platform), std::move(s.conversation_id)}] = std::move(s.status);

  Json platforms = Json::object();
  if (auto accounts = add_accounts(db, platforms); !accounts) return fail(accounts.error());

  auto conversations = list_conversations(db, std::nullopt, kConversationLimit);
  if (!conversations) return fail(conversations.error());

  // The 500 newest messages, returned oldest first; one statement serves every conversation.
  const std::string newest = "SELECT " + std::string(kMessageColumns) +
                             " FROM (SELECT " + std::string(kMessageColumns) +
                             " FROM messages WHERE platform = ?1 AND conversation_id = ?2"
                             " ORDER BY timestamp DESC LIMIT ?3) ORDER BY timestamp ASC";
  auto statement = db.prepare(newest);
  if (!statement) return fail(std::string(kListLabels.prepare) + statement.error());

  for (const Conversation& conversation : *conversations) {
    if (auto bound = statement->bind(conversation.platform, conversation.conversation_id, kMessageLimit); !bound)
      return fail(std::string(kListLabels.bind) + bound.error());
    Json messages = Json::array();
    while (true) {
      auto more = statement->step();
      if (!more) return fail(std::string(kListLabels.rows) + more.error());
      if (!*more) break;
      auto message = map_message(*statement);
      if (!message) return fail(std::string(kListLabels.rows) + message.error());
      messages.push_back(db_message_json(*message));
    }

    Json object = conversation_object(conversation, std::move(messages));
    if (auto it = status_of.find({conversation.platform, conversation.conversation_id}); it != status_of.end())
      object["status"] = it->second;
    platform_object(platforms, conversation.platform)["conversations"].push_back(std::move(object));
  }

  return Json{{"_loadedAt", util::time::rfc3339(util::time::now())},
              {"_source", "sqlite"},
              {"platforms", std::move(platforms)}};
}

Result<std::string> db_zomet_data_json(Connection& db) {
  // Invalid UTF-8 from a stored column is replaced while writing, so writing cannot fail.
  return db_zomet_data_value(db).map([](const Json& document) { return util::dump_compact(document); });
}

}  // namespace local_state
