// The WhatsApp conversations between the bridge's frames and the database: an in-memory store
// that the bridge client's reader merges every frame into, and a flusher that writes what changed
// since its last write into the database at most once per tick, as one snapshot document.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/shell.h"
#include "store/open.h"
#include "store/shared_connection.h"
#include "util/guarded.h"
#include "util/json.h"

namespace whatsapp {

// How many written messages a conversation keeps in memory (the newest written), so that a new
// own number can write them again beside its account; messages not yet written are all kept,
// however many arrive between two flushes.
inline constexpr size_t kMaxMessages = 50;
// How many written messages the whole store keeps in memory at most: beyond it, the conversations
// whose messages were written longest ago give theirs up (a new own number then writes those
// conversations again without them; their rows in the database stay as they were written).
inline constexpr size_t kMaxKeptMessages = 5000;
// The most a flush writes: conversations and messages, one each. A burst is written over several
// ticks, so that no write of it holds the database's write lock for long.
inline constexpr size_t kFlushBatch = 5000;
// The least time between two flushes, and from a change to its flush.
inline constexpr std::chrono::milliseconds kFlushTick{1200};
// How long the flusher's last flush goes on trying before it gives up with a log line.
inline constexpr std::chrono::milliseconds kLastFlushBound{5000};

// Someone whose message a conversation holds, other than the user.
struct Sender {
  std::string id;
  std::optional<std::string> name;
};

// One conversation as the store holds it. Every message it holds carries a text id that is not
// empty: one that came without (or with the empty text) is given the id the snapshot ingest would
// give it at its place in the conversation, so it is written under the same id whichever flush
// writes it.
struct Conversation {
  // Every key of its frames but "messages" ("platform" is "whatsapp" until a frame says
  // otherwise), with the "lastMessage" and "lastActivityAt" that the merge keeps.
  util::Json fields;
  // Merged since they were last written, in arrival order (a replaced message keeps its place).
  std::vector<util::Json> unwritten;
  // The place in `unwritten` of each message's id.
  std::unordered_map<std::string, size_t> unwritten_at;
  // Written, oldest first: at most kMaxMessages, the newest written (see kMaxKeptMessages).
  std::vector<util::Json> kept;
  // The settle (Store::settles) that last took written messages of it.
  uint64_t settled = 0;
  // How many messages were appended to the conversation so far: the place of the next one.
  uint64_t appended = 0;
  // The place and the given id of the message whose own id is the empty text, which a message
  // without an id replaces.
  std::optional<std::pair<uint64_t, std::string>> empty_id;
  // For a conversation whose frames name no participants: its messages' senders (in a direct
  // chat, the other side), first seen first, each with the last name given.
  std::vector<Sender> senders;
  // Has what the last flush did not write.
  bool pending = false;
  // The kept messages are to be written again (a new own number).
  bool rewrite_kept = false;
};

struct Store {
  // Conversation id to the conversation, as merged from the frames.
  std::map<std::string, Conversation> conversations;
  // The account's own number, from the bridge's "ready" frame.
  std::optional<std::string> own_number;
  // Set by every merge and a new own number; cleared once a flush took everything there was.
  bool changed = false;
  // The conversations with something to write, in the order they first changed.
  std::vector<std::string> pending;
  // How many snapshots were settled as stored.
  uint64_t settles = 0;
  // Set when what the store holds was thrown away (the store was reset): it takes no more frames
  // and is never written again.
  bool discarded = false;
};

// What wakes the flusher: rung after each change to the store and when the bridge's output
// ends, so a flusher with nothing to write sleeps instead of looking at every tick.
class FlushBell {
 public:
  // From any thread.
  void ring();
  // Sleeps until the bell has rung (at once when `rung` says it need not wait for that), then
  // `pace` longer, so that what is merged meanwhile is written together. Either wait ends at once
  // on a stop or once `reading` is clear. What rang until then is taken: a ring after it wakes
  // the next wait.
  void wait(std::stop_token stop, const std::atomic<bool>& reading, bool rung,
            std::chrono::milliseconds pace);

