#include "sources/imessage.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/system_access.h"
#include "sources/attributed_body.h"
#include "util/files.h"
#include "util/paths.h"
#include "util/text.h"
#include "util/time.h"

namespace imessage {

namespace fs = std::filesystem;
using util::sqlite::Database;
using util::sqlite::Statement;

namespace {

constexpr const char* kHandles = "SELECT ROWID, id FROM handle";
// Every chat of the window, not only as many as a read takes: those with messages not read yet
// go first.
constexpr const char* kChats =
    "SELECT c.ROWID, c.chat_identifier, c.display_name, MAX(m.date) as last_date "
    "FROM chat c "
    "JOIN chat_message_join cmj ON cmj.chat_id = c.ROWID "
    "JOIN message m ON m.ROWID = cmj.message_id "
    "WHERE m.date > ?1 "
    "GROUP BY c.ROWID "
    "ORDER BY last_date DESC";
constexpr const char* kNewestRow = "SELECT MAX(ROWID) FROM message";
constexpr const char* kChatHandles =
    "SELECT h.id FROM chat_handle_join chj "
    "JOIN handle h ON h.ROWID = chj.handle_id "
    "WHERE chj.chat_id = ?1";
// The emoji of an emoji tapback has a column of its own in the databases of systems that have
// such tapbacks; older databases lack the column and read NULL in its place.
constexpr const char* kHasTapbackEmoji =
    "SELECT 1 FROM pragma_table_info('message') WHERE name = 'associated_message_emoji'";

// The message columns, read from `emoji_column` for the tapback's emoji.
std::string message_columns(std::string_view emoji_column) {
  return "SELECT m.ROWID, m.text, m.is_from_me, m.date, m.handle_id, m.attributedBody, "
         "m.date_read, m.guid, m.associated_message_type, m.associated_message_guid, "
         "m.thread_originator_guid, m.cache_has_attachments, " +
         std::string(emoji_column) +
         " FROM message m "
         "JOIN chat_message_join cmj ON cmj.message_id = m.ROWID ";
}
std::string chat_messages(std::string_view emoji_column) {
  return message_columns(emoji_column) +
         "WHERE cmj.chat_id = ?1 "
         "ORDER BY m.date DESC "
         "LIMIT ?2";
}
// The rows after a chat's newest stored one, in the order Messages added them.
std::string chat_messages_after(std::string_view emoji_column) {
  return message_columns(emoji_column) +
         "WHERE cmj.chat_id = ?1 AND cmj.message_id > ?2 "
         "ORDER BY cmj.message_id ASC";
}
constexpr const char* kAttachments =
    "SELECT a.filename, a.mime_type, a.uti, a.is_sticker, a.transfer_name "
    "FROM message_attachment_join maj "
    "JOIN attachment a ON a.ROWID = maj.attachment_id "
    "WHERE maj.message_id = ?1";

struct ChatRow {
  std::string chat_identifier;
  std::optional<std::string> display_name;
  int64_t rowid = 0;
  int64_t last_date = 0;
};

struct MessageRow {
  int64_t rowid = 0;
  std::optional<std::string> text;
  bool is_from_me = false;
  int64_t date = 0;
  int64_t handle_id = 0;
  std::optional<std::string> attributed_body;
  int64_t date_read = 0;
  std::string guid;
  int64_t associated_type = 0;
  std::optional<std::string> associated_guid;
  std::optional<std::string> thread_originator_guid;
  bool has_attachments = false;
  std::optional<std::string> tapback_emoji;
  // Read as one after the chat's newest stored message: kept whatever the newest window holds.
  bool after_mark = false;
};

struct AttachmentRow {
  std::optional<std::string> filename;
  std::optional<std::string> mime_type;
  std::optional<std::string> uti;
  bool is_sticker = false;
  std::optional<std::string> transfer_name;
};

using HandleMap = std::unordered_map<int64_t, std::string>;

// True only for an INTEGER cell that is not 0; NULL and other storage classes are false.
bool flag(const Statement& row, int column) {
  auto value = row.integer(column);
  return value && *value != 0;
}

// An INTEGER cell, with NULL and other storage classes counting as 0.
int64_t integer_or_zero(const Statement& row, int column) {
  auto value = row.integer(column);
  return value ? *value : 0;
}

// Runs `read` on every row until the rows end or a step fails; rows it cannot read are skipped.
template <class Read>
void for_each_row(Statement& statement, Read&& read) {
  while (true) {
    auto more = statement.step();
    if (!more || !*more) return;
    read(statement);
  }
}

std::optional<MessageRow> read_message_row(const Statement& row) {
  auto rowid = row.integer(0);
  auto text = row.optional_utf8_text(1);
  auto is_from_me = row.integer(2);
  auto date = row.integer(3);
  auto handle_id = row.integer(4);
  auto body = row.optional_blob_view(5);
  auto guid = row.optional_utf8_text(7);
  auto associated_guid = row.optional_utf8_text(9);
  auto thread_guid = row.optional_utf8_text(10);
  auto tapback_emoji = row.optional_utf8_text(12);
  if (!rowid || !text || !is_from_me || !date || !handle_id || !body || !guid || !associated_guid ||
      !thread_guid || !tapback_emoji)
    return std::nullopt;
  MessageRow out;
  out.rowid = *rowid;
  out.text = std::move(*text);
  out.is_from_me = *is_from_me != 0;
  out.date = *date;
  out.handle_id = *handle_id;
  if (*body) out.attributed_body = std::string(**body);
  out.date_read = integer_or_zero(row, 6);
  out.guid = guid->value_or("");
  out.associated_type = integer_or_zero(row, 8);
  out.associated_guid = std::move(*associated_guid);
  out.thread_originator_guid = std::move(*thread_guid);
  out.has_attachments = flag(row, 11);
  out.tapback_emoji = std::move(*tapback_emoji);
  return out;
}

std::string sender_id(const MessageRow& row, const HandleMap& handles) {
  if (row.is_from_me) return "me";
  auto it = handles.find(row.handle_id);
  return it != handles.end() ? it->second : std::to_string(row.handle_id);
}

std::optional<std::string> reaction_emoji(const MessageRow& row) {
  switch (row.associated_type) {
    case 2000:
      return "\u2764\uFE0F";
    case 2001:
      return "\U0001F44D";
    case 2002:
      return "\U0001F44E";
    case 2003:
      return "\U0001F602";
    case 2004:
      return "\u203C\uFE0F";
    case 2005:
      return "\u2753";
    // The row's text is a sentence about the tapback ("Reacted … to …"), not its emoji.
    case 2006:
      if (row.tapback_emoji && !row.tapback_emoji->empty()) return *row.tapback_emoji;
      return "\U0001FA77";
    default:
      return std::nullopt;
  }
}

// "p:0/GUID" and "bp:GUID" both name GUID.
std::string reaction_target(const std::string& associated_guid) {
  size_t cut = associated_guid.rfind('/');
  if (cut == std::string::npos) cut = associated_guid.rfind(':');
  return cut == std::string::npos ? associated_guid : associated_guid.substr(cut + 1);
}

bool starts_with(const std::optional<std::string>& text, std::string_view prefix) {
  return text && text->starts_with(prefix);
}

std::string attachment_type(const AttachmentRow& row) {
  if (row.is_sticker) return "sticker";
  if (row.mime_type && row.mime_type->size() >= 6) {
    if (starts_with(row.mime_type, "image/")) return "image";
    if (starts_with(row.mime_type, "video/")) return "video";
    if (starts_with(row.mime_type, "audio/")) return "audio";
  }
  const std::string uti = row.uti.value_or("");
  if (uti.find("image") != std::string::npos) return "image";
  if (uti.find("movie") != std::string::npos || uti.find("video") != std::string::npos)
    return "video";
  if (uti.find("audio") != std::string::npos) return "audio";
  return "file";
}

std::optional<Attachment> attachment_from(AttachmentRow row, const std::optional<fs::path>& home) {
  if (!row.filename || row.filename->ends_with("pluginPayloadAttachment")) return std::nullopt;
  std::string path = *row.filename;
  if (home && path.starts_with("~/")) path = util::files::path_text(*home / path.substr(2));
  Attachment out;
  out.type = attachment_type(row);
  out.url = "file://" + path;
  out.name = std::move(row.transfer_name);
  out.mime = std::move(row.mime_type);
  return out;
}

std::vector<Attachment> attachments_of(Statement& statement, int64_t message_rowid,
                                       const std::optional<fs::path>& home) {
  std::vector<Attachment> out;
  if (!statement.bind(message_rowid)) return out;
  for_each_row(statement, [&](const Statement& row) {
    auto filename = row.optional_utf8_text(0);
    auto mime = row.optional_utf8_text(1);
    auto uti = row.optional_utf8_text(2);
    auto transfer_name = row.optional_utf8_text(4);
    if (!filename || !mime || !uti || !transfer_name) return;
    AttachmentRow read{std::move(*filename), std::move(*mime), std::move(*uti), flag(row, 3),
                       std::move(*transfer_name)};
    if (auto attachment = attachment_from(std::move(read), home))
      out.push_back(std::move(*attachment));
  });
  return out;
}

// The statements prepared once per fetch and reused for every chat.
struct ChatStatements {
  Statement handles;
  Statement messages;
  Statement messages_after;
  Statement attachments;
};

// The rows after `mark`, up to the one before the message past kMaxNewMessages; true when they
// reach the chat's newest row.
util::Result<bool> rows_after(Statement& statement, int64_t chat_rowid, int64_t mark,
                              std::vector<MessageRow>& rows) {
  if (auto bound = statement.bind(chat_rowid, mark); !bound) return util::fail(bound.error());
  size_t messages = 0;
  while (true) {
    auto more = statement.step();
    if (!more) return util::fail(more.error());
    if (!*more) return true;
    auto read = read_message_row(statement);
    if (!read) continue;
    if (read->associated_type == 0 && ++messages > kMaxNewMessages) return false;
    read->after_mark = true;
    rows.push_back(std::move(*read));
  }
}

// The newest rows of the chat, those already read left out.
util::Status newest_rows(Statement& statement, int64_t chat_rowid, uint32_t max_messages,
                         std::vector<MessageRow>& rows) {
  const int64_t row_limit = 4 * static_cast<int64_t>(std::max<uint32_t>(max_messages, 1));
  if (auto bound = statement.bind(chat_rowid, row_limit); !bound) return util::fail(bound.error());
  std::unordered_set<int64_t> read_before;
  for (const MessageRow& row : rows) read_before.insert(row.rowid);
  for_each_row(statement, [&](const Statement& row) {
    auto read = read_message_row(row);
    if (read && !read_before.contains(read->rowid)) rows.push_back(std::move(*read));
  });
  return {};
}

// Each member is named by its own handle until the address book names it; the chat's name is
// the conversation's, never a member's.
std::vector<Participant> participants_of(Statement& statement, const ChatRow& chat) {
  std::vector<Participant> out;
  for_each_row(statement, [&](const Statement& row) {
    auto id = row.utf8_text(0);
    if (!id) return;
    out.push_back({*id, *id});
  });
  if (out.empty()) out.push_back({chat.chat_identifier, chat.chat_identifier});
  return out;
}

// Messages writes U+FFFC in a message's text where each of its attachments stands. A text of
// nothing else (white space aside) is no text; in words, each place shows the attachment mark.
std::string text_without_attachment_places(std::string text) {
  static constexpr std::string_view kPlace = "\uFFFC";
  static constexpr std::string_view kMark = "\U0001F4CE";
  if (text.find(kPlace) == std::string::npos) return text;
  std::string words;
  for (size_t at = 0;;) {
    const size_t place = text.find(kPlace, at);
    words.append(text, at, place == std::string::npos ? std::string::npos : place - at);
    if (place == std::string::npos) break;
    at = place + kPlace.size();
  }
  if (util::text::trim_white_space(words).empty()) return {};
  for (size_t at = 0; (at = text.find(kPlace, at)) != std::string::npos; at += kMark.size())
    text.replace(at, kPlace.size(), kMark);
  return text;
}

// The chat's messages after the row `mark` when there is one, else its newest.
util::Result<Conversation> conversation_of(ChatStatements& st, const ChatRow& chat,
                                           uint32_t max_messages, std::optional<int64_t> mark,
                                           const HandleMap& handles,
                                           const std::optional<fs::path>& home) {
  if (auto bound = st.handles.bind(chat.rowid); !bound) return util::fail(bound.error());
  Conversation conversation;
  conversation.participants = participants_of(st.handles, chat);
  // Only a group chat can be named in Messages; a one-to-one chat holds the empty text.
  if (chat.display_name && !chat.display_name->empty()) conversation.name = *chat.display_name;
  if (conversation.name || conversation.participants.size() > 1)
    conversation.conversationType = "group_dm";

  std::vector<MessageRow> rows;
  bool caught_up = true;
  if (mark) {
    auto reached = rows_after(st.messages_after, chat.rowid, *mark, rows);
    if (!reached) return util::fail(reached.error());
    caught_up = *reached;
  }
  // Behind by more than one read, the newest rows wait: taken now, they would leave a gap that
  // the next read, which goes on from the newest stored message, would never fill.
  if (caught_up) {
    if (auto read = newest_rows(st.messages, chat.rowid, max_messages, rows); !read)
      return util::fail(read.error());
  }
  std::stable_sort(rows.begin(), rows.end(), [](const MessageRow& a, const MessageRow& b) {
    return a.date != b.date ? a.date > b.date : a.rowid > b.rowid;
  });

  std::unordered_map<std::string, std::string> id_by_guid;
  std::unordered_map<std::string, std::vector<Reaction>> reactions_by_target;
  for (const MessageRow& row : rows) {
    if (row.associated_type == 0 && !row.guid.empty())
      id_by_guid[row.guid] = std::to_string(row.rowid);
    if (row.associated_type < 2000 || !row.associated_guid) continue;
    auto emoji = reaction_emoji(row);
    if (!emoji) continue;
    reactions_by_target[reaction_target(*row.associated_guid)].push_back(
        {std::move(*emoji), sender_id(row, handles)});
  }

  const size_t newest_limit = std::max<uint32_t>(max_messages, 1);
  size_t newest_taken = 0;
  for (const MessageRow& row : rows) {
    if (row.associated_type != 0) continue;
    if (!row.after_mark && newest_taken >= newest_limit) continue;
    Message message;
    if (row.text && !row.text->empty()) {
      message.text = text_without_attachment_places(*row.text);
    } else if (row.attributed_body) {
      message.text =
          text_without_attachment_places(text_from_attributed_body(*row.attributed_body));
    }
    if (row.has_attachments) message.attachments = attachments_of(st.attachments, row.rowid, home);
    if (message.text.empty() && message.attachments.empty()) continue;
    message.senderId = sender_id(row, handles);
    if (row.is_from_me) message.deliveryStatus = row.date_read >= 1 ? "read" : "sent";
    if (row.thread_originator_guid) {
      if (auto it = id_by_guid.find(*row.thread_originator_guid); it != id_by_guid.end())
        message.replyTo = it->second;
    }
    if (auto it = reactions_by_target.find(row.guid); it != reactions_by_target.end()) {
      message.reactions = std::move(it->second);
      reactions_by_target.erase(it);
    }
    message.type = !message.text.empty() ? "text" : message.attachments.front().type;
    message.id = std::to_string(row.rowid);
    message.timestamp = apple_nanos_to_iso(row.date);
    message.isFromMe = row.is_from_me;
    conversation.messages.push_back(std::move(message));
    ++newest_taken;
  }
  std::reverse(conversation.messages.begin(), conversation.messages.end());
  if (!conversation.messages.empty()) conversation.lastMessage = conversation.messages.back();
  conversation.conversationId = std::to_string(chat.rowid);
  // Behind, the chat is as recent as the newest row read, so its time and its last message agree
  // until the reads that follow catch up.
  conversation.behind = !caught_up;
  conversation.lastActivityAt =
      apple_nanos_to_iso(caught_up || rows.empty() ? chat.last_date : rows.front().date);
  return conversation;
}

// The cut-off of the window: now, in whole seconds, less `days_back` days, as nanoseconds since
// 2001; a window reaching past what the number holds takes in everything.
int64_t cut_off(uint32_t days_back) {
  int64_t window = 0;
  if (__builtin_mul_overflow(static_cast<int64_t>(days_back), int64_t{86'400'000'000'000}, &window))
    return INT64_MIN;
  int64_t at = 0;
  if (__builtin_sub_overflow(util::time::apple_nanos_now_whole_seconds(), window, &at))
    return INT64_MIN;
  return at;
}
}  // namespace

fs::path chat_db_path() {
  auto home = paths::home_dir();
  if (!home) {
    std::fputs("No home directory\n", stderr);
    std::exit(1);
  }
  return *home / "Library" / "Messages" / "chat.db";
}

std::string apple_nanos_to_iso(int64_t nanos) {
  return util::time::rfc3339_millis(
      util::time::from_apple_nanos(nanos).value_or(util::time::now()));
}

util::Result<Database> open_chat_db(const fs::path& path) {
  auto db = Database::open(path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!db) return util::fail(platform::messages_database_not_opened(db.error()));
  sqlite3_extended_result_codes(db->handle(), 1);
  (void)db->set_busy_timeout(5000);
  return db;
}

util::Result<History> fetch_imessage_conversations(uint32_t days_back, uint32_t max_chats,
                                                   uint32_t max_messages, const Stored& stored) {
  const fs::path path = chat_db_path();
  std::error_code error;
  (void)fs::status(path, error);
  if (error) return util::fail(platform::messages_database_not_found(path));
  auto db = open_chat_db(path);
  if (!db) return util::fail(db.error());
  const int64_t since = cut_off(days_back);

  HandleMap handles;
  {
    auto statement = db->prepare(kHandles);
    if (!statement) return util::fail(statement.error());
    for_each_row(*statement, [&](const Statement& row) {
      auto rowid = row.integer(0);
      auto id = row.utf8_text(1);
      if (rowid && id) handles[*rowid] = std::move(*id);
    });
  }

  History history;
  {
    auto statement = db->prepare(kNewestRow);
    if (!statement) return util::fail(statement.error());
    auto row = statement->step();
    if (row && *row) {
      if (auto newest = statement->integer(0)) history.newest_row = *newest;
    }
  }

  std::vector<ChatRow> chats;
  {
    auto statement = db->prepare(kChats);
    if (!statement) return util::fail(statement.error());
    if (auto bound = statement->bind(since); !bound) return util::fail(bound.error());
    for_each_row(*statement, [&](const Statement& row) {
      auto rowid = row.integer(0);
      auto identifier = row.utf8_text(1);
      auto display_name = row.optional_utf8_text(2);
      auto last_date = row.integer(3);
      if (rowid && identifier && display_name && last_date)
        chats.push_back({std::move(*identifier), std::move(*display_name), *rowid, *last_date});
    });
  }

  // Chats with messages not read yet first, then the most recently active others, whose newest
  // messages are read again for their receipts and reactions; each group newest first.
  std::vector<StoredChat> known(chats.size());
  std::vector<bool> news(chats.size());
  for (size_t i = 0; i < chats.size(); ++i) {
    if (stored.chat) known[i] = stored.chat(chats[i].rowid);
    // An excluded chat never gets a stored activity to match: counted as new, it would be read
    // first on every read, and make each one behind, for ever.
    news[i] =
        !known[i].excluded && known[i].last_activity_at != apple_nanos_to_iso(chats[i].last_date);
  }
  std::vector<bool> chosen(chats.size());
  size_t taken = 0;
  for (bool with_news : {true, false}) {
    for (size_t i = 0; i < chats.size() && taken < max_chats; ++i) {
      if (known[i].excluded || news[i] != with_news) continue;
      chosen[i] = true;
      ++taken;
    }
  }
  for (size_t i = 0; i < chats.size(); ++i) history.chats_left += news[i] && !chosen[i];

  std::string_view emoji_column = "NULL";
  {
    auto statement = db->prepare(kHasTapbackEmoji);
    if (!statement) return util::fail(statement.error());
    auto row = statement->step();
    if (!row) return util::fail(row.error());
    if (*row) emoji_column = "m.associated_message_emoji";
  }
  auto handles_statement = db->prepare(kChatHandles);
  if (!handles_statement) return util::fail(handles_statement.error());
  auto messages_statement = db->prepare(chat_messages(emoji_column));
  if (!messages_statement) return util::fail(messages_statement.error());
  auto after_statement = db->prepare(chat_messages_after(emoji_column));
  if (!after_statement) return util::fail(after_statement.error());
  auto attachments_statement = db->prepare(kAttachments);
  if (!attachments_statement) return util::fail(attachments_statement.error());
  ChatStatements statements{std::move(*handles_statement), std::move(*messages_statement),
                            std::move(*after_statement), std::move(*attachments_statement)};

  const std::optional<fs::path> home = paths::home_dir();
  history.conversations.reserve(taken);
  for (size_t i = 0; i < chats.size(); ++i) {
    if (!chosen[i]) continue;
    // A chat without a stored message is read on from the end of the old history: what came
    // after it is read whole.
    const std::optional<int64_t> mark =
        known[i].newest_row ? known[i].newest_row : stored.history_end;
    auto conversation = conversation_of(statements, chats[i], max_messages, mark, handles, home);
    if (!conversation) return util::fail(conversation.error());
    history.conversations.push_back(std::move(*conversation));
  }
  return history;
}

}  // namespace imessage
