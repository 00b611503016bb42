// The Messages history reader: the user's recent Messages chats, read straight from the system's
// Messages database ("Library/Messages/chat.db" under the home folder), each with its
// participants, its newest messages with reactions, attachments and reply links, and its last
// activity. A group chat carries its own name (when it has one) and the type "group_dm"; every
// member is named by its handle, for the address book to name. The U+FFFC that Messages writes
// in a text where an attachment stands is no text: a message of attachments alone has an empty
// text and its first attachment's type, and in words each one shows as U+1F4CE (a paper clip).
// It only reads; the database belongs to the operating system, which stores texts as it got
// them, so every text read comes out as valid UTF-8 (ill-formed sequences as U+FFFD).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sources/imessage_records.h"
#include "util/result.h"
#include "util/sqlite.h"

namespace imessage {

// The Messages database under the home folder. Without a home folder the program stops with
// "No home directory".
std::filesystem::path chat_db_path();

// Nanoseconds since 2001-01-01 UTC as "2024-05-01T12:34:56.789Z"; the current time for a value
// that is not a whole number of seconds before 2001 or lies beyond what a time point can hold.
std::string apple_nanos_to_iso(int64_t nanos);

// Opens the Messages database read-only (extended result codes, 5 s busy timeout).
// Error: the platform's text for SQLite's cause (platform::messages_database_not_opened).
util::Result<util::sqlite::Database> open_chat_db(const std::filesystem::path& path);

// How many messages after the newest stored one a read takes of one chat; the next read goes on
// from there.
inline constexpr size_t kMaxNewMessages = 200;

// What the store holds of one chat, by the chat's row id.
struct StoredChat {
  // The row id of the newest message stored; nothing for a chat without one.
  std::optional<int64_t> newest_row;
  // The chat's last activity as the last read wrote it; nothing for a chat not stored.
  std::optional<std::string> last_activity_at;
  // The user excluded the chat: the store takes nothing of it, so it is not read at all.
  bool excluded = false;
};

// How a read finds what the store holds already. Without it, every chat counts as not stored and
// as old history.
struct Stored {
  std::function<StoredChat(int64_t chat_rowid)> chat;
  // The last row of the database's old history: its newest row when the store first read it.
  // Nothing before that first read.
  std::optional<int64_t> history_end;
};

// One read of the history.
struct History {
  // Newest first, each with its messages oldest first.
  std::vector<Conversation> conversations;
  // Chats with messages not read yet that the chat limit left for the next read.
  size_t chats_left = 0;
  // The newest row of the database at this read; nothing for a database without messages.
  std::optional<int64_t> newest_row;
};

// At most `max_chats` chats active within the last `days_back` days: first those with messages
// not read yet (a chat whose last activity is not the one `stored` holds), then the most recently
// active others, each group newest first; the chats of the first group that the limit leaves out
// are counted in `chats_left`. A chat `stored` calls excluded is left out before any of this: it
// is neither read nor counted, and takes no place of the limit.
//
// A chat with a stored message gives every message after its newest stored one in row order, up
// to kMaxNewMessages; when they are all there, its newest `max_messages` too, so that their read
// receipts and reactions are brought up to date; when they are not, the conversation is `behind`
// and its `lastActivityAt` is the newest row read. A chat without one is read the same way from
// the end of the old history on (`history_end`): what came after the store first read the
// database is read whole (a chat that began later, all of it), and of the old history the newest
// `max_messages` messages are taken (at least one when `max_messages` is 0), as they are of every
// chat at the first read.
//
// Errors: the platform's text of a missing database (platform::messages_database_not_found),
// open_chat_db's, or the database's own text when a statement cannot be prepared or the message
// query fails.
util::Result<History> fetch_imessage_conversations(uint32_t days_back, uint32_t max_chats,
                                                   uint32_t max_messages,
                                                   const Stored& stored = {});

}  // namespace imessage
