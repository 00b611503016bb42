// The WhatsApp conversations between the bridge's frames and the database: an in-memory store
// that the bridge client's reader merges every frame into, and a flusher that writes a changed
// store into the database at most once per tick, as one snapshot document.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/shell.h"
#include "util/guarded.h"
#include "util/json.h"

namespace whatsapp {

// How many messages a conversation keeps in memory (the newest in arrival order).
inline constexpr size_t kMaxMessages = 50;
// How often the flusher looks for changes.
inline constexpr std::chrono::milliseconds kFlushTick{1200};

struct Store {
  // Conversation id to the conversation's object, as merged from the frames.
  std::map<std::string, util::Json> conversations;
  // The account's own number, from the bridge's "ready" frame.
  std::optional<std::string> own_number;
  // Set by every merge and a new own number; cleared when the flusher takes a snapshot.
  bool changed = false;
};

// One store per bridge, shared by the client's reader (which merges) and its flusher.
using SharedStore = util::Guarded<Store>;

// The own number of a WhatsApp id: the part before its first "@", and of that the part before
// its first ":". An id with neither stays whole.
std::string bare_number(std::string_view whatsapp_id);

// Merges one conversation object (a "conversation" frame's data, or a "message" frame wrapped as
// {"conversationId", "messages": [data]}). A frame without a non-empty text "conversationId"
// changes nothing. Every other key replaces the stored one; messages replace the stored message
// with the same text id in place or are appended, and the newest 50 are kept; the last incoming
// message becomes "lastMessage" and its time "lastActivityAt", unless the stored
// "lastActivityAt" is a later text (byte order), so older history never moves them back.
void upsert_conversation(Store& store, const util::Json& frame);

// Takes the own number of a "ready" frame's selfId; an id whose own number is empty changes
// nothing. Marks the store changed otherwise.
void set_own_number(Store& store, std::string_view self_id);

// The snapshot document of the whole store: the "whatsapp" platform with its account (once the
// own number is known), every conversation and the current time as "lastFetched".
util::Json build_payload_json(const Store& store);

// Writes the document into the database on a connection of its own; on success tells the page
// to reload its conversations ("conversations-updated" with an empty text) and rewrites the
// change signal. Failures are logged ("[whatsapp] ingest failed: …") and send neither. True
// when the document was stored.
bool ingest_snapshot(platform::Shell& shell, const util::Json& document);

// The flusher's body: every `tick`, while `alive` is set and `stop` is not requested, a changed
// store is snapshotted (under its lock) and ingested (outside it). It ends at the first tick
// after `alive` is cleared, without a last flush.
void run_flusher(platform::Shell& shell, const std::atomic<bool>& alive, SharedStore& store,
                 std::stop_token stop, std::chrono::milliseconds tick = kFlushTick);

}  // namespace whatsapp
