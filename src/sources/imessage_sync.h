// The Messages history into the store: the command's sync, the background refresh, and the checks
// that tell the user whether the Messages database can be read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "store/open.h"
#include "util/json.h"
#include "util/result.h"

namespace imessage {

// What one sync stored.
struct Synced {
  // "Synced {chats} chats ({messages} messages) from iMessage".
  std::string text;
  // A chat has more new messages than one read takes, or more chats have new messages than one
  // read takes: what is left waits for the next read.
  bool behind = false;
};

// Reads the chats of the last `days` days (default 30), at most `limit` of them (50), those with
// messages not stored yet first: a stored chat with the messages after its newest stored message,
// at the first read of the database a chat with its newest `messages_per_chat` messages (10), and
// later a chat not stored yet with what came after that first read (see
// fetch_imessage_conversations); a chat the user excluded is not read and takes no place among
// them. Names participants from the address book when its lookup builds, and ingests them on a
// store connection of its own. Errors: the reader's, the store opener's or the ingest's text,
// unchanged.
util::Result<Synced> sync_imessage(local_state::Openings& openings, std::optional<uint32_t> days,
                                   std::optional<uint32_t> limit,
                                   std::optional<uint32_t> messages_per_chat);

enum class Refresh {
  failed,
  stored,  // every chat read is caught up
  behind,  // stored, but a chat has more new messages than one read takes, or more chats have new
           // messages than one read takes: read again soon
};

// The same with the defaults, for background work: a reader error is logged (warn)
// "iMessage refresh failed: {}", an ingest error "iMessage ingest failed: {}", and a store that
// cannot be opened ends it silently (all three `failed`). Emits nothing.
Refresh refresh_imessage_to_db(local_state::Openings& openings);

// {"checkable", "granted"} and, when not granted, "reason": whether the Messages database can be
// opened and its first byte read; "machine": what the interface's texts call this machine
// (platform::machine_name). Where the system has no Full Disk Access to grant, also "note"
// (what the user is told instead) and "places": for "Messages", "Contacts" and "Notifications"
// each {"name", "path" (where it is read from), "problem" ("not found", the system's error, or
// null when it can be read)}. Never fails.
util::Json full_disk_access_status();

// Opens the system's Full Disk Access settings without waiting. Answers "opened".
// Errors: the platform's text where there are no such settings, "Failed to open settings:
// {cause}".
util::Result<std::string> open_fda_settings();

}  // namespace imessage
