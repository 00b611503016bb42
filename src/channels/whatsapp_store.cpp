#include "channels/whatsapp_store.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "store/ingest.h"
#include "util/data_event.h"
#include "util/log.h"
#include "util/time.h"

namespace whatsapp {
namespace {

constexpr const char* kLog = "whatsapp";

// A message's id for matching: its "id" when that is a text, else the empty text.
std::string message_id(const util::Json& message) {
  const std::string* id = util::string_member(message, "id");
  return id ? *id : std::string();
}

// Rebuilds the positions of the messages' text ids.
void index_positions(MessageBook& book, const util::Json& messages) {
  book.position_by_id.clear();
  for (size_t i = 0; i < messages.size(); ++i)
    if (const std::string* id = util::string_member(messages[i], "id"))
      book.position_by_id.try_emplace(*id, i);
}

// Places one incoming message: in place of the first stored message with the same text id,
// else at the end.
void place_message(util::Json& messages, MessageBook& book, const util::Json& incoming,
                   uint64_t merge) {
  std::string id = message_id(incoming);
  if (auto found = book.position_by_id.find(id); found != book.position_by_id.end()) {
    messages[found->second] = incoming;
    book.placed_at[found->second] = merge;
    // A message without a text id replaced the one whose id was the empty text.
    if (!util::string_member(incoming, "id")) book.position_by_id.erase(found);
    return;
  }
  if (util::string_member(incoming, "id")) book.position_by_id.emplace(id, messages.size());
  messages.push_back(incoming);
  book.placed_at.push_back(merge);
}

// Whether the conversation's "lastActivityAt" is a text that sorts after `timestamp` (bytes), or
// at least as late when `or_equal`.
bool stored_activity_is_later(const util::Json& conversation, const std::string& timestamp,
                              bool or_equal) {
  const std::string* stored = util::string_member(conversation, "lastActivityAt");
  if (!stored) return false;
  return or_equal ? *stored >= timestamp : *stored > timestamp;
}

}  // namespace

std::string bare_number(std::string_view whatsapp_id) {
  std::string_view number = whatsapp_id.substr(0, whatsapp_id.find('@'));
  return std::string(number.substr(0, number.find(':')));
}

void upsert_conversation(Store& store, const util::Json& frame) {
  if (store.discarded) return;
  const std::string* id = util::string_member(frame, "conversationId");
  if (!id || id->empty()) return;

  util::Json incoming = util::Json::array();
  if (auto messages = frame.find("messages");
      messages != frame.end() && messages->is_array() && !messages->empty()) {
    incoming = *messages;
  } else if (auto last = frame.find("lastMessage"); last != frame.end() && !last->is_null()) {
    incoming.push_back(*last);
  }

  auto [entry, created] = store.conversations.try_emplace(*id);
  util::Json& conversation = entry->second;
  if (created) conversation = {{"platform", "whatsapp"}, {"messages", util::Json::array()}};
  for (const auto& [key, value] : frame.items())
    if (key != "messages") conversation[key] = value;

  util::Json& messages = conversation["messages"];
  MessageBook& book = store.books[*id];
  uint64_t merge = ++store.merges;
  for (const util::Json& message : incoming) place_message(messages, book, message, merge);

  if (!incoming.empty()) {
    const util::Json& latest = incoming.back();
    const std::string* timestamp = util::string_member(latest, "timestamp");
    // A message older than the one shown (history fetched later) leaves it in place; one of the
    // same time is the newer arrival, or the same message edited, and replaces it.
    if (!timestamp || !stored_activity_is_later(conversation, *timestamp, false))
      conversation["lastMessage"] = latest;
    if (timestamp && !stored_activity_is_later(conversation, *timestamp, true))
      conversation["lastActivityAt"] = *timestamp;
  }
  store.changed = true;
}

void forget_written(Store& store, uint64_t written_through) {
  for (auto& [id, conversation] : store.conversations) {
    util::Json& messages = conversation["messages"];
    MessageBook& book = store.books[id];
    size_t drop = 0;
    while (messages.size() - drop > kMaxMessages && book.placed_at[drop] <= written_through)
      ++drop;
    if (drop == 0) continue;
    messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(drop));
    book.placed_at.erase(book.placed_at.begin(),
                         book.placed_at.begin() + static_cast<std::ptrdiff_t>(drop));
    index_positions(book, messages);
  }
}

void discard(SharedStore& store) {
  std::lock_guard<std::mutex> turn(store.write_turn);
  auto locked = store.lock();
  // A poisoned store is never written again either: the flusher stops at its next look.
  if (!locked) return;
  Store& held = **locked;
  held = Store{};
  held.discarded = true;
}

