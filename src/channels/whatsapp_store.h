// The WhatsApp conversations between the bridge's frames and the database: an in-memory store
// that the bridge client's reader merges every frame into, and a flusher that writes a changed
// store into the database at most once per tick, as one snapshot document.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/shell.h"
#include "util/guarded.h"
#include "util/json.h"

namespace whatsapp {

// How many written messages a conversation keeps in memory (the newest in arrival order);
// messages not yet written are all kept, however many arrive between two flushes.
inline constexpr size_t kMaxMessages = 50;
// How often the flusher looks for changes.
inline constexpr std::chrono::milliseconds kFlushTick{1200};
// How long the flusher's last flush goes on trying before it gives up with a log line.
inline constexpr std::chrono::milliseconds kLastFlushBound{5000};

// Where a conversation's messages sit: the position in its "messages" of each message with a text
// id (so a merge finds the one to replace without a search), and for each message the store's
// merge count when it was last placed (so a flush knows which ones it wrote).
struct MessageBook {
  std::unordered_map<std::string, size_t> position_by_id;
  std::vector<uint64_t> placed_at;
};

struct Store {
  // Conversation id to the conversation's object, as merged from the frames.
  std::map<std::string, util::Json> conversations;
  // The account's own number, from the bridge's "ready" frame.
  std::optional<std::string> own_number;
  // Set by every merge and a new own number; cleared when the flusher takes a snapshot.
  bool changed = false;
  // Conversation id to its messages' book.
  std::map<std::string, MessageBook> books;
  // Counts the merges that placed messages.
  uint64_t merges = 0;
  // Set when what the store holds was thrown away (the store was reset): it takes no more frames
  // and is never written again.
  bool discarded = false;
};

// One store per bridge, shared by the client's reader (which merges) and its flusher. A flush
// holds the write turn from its snapshot until its ingest has ended, so whoever takes the turn
// knows that no write of this store is under way.
struct SharedStore : util::Guarded<Store> {
  std::mutex write_turn;
};

// The own number of a WhatsApp id: the part before its first "@", and of that the part before
// its first ":". An id with neither stays whole.
std::string bare_number(std::string_view whatsapp_id);

// Merges one conversation object (a "conversation" frame's data, or a "message" frame wrapped as
// {"conversationId", "messages": [data]}). A frame without a non-empty text "conversationId"
// changes nothing. Every other key replaces the stored one; messages replace the stored message
// with the same text id in place or are appended (the stored one is found through the book, so a
// merge costs what its frame holds, not what the store holds); the last incoming
// message becomes "lastMessage" and its time "lastActivityAt", unless the stored
// "lastActivityAt" is a later text (byte order), so older history never moves them back. A
// discarded store takes nothing.
void upsert_conversation(Store& store, const util::Json& frame);

// After the snapshot taken at merge count `written_through` was stored: drops from the front of
// each conversation the messages that snapshot wrote and no merge placed again since, while more
// than kMaxMessages remain.
void forget_written(Store& store, uint64_t written_through);

// Throws away what the store holds, waiting for a write under way to end first, and marks it
// discarded: from then on nothing of it reaches the database.
void discard(SharedStore& store);

// Takes the own number of a "ready" frame's selfId; an id whose own number is empty changes
// nothing, as does a discarded store. Marks the store changed otherwise.
void set_own_number(Store& store, std::string_view self_id);

// The snapshot document of the whole store: the "whatsapp" platform with its account (once the
// own number is known), every conversation and the current time as "lastFetched".
util::Json build_payload_json(const Store& store);

// Writes the document into the database on a connection of its own; on success tells the page
// to reload its conversations ("conversations-updated" with an empty text) and rewrites the
// change signal. Failures are logged ("[whatsapp] ingest failed: …") and send neither. True
// when the document was stored.
bool ingest_snapshot(platform::Shell& shell, const util::Json& document);

// The flusher's body: every `tick`, a changed store is snapshotted (under its lock) and ingested
// (outside it); a stored snapshot lets go of what it wrote beyond the newest kMaxMessages per
// conversation. Once `reading` clears (the bridge's output ended and every line was merged) or
// `stop` is requested, one last flush writes what was merged since, tried again until
// `last_flush_bound` has passed ("[whatsapp] last flush not finished within {}: …" when it
// cannot), and the thread ends. A discarded store ends it at once.
void run_flusher(platform::Shell& shell, const std::atomic<bool>& reading, SharedStore& store,
                 std::stop_token stop, std::chrono::milliseconds tick = kFlushTick,
                 std::chrono::milliseconds last_flush_bound = kLastFlushBound);

}  // namespace whatsapp