 private:
  std::mutex mutex_;
  std::condition_variable_any woken_;
  bool rung_ = false;
};

// One store per bridge, shared by the client's reader (which merges and rings the bell) and its
// flusher. A flush holds the write turn from its snapshot until its ingest has ended, so whoever
// takes the turn knows that no write of this store is under way.
struct SharedStore : util::Guarded<Store> {
  std::mutex write_turn;
  FlushBell bell;
};

// The own number of a WhatsApp id: the part before its first "@", and of that the part before
// its first ":". An id with neither stays whole.
std::string bare_number(std::string_view whatsapp_id);

// Merges one conversation object (a "conversation" frame's data, or a "message" frame wrapped as
// {"conversationId", "messages": [data]}), taking its values. A frame without a non-empty text
// "conversationId" changes nothing. Every other key replaces the stored one; a message replaces
// the unwritten message with the same text id in place or is appended (a message without an id
// replaces the one whose id is the empty text), so a merge costs what its frame holds, not what
// the store holds. The last incoming message becomes "lastMessage" (its text and time) and its
// time "lastActivityAt", unless the stored "lastActivityAt" is a later text (byte order), so
// older history never moves them back. A discarded store takes nothing.
void upsert_conversation(Store& store, util::Json frame);

// Throws away what the store holds, waiting for a write under way to end first, and marks it
// discarded: from then on nothing of it reaches the database, and the flusher ends.
void discard(SharedStore& store);

// Takes the own number of a "ready" frame's selfId. Only a number new to the store changes it:
// every conversation is then written again with its kept messages, beside the account. An id
// whose own number is empty, the number the store has already, or a discarded store change
// nothing (a bridge that says "ready" again costs no write).
void set_own_number(Store& store, std::string_view self_id);

// The snapshot document of what changed since the last flush, at most `batch` conversations and
// messages (one each): the "whatsapp" platform with its account (once the own number is known),
// each changed conversation with its fields, its participants (taken from its messages when its
// frames name none) and the messages not yet written, and the current time as "lastFetched".
// The messages move into the document; settle() takes them back. Leaves the store changed while
// something is left for the next flush.
util::Json take_snapshot(Store& store, size_t batch = kFlushBatch);

// After the snapshot's ingest: a stored snapshot's messages join the written ones (the newest
// kMaxMessages kept, and kMaxKeptMessages in all); an unstored one's are unwritten again, ahead of
// those merged since (of two with one id, the later merged wins), and its conversations wait for
// the next flush.
void settle(Store& store, util::Json snapshot, bool stored);

// Writes the document into the database on the flusher's connection, brought up to date as an
// opening would; on success tells the page to reload its conversations ("conversations-updated"
// with an empty text) and rewrites the change signal. Failures are logged ("[whatsapp] ingest
// failed: …") and send neither. True when the document was stored.
bool ingest_snapshot(platform::Shell& shell, local_state::SharedConnection& store,
                     const util::Json& document);

// The flusher's body. It sleeps until the store's bell rings, waits one `tick` more, then
// snapshots what changed (under the store's lock) and ingests it (outside it), at most one batch
// at a time; while a flush leaves something (a batch's rest, a failed ingest) the next follows a
// tick later without a ring, so writes come at most once a tick however fast frames arrive. Once
// `reading` clears (the bridge's output ended and every line was merged; the bell is rung then
// too) or `stop` is requested, a last flush writes what was merged since, tried again until
// `last_flush_bound` has passed ("[whatsapp] last flush not finished within {}: …" when it
// cannot), and the thread ends. A discarded store ends it at once.
void run_flusher(platform::Shell& shell, local_state::Openings& openings,
                 const std::atomic<bool>& reading, SharedStore& store, std::stop_token stop,
                 std::chrono::milliseconds tick = kFlushTick,
                 std::chrono::milliseconds last_flush_bound = kLastFlushBound);

}  // namespace whatsapp
