#include "store/ingest.h"

#include <limits>
#include <optional>

#include "store/connections.h"
#include "store/identity.h"
#include "store/people_from_participants.h"
#include "store/statements.h"
#include "store/statuses.h"
#include "store/upkeep.h"
#include "util/siphash.h"

namespace local_state {

using util::fail;
using util::Result;
using util::Status;
using util::text_member;
using util::sqlite::Statement;

namespace {

// A member of type "any": written again as compact JSON with sorted keys; null gives "null".
std::optional<std::string> any_member(const util::Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return util::dump_compact(*it);
}

std::optional<int64_t> bool_member(const util::Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>() ? 1 : 0;
}

// An integer in the signed 64-bit range; anything else (a float, a text, a larger number) is 0.
int64_t unread_count(const util::Json& conversation) {
  auto it = conversation.find("unreadCount");
  if (it == conversation.end()) return 0;
  if (it->is_number_unsigned()) {
    uint64_t value = it->get<uint64_t>();
    return value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? static_cast<int64_t>(value)
               : 0;
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return 0;
}

const util::Json* platforms_of(const util::Json& document) {
  if (!document.is_object()) return nullptr;
  auto platforms = document.find("platforms");
  if (platforms == document.end() || !platforms->is_object()) return nullptr;
  return &*platforms;
}

// The elements of a platform object's array member, or nothing.
const util::Json* array_member(const util::Json& platform, const char* key) {
  if (!platform.is_object()) return nullptr;
  auto it = platform.find(key);
  if (it == platform.end() || !it->is_array()) return nullptr;
  return &*it;
}

template <class... Values>
Status run(Statement& statement, const Values&... values) {
  return statement.bind(values...).and_then([&] { return statement.run(); });
}

// ---- Account pass -------------------------------------------------------------------------

struct AccountStatements {
  Statement find_bound;
  Statement find_pending;
  Statement find_pending_slack;
  Statement refresh;
  Statement bind;
  Statement source;

  static Result<AccountStatements> prepare(Connection& db) {
    const char* sql[] = {
        "SELECT id FROM connections WHERE platform = ?1 AND external_id = ?2",
        // The oldest pending connection; rowid orders connections declared in the same second.
        "SELECT id FROM connections WHERE platform = ?1 AND (external_id IS NULL OR external_id = "
        "'') "
        "AND status = 'pending' ORDER BY created_at, rowid LIMIT 1",
        "SELECT id FROM connections WHERE platform = 'slack' "
        "AND (external_id IS NULL OR external_id = '') AND status = 'pending' "
        "AND workspace_hint = ?1 ORDER BY created_at, rowid LIMIT 1",
        "UPDATE connections SET label = COALESCE(label, ?2), category = COALESCE(category, ?3), "
        "handle = COALESCE(?4, handle), display_name = COALESCE(?5, display_name), "
        "profile_url = COALESCE(?6, profile_url), "
        "status = CASE WHEN status = 'disconnected' THEN status ELSE 'active' END, "
        "updated_at = datetime('now') WHERE id = ?1",
        "UPDATE connections SET external_id = ?7, label = COALESCE(label, ?2), "
        "category = COALESCE(category, ?3), handle = ?4, display_name = ?5, profile_url = ?6, "
        "status = 'active', updated_at = datetime('now') WHERE id = ?1",
        // The first source of a connection is its primary one; an existing source keeps its flag.
        "INSERT INTO connection_sources (connection_id, chrome_profile_id, account_id, is_primary, "
        "last_fetched) VALUES (?1, ?2, ?3, NOT EXISTS (SELECT 1 FROM connection_sources "
        "WHERE connection_id = ?1), datetime('now')) "
        "ON CONFLICT(connection_id, chrome_profile_id) DO UPDATE SET "
        "account_id = excluded.account_id, last_fetched = excluded.last_fetched",
    };
    std::vector<Statement> prepared;
    for (const char* text : sql) {
      auto statement = db.prepare(text);
      if (!statement) return fail(statement.error());
      prepared.push_back(std::move(*statement));
    }
    return AccountStatements{std::move(prepared[0]), std::move(prepared[1]),
                             std::move(prepared[2]), std::move(prepared[3]),
                             std::move(prepared[4]), std::move(prepared[5])};
  }
};

std::string external_id_of(std::string_view platform, const util::Json& account,
                           const std::string& account_id) {
  const std::string* workspace = util::string_member(account, "workspaceId");
  if (platform == "slack" && workspace && !workspace->empty()) return *workspace;
  if (const std::string* user = util::string_member(account, "platformUserId")) return *user;
  if (workspace) return *workspace;
  return account_id;
}

// Binds one account to its connection and records the delivering profile as a source. Any error
// stops this account only.
Status bind_account(AccountStatements& s, std::string_view platform, const util::Json& account) {
  auto account_id = text_member(account, "id");
  if (!account_id || account_id->empty()) return {};
  std::string external_id = external_id_of(platform, account, *account_id);
  auto label = text_member(account, "label");
  auto category = text_member(account, "category");
  auto username = text_member(account, "username");
  auto display_name = text_member(account, "displayName");
  auto profile_url = text_member(account, "profileUrl");

  auto bound = s.find_bound.bind(platform, external_id).and_then([&] {
    return sql::first_text(s.find_bound);
  });
  if (!bound) return fail(bound.error());
  std::string connection_id;
  if (*bound) {
    connection_id = **bound;
    if (auto refreshed =
            run(s.refresh, connection_id, label, category, username, display_name, profile_url);
        !refreshed)
      return refreshed;
  } else {
    auto hint = text_member(account, "workspaceHint");
    bool by_hint = platform == "slack" && hint;
    Statement& find = by_hint ? s.find_pending_slack : s.find_pending;
    auto pending = (by_hint ? find.bind(*hint) : find.bind(platform)).and_then([&] {
      return sql::first_text(find);
    });
    if (!pending) return fail(pending.error());
    if (!*pending) return {};  // unbound: the account gate refuses its conversations
    connection_id = **pending;
    if (auto made = run(s.bind, connection_id, label, category, username, display_name, profile_url,
                        external_id);
        !made)
      return made;
  }
  std::string profile =
      text_member(account, "chromeProfileId").value_or(std::string(kLocalProfile));
  return run(s.source, connection_id, profile, *account_id);
}

void bind_accounts(Connection& db, const util::Json& platforms) {
  auto statements = AccountStatements::prepare(db);
  if (!statements) return;
  for (const auto& [platform, body] : platforms.items()) {
    const util::Json* accounts = array_member(body, "accounts");
    if (!accounts) continue;
    for (const util::Json& account : *accounts) (void)bind_account(*statements, platform, account);
  }
}

// ---- Conversation pass --------------------------------------------------------------------

// A statement that could not be prepared reports its error where it is first used, under the
// label of that use.
struct ConversationStatements {
  Result<Statement> conversation;
  Result<Statement> message;
  Result<Statement> raw;
};

ConversationStatements prepare_conversation_statements(Connection& db) {
  auto conversation = db.prepare(
      "INSERT INTO conversations (platform, conversation_id, account_id, conversation_type, name, "
      "last_activity_at, unread_count, has_replied, last_message_text, last_message_at, "
      "participants_json, platform_meta_json, subject, avatar_url, owner_id, is_active, "
      "created_at_platform, kind, snapshot_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
      "?19, datetime('now')) "
      "ON CONFLICT(platform, conversation_id) DO UPDATE SET "
      "account_id = COALESCE(excluded.account_id, account_id), "
      "conversation_type = COALESCE(excluded.conversation_type, conversation_type), "
      "name = COALESCE(excluded.name, name), "
      "last_activity_at = excluded.last_activity_at, "
      "unread_count = excluded.unread_count, "
      "has_replied = COALESCE(excluded.has_replied, has_replied), "
      "last_message_text = excluded.last_message_text, "
      "last_message_at = excluded.last_message_at, "
      "participants_json = COALESCE(excluded.participants_json, participants_json), "
      "platform_meta_json = COALESCE(excluded.platform_meta_json, platform_meta_json), "
      "subject = COALESCE(excluded.subject, subject), "
      "avatar_url = COALESCE(excluded.avatar_url, avatar_url), "
      "owner_id = COALESCE(excluded.owner_id, owner_id), "
      "is_active = COALESCE(excluded.is_active, is_active), "
      "created_at_platform = COALESCE(excluded.created_at_platform, created_at_platform), "
      "kind = COALESCE(kind, excluded.kind), "
      "snapshot_at = COALESCE(excluded.snapshot_at, snapshot_at), "
      "updated_at = excluded.updated_at "
      // A snapshot received before the one that wrote the row leaves the row as that one left it.
      "WHERE excluded.snapshot_at IS NULL OR snapshot_at IS NULL "
      "OR excluded.snapshot_at >= snapshot_at");
  auto message = db.prepare(
      "INSERT INTO messages (platform, conversation_id, message_id, account_id, sender_id, "
      "sender_name, text, timestamp, type, thread_id, reply_to_id, is_from_me, edited_at, "
      "deleted_at, delivery_status, attachments_json, reactions_json, mentions_json, "
      "platform_meta_json) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
      "?19) "
      "ON CONFLICT(platform, conversation_id, message_id) DO UPDATE SET "
      "sender_id = COALESCE(excluded.sender_id, sender_id), "
      "sender_name = COALESCE(excluded.sender_name, sender_name), "
      "text = COALESCE(excluded.text, text), "
      "timestamp = COALESCE(excluded.timestamp, timestamp), "
      "type = COALESCE(excluded.type, type), "
      "thread_id = COALESCE(excluded.thread_id, thread_id), "
      "reply_to_id = COALESCE(excluded.reply_to_id, reply_to_id), "
      "is_from_me = COALESCE(excluded.is_from_me, is_from_me), "
      "edited_at = COALESCE(excluded.edited_at, edited_at), "
      "deleted_at = COALESCE(excluded.deleted_at, deleted_at), "
      "delivery_status = COALESCE(excluded.delivery_status, delivery_status), "
      "attachments_json = COALESCE(excluded.attachments_json, attachments_json), "
      "reactions_json = COALESCE(excluded.reactions_json, reactions_json), "
      "mentions_json = COALESCE(excluded.mentions_json, mentions_json), "
      "platform_meta_json = COALESCE(excluded.platform_meta_json, platform_meta_json)");
  auto raw = db.prepare(
      "INSERT INTO message_raw (platform, conversation_id, message_id, raw_json, captured_at) "
      "VALUES (?1, ?2, ?3, ?4, datetime('now')) "
      "ON CONFLICT(platform, conversation_id, message_id) DO UPDATE SET "
      "raw_json = excluded.raw_json, captured_at = excluded.captured_at");
  return ConversationStatements{std::move(conversation), std::move(message), std::move(raw)};
}

// The conversation's name when it gives none: its participants' names (or ids), joined by ", ".
std::optional<std::string> name_from_participants(const util::Json& conversation) {
  auto participants = conversation.find("participants");
  if (participants == conversation.end() || !participants->is_array()) return std::nullopt;
  std::optional<std::string> joined;
  for (const util::Json& participant : *participants) {
    const std::string* name = util::string_member(participant, "name");
    if (!name || name->empty()) name = util::string_member(participant, "id");
    if (!name || name->empty()) continue;
    if (joined)
      *joined += ", ";
    else
      joined.emplace();
    *joined += *name;
  }
  return joined;
}

Status write_conversation(ConversationStatements& s, const std::string& platform,
                          const std::string& conversation_id, const util::Json& c,
                          const std::optional<std::string>& account_id,
                          std::optional<int64_t> received_at) {
  auto type = text_member(c, "conversationType");
  auto name = text_member(c, "name");
  if (!util::string_member(c, "name")) name = name_from_participants(c);
  std::optional<std::string> last_text, last_at;
  if (auto last = c.find("lastMessage"); last != c.end() && last->is_object()) {
    last_text = text_member(*last, "text");
    last_at = text_member(*last, "timestamp");
  }
  const char* kind = type && *type == "channel" ? "feed" : "person";
  if (!s.conversation) return fail(s.conversation.error());
  return s.conversation
      ->bind(platform, conversation_id, account_id, type, name, text_member(c, "lastActivityAt"),
             unread_count(c), bool_member(c, "hasReplied"), last_text, last_at,
             any_member(c, "participants"), any_member(c, "platformMeta"),
             text_member(c, "subject"), text_member(c, "avatarUrl"), text_member(c, "ownerId"),
             bool_member(c, "isActive"), text_member(c, "createdAt"), kind, received_at)
      .and_then([&] { return s.conversation->run(); });
}

// Writes one message and answers its id.
Result<std::string> write_message(ConversationStatements& s, const std::string& platform,
                                  const std::string& conversation_id,
                                  const std::optional<std::string>& account_id, const util::Json& m,
                                  uint64_t position) {
  auto id = text_member(m, "id");
  std::string message_id = id && !id->empty() ? *id : fallback_message_id(m, position);
  std::optional<std::string> reply_to;
  if (m.is_object()) {
    if (auto reply = m.find("replyTo"); reply != m.end() && reply->is_object())
      reply_to = text_member(*reply, "messageId");
  }
  if (!s.message) return fail("Failed to upsert message: " + s.message.error());
  auto written =
      s.message
          ->bind(platform, conversation_id, message_id, account_id, text_member(m, "senderId"),
                 text_member(m, "senderName"), text_member(m, "text"), text_member(m, "timestamp"),
                 text_member(m, "type"), text_member(m, "threadId"), reply_to,
                 bool_member(m, "isFromMe"), text_member(m, "editedAt"),
                 text_member(m, "deletedAt"), text_member(m, "deliveryStatus"),
                 any_member(m, "attachments"), any_member(m, "reactions"),
                 any_member(m, "mentions"), any_member(m, "platformMeta"))
          .and_then([&] { return s.message->run(); });
  if (!written) return fail("Failed to upsert message: " + written.error());
  if (auto raw = any_member(m, "raw")) {
    if (!s.raw) return fail("Failed to upsert message_raw: " + s.raw.error());
    if (auto stored = run(*s.raw, platform, conversation_id, message_id, *raw); !stored)
      return fail("Failed to upsert message_raw: " + stored.error());
  }
  return message_id;
}

}  // namespace

std::optional<int64_t> snapshot_received_at(const util::Json& document) {
  if (!document.is_object()) return std::nullopt;
  auto member = document.find(kReceivedAtMember);
  if (member == document.end() || !member->is_number_integer()) return std::nullopt;
  return member->get<int64_t>();
}

std::string fallback_message_id(const util::Json& message, uint64_t position) {
  std::string bytes;
  for (const char* key : {"senderId", "timestamp", "text"}) {
    if (const std::string* value = util::string_member(message, key)) bytes += *value;
    bytes += '\xff';
  }
  for (int i = 0; i < 8; ++i) bytes += static_cast<char>((position >> (8 * i)) & 0xff);
  return "fallback:" + util::identity_hash(bytes);
}

Result<ConversationCounts> ingest_conversations_json(Connection& db, const util::Json& document) {
  ConversationCounts counts;
  const util::Json* platforms = platforms_of(document);
  if (!platforms) return counts;
  auto excluded = excluded_conversation_keys(db);
  if (!excluded) return fail(excluded.error());
  std::unordered_set<std::string> bound = bound_account_ids(db);
  ConversationStatements statements = prepare_conversation_statements(db);
  const std::optional<int64_t> received_at = snapshot_received_at(document);

  // util::Json keeps object members in byte order of their names: the platforms' order.
  for (const auto& [platform, body] : platforms->items()) {
    const util::Json* conversations = array_member(body, "conversations");
    if (!conversations) continue;
    for (const util::Json& conversation : *conversations) {
      const std::string* id = util::string_member(conversation, "conversationId");
      if (!id || id->empty()) continue;
      if (excluded->contains({platform, *id})) continue;
      auto account_id = text_member(conversation, "accountId");
      if (account_id && !bound.contains(*account_id)) continue;

      if (auto written =
              write_conversation(statements, platform, *id, conversation, account_id, received_at);
          !written)
        return fail("Failed to upsert conversation " + *id + ": " + written.error());
      const util::Json* messages = array_member(conversation, "messages");
      if (messages && !messages->empty()) {
        counts.messages += messages->size();
        uint64_t position = 0;
        for (const util::Json& message : *messages) {
          auto written = write_message(statements, platform, *id, account_id, message, position++);
          if (!written) return fail(written.error());
          counts.written_messages.push_back({platform, *id, std::move(*written)});
        }
      }
      ++counts.conversations;
      counts.written.emplace_back(platform, *id);
    }
  }
  return counts;
}

Result<IngestResult> ingest_zomet_json(Connection& db, const util::Json& document) {
  const util::Json* platforms = platforms_of(document);
  if (!platforms) return IngestResult{};

  // One transaction for the whole document: a failed ingest leaves nothing half-written, and a
  // large snapshot commits once instead of once per row.
  // Inside a caller's transaction the store may already hold rows of that caller's that no pass
  // has seen, so a pass quiet at the last commit may have work: every pass runs in full then.
  const bool outermost = !db.in_transaction();
  auto transaction = util::sqlite::WriteTransaction::begin(db);
  // A store another connection holds is told apart by its code: the caller may try again.
  if (!transaction)
    return fail(transaction.error().code(), "Failed to begin ingest: " + transaction.error());
  OwnCommit own = outermost ? OwnCommit::begin(db) : OwnCommit();
  // The passes that leave nothing for a full run to find once the transaction has committed.
  UpkeepFlags clean{};
  auto pass = [](Upkeep which) { return static_cast<std::size_t>(which); };

  bind_accounts(db, *platforms);
  auto conversations = ingest_conversations_json(db, document);
  if (!conversations) return fail(conversations.error());

  // A link it sets is one it finds no more: a run to its end leaves nothing for the next, whether
  // it set links or not.
  clean[pass(Upkeep::connection_ids)] = backfill_conversation_connection_ids(db);

  // Participant rows come only from a conversation's list, and the transaction's own lists are
  // the ones it wrote: when no other conversation lacked its rows before, adding the rows of
  // those is all there is to do.
  bool listed = true;
  if (!own.quiet_before(Upkeep::participants)) {
    // Inside the transaction the pass always runs, and marks nothing.
    if (auto participants = backfill_conversation_participants(db); !participants)
      return fail(participants.error());
    listed = false;
  }
  auto listed_written = backfill_participants_of(db, conversations->written);
  if (!listed_written) return fail(listed_written.error());
  clean[pass(Upkeep::participants)] = listed && *listed_written;

  // The people pass makes a person only with a name that is not opaque and renames none, so a
  // store without opaque names keeps none. What it makes or renames, and the senders just
  // written, are all the sender-name repair can find then.
  const bool scoped_names =
      own.quiet_before(Upkeep::opaque_names) && own.quiet_before(Upkeep::sender_names);
  std::optional<IngestSenderNames> sender_names;
  if (scoped_names) sender_names = IngestSenderNames::before_people(db, document);
  auto people = ingest_people_from_conversations(db, document);
  if (!people) return fail(people.error());
  clean[pass(Upkeep::opaque_names)] = own.quiet_before(Upkeep::opaque_names);
  clean[pass(Upkeep::sender_names)] =
      sender_names && sender_names->repair(db, conversations->written_messages);

  own.record_clean(db, clean);
  if (auto committed = transaction->commit(); !committed)
    return fail("Failed to commit ingest: " + committed.error());

  // A full repair reads the whole store and writes only where a name is wrong: outside the
  // document's transaction it holds the write lock only for what it changes, so other writers
  // are not kept waiting while it reads.
  if (!clean[pass(Upkeep::opaque_names)]) (void)repair_opaque_person_names(db);
  if (!clean[pass(Upkeep::sender_names)]) (void)repair_people_names_from_messages(db);
  return IngestResult{conversations->conversations, conversations->messages, people->handles,
                      people->people};
}

Result<std::unordered_set<std::string>> known_message_ids(Connection& db,
                                                          std::string_view platform) {
  auto select = db.prepare("SELECT message_id FROM messages WHERE platform = ?1");
  if (!select) return fail("prepare known ids: " + select.error());
  if (auto bound = select->bind(platform); !bound) return fail("query known ids: " + bound.error());
  std::unordered_set<std::string> ids;
  while (true) {
    auto more = select->step();
    if (!more) return fail("collect known ids: " + more.error());
    if (!*more) return ids;
    auto id = select->text(0);
    if (!id) return fail("collect known ids: " + id.error());
    ids.insert(std::move(*id));
  }
}

}  // namespace local_state
