#include "store/conversations_document.h"

#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "store/connections.h"
#include "store/message_text.h"
#include "store/queries.h"
#include "store/record_json.h"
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

// A platform's part of the document: its accounts, its latest fetch time and its listed
// conversations, most recently active first.
struct PlatformParts {
  Json accounts = Json::array();
  std::optional<std::string> last_fetched;
  std::vector<const Conversation*> conversations;
};
using Platforms = std::map<std::string, PlatformParts>;

void append_key(std::string& out, const std::string& key) {
  out += util::dump_compact(Json(key));
  out += ':';
}

Json account_object(const ConnectionRecord& c, const ConnectionSource& source) {
  const bool slack = c.platform == "slack";
  Json workspace_name = nullptr;
  if (slack && c.display_name)
    workspace_name = *c.display_name;
  else if (slack && c.label)
    workspace_name = *c.label;
  return Json{{"category", nullable(c.category)},
              {"chromeProfileId", nullable(source.chrome_profile_id)},
              {"connectedAt", nullable(c.created_at)},
              {"displayName", nullable(c.display_name)},
              {"enabled", c.enabled},
              {"id", *source.account_id},
              {"label", nullable(c.label)},
              {"platform", c.platform},
              {"platformUserId", nullable(c.external_id)},
              {"username", nullable(c.handle)},
              {"workspaceId", slack ? nullable(c.external_id) : Json(nullptr)},
              {"workspaceName", std::move(workspace_name)}};
}

// Accounts and "lastFetched" from the connections, in the order of platform and creation time; the
// first connection and source that deliver an account decide its fields.
Status add_accounts(Connection& db, Platforms& platforms) {
  auto connections = list_connections(db);
  if (!connections) return fail(connections.error());
  std::set<std::pair<std::string, std::string>> seen;
  for (const ConnectionView& view : *connections) {
    const ConnectionRecord& connection = view.connection;
    PlatformParts& platform = platforms[connection.platform];
    for (const ConnectionSource& source : view.sources) {
      if (source.last_fetched &&
          (!platform.last_fetched || *source.last_fetched > *platform.last_fetched))
        platform.last_fetched = source.last_fetched;
      if (source.account_id && seen.emplace(connection.platform, *source.account_id).second)
        platform.accounts.push_back(account_object(connection, source));
    }
  }
  return {};
}

// A conversation's newest messages as the document writes them: their texts one after another in
// one buffer, newest first. The first is also the text of "lastMessage".
struct NewestMessages {
  std::string texts;
  std::vector<size_t> ends;  // where each message's text ends in `texts`
};

// Reads the newest messages of one conversation with the prepared statement into `messages`,
// writing each as soon as it is read. The buffer is reused from one conversation to the next.
Status read_newest(util::sqlite::Statement& statement, const Conversation& c,
                   NewestMessages& messages) {
  if (auto bound = statement.bind(c.platform, c.conversation_id, kMessageLimit); !bound)
    return fail(std::string(kListLabels.bind) + bound.error());
  messages.texts.clear();
  messages.ends.clear();
  while (true) {
    auto more = statement.step();
    if (!more) return fail(std::string(kListLabels.rows) + more.error());
    if (!*more) return {};
    if (auto written = append_message_text(messages.texts, statement); !written)
      return fail(std::string(kListLabels.rows) + written.error());
    messages.ends.push_back(messages.texts.size());
  }
}

void append_conversation(std::string& out, const Conversation& c, const NewestMessages& messages,
                         const std::string* status) {
  Json object{{"conversationId", c.conversation_id},
              {"platform", c.platform},
              {"unreadCount", c.unread_count}};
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
  if (status) object["status"] = *status;

  auto participants = c.participants_json ? util::parse_json(*c.participants_json) : std::nullopt;
  object["participants"] =
      participants && participants->is_array() ? std::move(*participants) : Json::array();

  // The newest stored message (its place in key order; written from its text), else the
  // conversation's own last-message columns.
  const bool has_newest = !messages.ends.empty();
  if (has_newest) {
    object["lastMessage"] = nullptr;
  } else if (c.last_message_text) {
    Json last{{"id", "last:" + c.conversation_id}, {"text", *c.last_message_text}};
    insert_string(last, "timestamp", c.last_message_at);
    object["lastMessage"] = std::move(last);
  }
  object["messages"] = nullptr;  // its place in key order; written from the texts, oldest first

  out += '{';
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it != object.begin()) out += ',';
    append_key(out, it.key());
    if (it.key() == "lastMessage" && has_newest) {
      out.append(messages.texts, 0, messages.ends.front());
      continue;
    }
    if (it.key() != "messages") {
      out += util::dump_compact(it.value());
      continue;
    }
    out += '[';
    for (size_t i = messages.ends.size(); i-- > 0;) {
      const size_t begin = i == 0 ? 0 : messages.ends[i - 1];
      out.append(messages.texts, begin, messages.ends[i] - begin);
      if (i > 0) out += ',';
    }
    out += ']';
  }
  out += '}';
}

// A document built earlier, whose conversations are taken as they are written there, but for
// those written since (and any whose status is another now).
struct Earlier {
  const std::string& text;
  const DocumentLayout& layout;
  const std::set<ConversationKey>& written_since;

  const DocumentPart* unchanged(const ConversationKey& key, const std::string* status) const {
    if (written_since.contains(key)) return nullptr;
    auto part = layout.parts.find(key);
    if (part == layout.parts.end()) return nullptr;
    const bool same_status = status ? part->second.status == *status : !part->second.status;
    return same_status ? &part->second : nullptr;
  }
};

// A document's text and layout, and how many conversations were read from their rows.
struct Built {
  std::string text;
  DocumentLayout layout;
  size_t conversations_read = 0;
};

