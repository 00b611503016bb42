#include "store/conversations_document.h"

#include <algorithm>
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

// A platform's part of the document: its accounts and its latest fetch time.
struct PlatformParts {
  Json accounts = Json::array();
  std::optional<std::string> last_fetched;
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
  auto connections = list_connections(db, WithCounts::no);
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

// A document built earlier, whose conversations' objects are taken as they are, but for those
// written since (and any whose status is another now).
struct Earlier {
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

// A document's layout, and how many conversations were read from their rows.
struct Built {
  DocumentLayout layout;
  size_t conversations_read = 0;
};

// The conversations listed, in their order, each with its status, and its row when its object is
// to be written anew: with `earlier`, only the keys of all are read, and the rows of those it does
// not hold unchanged; without, every row.
struct Listed {
  ConversationKey key;
  const std::string* status = nullptr;
  const DocumentPart* unchanged = nullptr;
  const Conversation* row = nullptr;
};

Result<std::vector<Listed>> list_for_document(
    Connection& db, const Earlier* earlier, const std::map<ConversationKey, std::string>& status_of,
    int64_t limit, std::vector<Conversation>& rows) {
  auto status_for = [&status_of](const ConversationKey& key) -> const std::string* {
    auto status = status_of.find(key);
    return status == status_of.end() ? nullptr : &status->second;
  };
  std::vector<Listed> listed;
  if (!earlier) {
    auto all = list_conversations(db, std::nullopt, limit);
    if (!all) return fail(all.error());
    rows = std::move(*all);
    for (const Conversation& row : rows) {
      ConversationKey key{row.platform, row.conversation_id};
      const std::string* status = status_for(key);
      listed.push_back({std::move(key), status, nullptr, &row});
    }
    return listed;
  }
  auto keys = list_conversation_keys(db, limit);
  if (!keys) return fail(keys.error());
  std::vector<ConversationKey> to_read;
  for (ConversationKey& key : *keys) {
    const std::string* status = status_for(key);
    const DocumentPart* unchanged = earlier->unchanged(key, status);
    if (!unchanged) to_read.push_back(key);
    listed.push_back({std::move(key), status, unchanged, nullptr});
  }
  if (to_read.empty()) return listed;
  auto read = get_conversations(db, to_read);
  if (!read) return fail(read.error());
  rows = std::move(*read);
  std::map<ConversationKey, const Conversation*> row_of;
  for (const Conversation& row : rows) row_of[{row.platform, row.conversation_id}] = &row;
  // A conversation removed between the two reads is left out, as a listing after it would.
  std::erase_if(listed, [&row_of](Listed& entry) {
    if (entry.unchanged) return false;
    auto row = row_of.find(entry.key);
    if (row == row_of.end()) return true;
    entry.row = row->second;
    return false;
  });
  return listed;
}

// The document is written one conversation's object at a time as its messages are read, instead
// of being built as one value of up to 500,000 messages first: the interface loads it at start
// and after every background ingest, and the text is what both roads deliver. The statuses, the
// accounts and the list of conversations are read anew every time; a conversation's object comes
// from `earlier` when that holds it unchanged, else from its row and messages. At most `limit`
// conversations are listed.
Result<Built> build(Connection& db, const Earlier* earlier, int64_t limit = kConversationLimit) {
  auto statuses = get_conversation_statuses(db);
  if (!statuses) return fail(statuses.error());
  std::map<ConversationKey, std::string> status_of;
  for (ConversationStatus& s : *statuses)
    status_of[{std::move(s.platform), std::move(s.conversation_id)}] = std::move(s.status);

  Platforms platforms;
  if (auto accounts = add_accounts(db, platforms); !accounts) return fail(accounts.error());

  std::vector<Conversation> rows;
  auto listed = list_for_document(db, earlier, status_of, limit, rows);
  if (!listed) return fail(listed.error());
  std::map<std::string, std::vector<const Listed*>> listed_by_platform;
  for (const Listed& entry : *listed) {
    (void)platforms[entry.key.first];
    listed_by_platform[entry.key.first].push_back(&entry);
  }

  // The newest messages, newest first; one statement serves every conversation. Messages that
  // share a time stamp come in the order they were stored (rowid), as get_messages lists them.
  auto statement = db.prepare("SELECT " + std::string(kMessageColumns) +
                              " FROM messages WHERE platform = ?1 AND conversation_id = ?2"
                              " ORDER BY timestamp DESC, rowid DESC LIMIT ?3");
  if (!statement) return fail(std::string(kListLabels.prepare) + statement.error());

  Built built;
  built.layout.loaded_at = util::time::rfc3339(util::time::now());
  NewestMessages messages;
  for (const auto& [name, parts] : platforms) {
    DocumentLayout::Platform& laid = built.layout.platforms.emplace_back();
    laid.name = name;
    laid.accounts = util::dump_compact(parts.accounts);
    laid.last_fetched = parts.last_fetched;
    for (const Listed* entry : listed_by_platform[name]) {
      DocumentPart part{nullptr,
                        entry->status ? std::optional<std::string>(*entry->status) : std::nullopt};
      if (entry->unchanged) {
        part.text = entry->unchanged->text;
      } else {
        if (auto read = read_newest(*statement, *entry->row, messages); !read)
          return fail(read.error());
        std::string text;
        append_conversation(text, *entry->row, messages, entry->status);
        part.text = std::make_shared<const std::string>(std::move(text));
        ++built.conversations_read;
      }
      laid.conversation_ids.push_back(entry->key.second);
      built.layout.parts.emplace(entry->key, std::move(part));
    }
  }
  return built;
}

// The whole text of a layout: compact JSON, keys sorted, the platforms in key order.
std::string write_text(const DocumentLayout& layout) {
  size_t size = 256;
  for (const auto& [key, part] : layout.parts) size += part.text->size() + 1;
  for (const DocumentLayout::Platform& platform : layout.platforms)
    size += platform.name.size() + platform.accounts.size() + 64;
  std::string out;
  out.reserve(size);
  out += "{\"_loadedAt\":" + util::dump_compact(Json(layout.loaded_at)) +
         ",\"_source\":\"sqlite\",\"platforms\":{";
  for (size_t p = 0; p < layout.platforms.size(); ++p) {
    const DocumentLayout::Platform& platform = layout.platforms[p];
    if (p > 0) out += ',';
    append_key(out, platform.name);
    out += "{\"accounts\":";
    out += platform.accounts;
    out += ",\"conversations\":[";
    for (size_t c = 0; c < platform.conversation_ids.size(); ++c) {
      if (c > 0) out += ',';
      out += *layout.parts.at({platform.name, platform.conversation_ids[c]}).text;
    }
    out += ']';
    if (platform.last_fetched)
      out += ",\"lastFetched\":" + util::dump_compact(Json(*platform.last_fetched));
    out += '}';
  }
  out += "}}";
  return out;
}

}  // namespace

Document::Document(std::shared_ptr<const DocumentLayout> laid) : layout(std::move(laid)) {}

std::shared_ptr<const std::string> Document::text() const {
  if (!layout) return nullptr;
  std::call_once(text_->once, [this] {
    text_->text = std::make_shared<const std::string>(write_text(*layout));
  });
  return text_->text;
}

Result<std::string> db_zomet_data_json(Connection& db) {
  return build(db, nullptr).map([](Built built) { return write_text(built.layout); });
}

Result<Document> DocumentCache::current(Connection& db) {
  std::lock_guard<std::mutex> lock(building_);
  return current_locked(db);
}

Result<Document> DocumentCache::current_or_newest(Connection& db, int64_t count) {
  std::lock_guard<std::mutex> lock(building_);
  if (document_.layout) return current_locked(db);
  auto built = build(db, nullptr, std::max<int64_t>(count, 0));
  if (!built) return fail(built.error());
  Document part(std::make_shared<const DocumentLayout>(std::move(built->layout)));
  part.conversations_read = built->conversations_read;
  return part;
}

Result<Document> DocumentCache::current_locked(Connection& db) {
  const std::optional<StorePoint> before = watch_.point(db);
  if (before && document_.layout && document_.point == before) return document_;
  // Read before the build: whatever is written after it is read again by the next one.
  const std::optional<ChangeMark> mark = read_change_mark(db);
  std::optional<std::set<ConversationKey>> written;
  if (mark && mark_ && document_.layout && before && before->epoch == mark_epoch_ &&
      mark->schema_version == mark_->schema_version)
    written = conversations_written_since(db, *mark_);
  std::optional<Earlier> earlier;
  if (written) earlier.emplace(Earlier{*document_.layout, *written});
  auto built = build(db, earlier ? &*earlier : nullptr);
  if (!built) return fail(built.error());
  const std::optional<StorePoint> after = watch_.point(db);
  earlier.reset();
  Document document(std::make_shared<const DocumentLayout>(std::move(built->layout)));
  document.point = before && after == before ? before : std::nullopt;
  document.conversations_read = built->conversations_read;
  document_ = std::move(document);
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