void set_own_number(Store& store, std::string_view self_id) {
  if (store.discarded) return;
  std::string number = bare_number(self_id);
  if (number.empty()) return;
  store.own_number = std::move(number);
  store.changed = true;
}

util::Json build_payload_json(const Store& store) {
  util::Json accounts = util::Json::array();
  if (store.own_number)
    accounts.push_back({{"id", "whatsapp:" + *store.own_number},
                        {"platform", "whatsapp"},
                        {"platformUserId", *store.own_number},
                        {"displayName", "WhatsApp"},
                        {"enabled", true}});
  util::Json conversations = util::Json::array();
  for (const auto& [id, conversation] : store.conversations) conversations.push_back(conversation);
  util::Json whatsapp = {{"accounts", std::move(accounts)},
                         {"conversations", std::move(conversations)},
                         {"lastFetched", util::time::rfc3339(util::time::now())}};
  return {{"_profile", {{"id", "whatsapp"}, {"name", "whatsapp"}}},
          {"platform", "whatsapp"},
          {"platforms", {{"whatsapp", std::move(whatsapp)}}},
          {"type", "data"}};
}

bool ingest_snapshot(platform::Shell& shell, const util::Json& document) {
  // The connection is closed before the page is told.
  auto ingested = [&]() -> util::Result<local_state::IngestResult> {
    auto db = local_state::init();
    if (!db) return util::fail(db.error());
    return local_state::ingest_zomet_json(*db, document);
  }();
  if (!ingested) {
    util::log::warn(kLog, "ingest failed: {}", ingested.error());
    return false;
  }
  size_t conversations = 0;
  auto platforms = document.find("platforms");
  if (platforms != document.end() && platforms->is_object()) {
    auto whatsapp = platforms->find("whatsapp");
    if (whatsapp != platforms->end() && whatsapp->is_object()) {
      auto list = whatsapp->find("conversations");
      if (list != whatsapp->end() && list->is_array()) conversations = list->size();
    }
  }
  util::log::info(kLog, "ingested snapshot: {} conversations, {} messages", conversations,
                  ingested->messages);
  (void)shell.emit("conversations-updated", util::Json(""));
  util::touch_data_event();
  return true;
}

namespace {

enum class Flush { nothing_to_write, written, failed, discarded };

// One flush under the write turn: the snapshot is taken under the store's lock and written
// outside it; a stored snapshot lets go of what it wrote, a failed one leaves the store changed
// so the next look tries again.
Flush flush_once(platform::Shell& shell, SharedStore& store) {
  std::lock_guard<std::mutex> turn(store.write_turn);
  util::Json document;
  uint64_t written_through = 0;
  {
    auto locked = store.lock();
    if (!locked) {
      util::log::error(kLog, "flush failed: {}", locked.error());
      return Flush::discarded;
    }
    if ((*locked)->discarded) return Flush::discarded;
    if (!(*locked)->changed) return Flush::nothing_to_write;
    (*locked)->changed = false;
    written_through = (*locked)->merges;
    document = build_payload_json(**locked);
  }
  bool stored = ingest_snapshot(shell, document);
  auto locked = store.lock();
  if (!locked) return Flush::discarded;
  if (stored) {
    forget_written(**locked, written_through);
    return Flush::written;
  }
  (*locked)->changed = true;
  return Flush::failed;
}

// Writes what was merged since the last flush, trying again while the store cannot take it,
// until `bound` has passed.
void last_flush(platform::Shell& shell, SharedStore& store, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  constexpr std::chrono::milliseconds kRetryPause{200};
  while (flush_once(shell, store) == Flush::failed) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      util::log::error(kLog, "last flush not finished within {}ms: the messages merged since the "
                       "last write are not stored",
                       bound.count());
      return;
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kRetryPause));
  }
}

}  // namespace

void run_flusher(platform::Shell& shell, const std::atomic<bool>& reading, SharedStore& store,
                 std::stop_token stop, std::chrono::milliseconds tick,
                 std::chrono::milliseconds last_flush_bound) {
  std::mutex mutex;
  std::condition_variable_any woken;
  while (true) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      woken.wait_for(lock, stop, tick, [] { return false; });
    }
    const bool ending = stop.stop_requested() || !reading;
    try {
      if (ending) {
        last_flush(shell, store, last_flush_bound);
        return;
      }
      if (flush_once(shell, store) == Flush::discarded) return;
    } catch (const std::exception& error) {
      util::log::error(kLog, "flush failed: {}", error.what());
      if (ending) return;
    }
  }
}

}  // namespace whatsapp