// The document is written as text while it is read, one conversation at a time, instead of being
// built as one value of up to 500,000 messages first: the interface loads it at start and after
// every background ingest, and the text is what both roads deliver. The statuses, the accounts
// and the list of conversations are read anew every time; a conversation's object comes from
// `earlier` when that holds it unchanged, else from its row and messages.
Result<Built> build(Connection& db, const Earlier* earlier, size_t expected_size) {
  auto statuses = get_conversation_statuses(db);
  if (!statuses) return fail(statuses.error());
  std::map<ConversationKey, std::string> status_of;
  for (ConversationStatus& s : *statuses)
    status_of[{std::move(s.platform), std::move(s.conversation_id)}] = std::move(s.status);

  Platforms platforms;
  if (auto accounts = add_accounts(db, platforms); !accounts) return fail(accounts.error());

  auto conversations = list_conversations(db, std::nullopt, kConversationLimit);
  if (!conversations) return fail(conversations.error());
  for (const Conversation& conversation : *conversations)
    platforms[conversation.platform].conversations.push_back(&conversation);

  // The newest messages, newest first; one statement serves every conversation. Messages that
  // share a time stamp come in the order they were stored (rowid), as get_messages lists them.
  auto statement = db.prepare("SELECT " + std::string(kMessageColumns) +
                              " FROM messages WHERE platform = ?1 AND conversation_id = ?2"
                              " ORDER BY timestamp DESC, rowid DESC LIMIT ?3");
  if (!statement) return fail(std::string(kListLabels.prepare) + statement.error());

  // Platforms in key order, each conversation written as its messages are read. The text takes
  // the room the caller expects, and a little more, from the start: grown step by step, a text of
  // a hundred megabytes would be copied into new memory again and again.
  Built built;
  std::string& out = built.text;
  out.reserve(expected_size + expected_size / 16);
  built.layout.loaded_at = util::time::rfc3339(util::time::now());
  out += "{\"_loadedAt\":" + util::dump_compact(Json(built.layout.loaded_at)) +
         ",\"_source\":\"sqlite\",\"platforms\":{";
  NewestMessages messages;
  for (auto platform = platforms.begin(); platform != platforms.end(); ++platform) {
    DocumentLayout::Platform& laid = built.layout.platforms.emplace_back();
    laid.name = platform->first;
    laid.accounts = util::dump_compact(platform->second.accounts);
    laid.last_fetched = platform->second.last_fetched;
    if (platform != platforms.begin()) out += ',';
    append_key(out, platform->first);
    out += "{\"accounts\":";
    out += laid.accounts;
    out += ",\"conversations\":[";
    bool first = true;
    for (const Conversation* conversation : platform->second.conversations) {
      ConversationKey key{conversation->platform, conversation->conversation_id};
      auto status = status_of.find(key);
      const std::string* shown = status == status_of.end() ? nullptr : &status->second;
      if (!first) out += ',';
      first = false;
      const size_t begin = out.size();
      if (const DocumentPart* part = earlier ? earlier->unchanged(key, shown) : nullptr) {
        out.append(earlier->text, part->begin, part->size);
      } else {
        if (auto read = read_newest(*statement, *conversation, messages); !read)
          return fail(read.error());
        append_conversation(out, *conversation, messages, shown);
        ++built.conversations_read;
      }
      laid.conversation_ids.push_back(conversation->conversation_id);
      built.layout.parts.emplace(
          std::move(key), DocumentPart{begin, out.size() - begin,
                                       shown ? std::optional<std::string>(*shown) : std::nullopt});
    }
    out += ']';
    if (laid.last_fetched)
      out += ",\"lastFetched\":" + util::dump_compact(Json(*laid.last_fetched));
    out += '}';
  }
  out += "}}";
  return built;
}

}  // namespace

Result<std::string> db_zomet_data_json(Connection& db) {
  return build(db, nullptr, 0).map([](Built built) { return std::move(built.text); });
}

Result<Document> DocumentCache::current(Connection& db) {
  std::lock_guard<std::mutex> lock(building_);
  const std::optional<StorePoint> before = watch_.point(db);
  if (before && document_.point == before) return document_;
  // Read before the build: whatever is written after it is read again by the next one.
  const std::optional<ChangeMark> mark = read_change_mark(db);
  std::optional<std::set<ConversationKey>> written;
  if (mark && mark_ && document_.text && before && before->epoch == mark_epoch_ &&
      mark->schema_version == mark_->schema_version)
    written = conversations_written_since(db, *mark_);
  std::optional<Earlier> earlier;
  if (written) earlier.emplace(Earlier{*document_.text, *document_.layout, *written});
  auto built =
      build(db, earlier ? &*earlier : nullptr, document_.text ? document_.text->size() : 0);
  if (!built) return fail(built.error());
  const std::optional<StorePoint> after = watch_.point(db);
  earlier.reset();
  document_.text = std::make_shared<const std::string>(std::move(built->text));
  document_.layout = std::make_shared<const DocumentLayout>(std::move(built->layout));
  document_.point = before && after == before ? before : std::nullopt;
  document_.conversations_read = built->conversations_read;
  mark_ = mark;
  mark_epoch_ = before ? std::optional<uint64_t>(before->epoch) : std::nullopt;
  return document_;
}

Result<Json> db_zomet_data_value(Connection& db) {
  auto text = db_zomet_data_json(db);
  if (!text) return fail(text.error());
  auto value = util::parse_json(*text);
  if (!value)
    return fail("Failed to serialize DB snapshot: the document does not read back as JSON");
  return std::move(*value);
}

}  // namespace local_state
