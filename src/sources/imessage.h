// The Messages history reader: the user's recent Messages chats, read straight from the system's
// Messages database ("Library/Messages/chat.db" under the home folder), each with its
// participants, its newest messages with reactions, attachments and reply links, and its last
// activity. It only reads; the database belongs to the operating system, which stores texts as
// it got them, so every text read comes out as valid UTF-8 (ill-formed sequences as U+FFFD).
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
// Error: "Failed to open chat.db: {cause}. Is Full Disk Access granted?".
util::Result<util::sqlite::Database> open_chat_db(const std::filesystem::path& path);

// How many messages after the newest stored one a read takes of one chat; the next read goes on
// from there.
inline constexpr size_t kMaxNewMessages = 200;

// The row id of the newest message already stored of a chat, by the chat's row id; nothing for a
// chat not stored yet.
using StoredMark = std::function<std::optional<int64_t>(int64_t chat_rowid)>;

// The `max_chats` chats most recently active within the last `days_back` days, newest first,
// each with its messages oldest first. A chat that `stored` has no mark for (or without `stored`)
// gives its newest `max_messages` messages (at least one when `max_messages` is 0). A chat with a
// mark gives every message after it in row order, up to kMaxNewMessages; when they are all there,
// its newest `max_messages` too, so that their read receipts and reactions are brought up to
// date; when they are not, the conversation is `behind` and its `lastActivityAt` is the newest row
// read. Errors: "chat.db not found. Is this a Mac with Messages?", open_chat_db's, or the
// database's own text when a statement cannot be prepared or the message query fails.
util::Result<std::vector<Conversation>> fetch_imessage_conversations(uint32_t days_back,
                                                                     uint32_t max_chats,
                                                                     uint32_t max_messages,
                                                                     const StoredMark& stored = {});

}  // namespace imessage
