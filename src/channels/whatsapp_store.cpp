#include "channels/whatsapp_store.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "platform/heap.h"
#include "store/ingest.h"
#include "util/data_event.h"
#include "util/log.h"
#include "util/time.h"

namespace whatsapp {
namespace {

constexpr const char* kLog = "whatsapp";

bool is_group(std::string_view conversation_id) {
  return conversation_id.ends_with("@g.us");
}

// The id a held message carries (every held message has one).
const std::string& held_id(const util::Json& message) {
  return *util::string_member(message, "id");
}

void mark_pending(Store& store, const std::string& id, Conversation& conversation) {
  if (!conversation.pending) {
    conversation.pending = true;
    store.pending.push_back(id);
  }
  store.changed = true;
}

void index_unwritten(Conversation& conversation) {
  conversation.unwritten_at.clear();
  for (size_t i = 0; i < conversation.unwritten.size(); ++i)
    conversation.unwritten_at.emplace(held_id(conversation.unwritten[i]), i);
}

// Puts a message with its held id into the unwritten list: in place of the unwritten message that
// `replaces` names (its own id unless given), else at the end.
void hold(Conversation& conversation, util::Json message,
          const std::optional<std::string>& replaces = std::nullopt) {
  const std::string& id = held_id(message);
  auto found = conversation.unwritten_at.find(replaces.value_or(id));
  if (found == conversation.unwritten_at.end()) {
    conversation.unwritten_at.emplace(id, conversation.unwritten.size());
    conversation.unwritten.push_back(std::move(message));
    return;
  }
  const size_t at = found->second;
  if (found->first != id) {
    conversation.unwritten_at.erase(found);
    conversation.unwritten_at.emplace(id, at);
  }
  conversation.unwritten[at] = std::move(message);
}

// Places one incoming message. One with a text id of its own replaces the unwritten message with
// that id, or is appended. One without (or with the empty text) takes the place of the message
// whose id is the empty text when there is one, else the next place, and the id the snapshot
// ingest gives a message at that place.
void place_message(Conversation& conversation, util::Json message) {
  // Something that is not an object carries no member the ingest reads: it is written as the
  // empty message at its place.
  if (!message.is_object()) message = util::Json::object();
  const std::string* own = util::string_member(message, "id");
  if (own && !own->empty()) {
    if (!conversation.unwritten_at.contains(*own)) ++conversation.appended;
    hold(conversation, std::move(message));
    return;
  }
  const bool empty_text_id = own != nullptr;
  std::optional<std::string> replaced;
  uint64_t place = 0;
  if (conversation.empty_id) {
    place = conversation.empty_id->first;
    replaced = conversation.empty_id->second;
  } else {
    place = conversation.appended++;
  }
  std::string id = local_state::fallback_message_id(message, place);
  message["id"] = id;
  hold(conversation, std::move(message), replaced);
  // A message without an id takes the empty id's place for good: the next one is appended.
  if (empty_text_id)
    conversation.empty_id.emplace(place, std::move(id));
  else
    conversation.empty_id.reset();
}

// Remembers who wrote a message, for a conversation whose frames name no participants: the
// sender's id (in a direct chat the conversation's own id when the message names none) and the
// last name given. The user's own messages are left out.
void note_sender(Conversation& conversation, const std::string& conversation_id,
                 const util::Json& message) {
  if (auto from_me = message.find("isFromMe");
      from_me != message.end() && from_me->is_boolean() && from_me->get<bool>())
    return;
  const std::string* id = util::string_member(message, "senderId");
  if (!id || id->empty()) {
    if (is_group(conversation_id)) return;
    id = &conversation_id;
  }
  const std::string* name = util::string_member(message, "senderName");
  std::optional<std::string> given =
      name && !name->empty() ? std::optional<std::string>(*name) : std::nullopt;
  auto known = std::find_if(conversation.senders.begin(), conversation.senders.end(),
                            [&](const Sender& sender) { return sender.id == *id; });
  if (known == conversation.senders.end())
    conversation.senders.push_back({*id, std::move(given)});
  else if (given)
    known->name = std::move(given);
}

// Whether the conversation's "lastActivityAt" is a text that sorts after `timestamp` (bytes), or
// at least as late when `or_equal`.
bool stored_activity_is_later(const util::Json& fields, const std::string& timestamp,
                              bool or_equal) {
  const std::string* stored = util::string_member(fields, "lastActivityAt");
  if (!stored) return false;
  return or_equal ? *stored >= timestamp : *stored > timestamp;
}

// What the conversation row shows of its last message: its text and its time.
util::Json preview_of(const util::Json& message) {
  util::Json preview = util::Json::object();
  for (const char* key : {"text", "timestamp"})
    if (auto value = message.find(key); value != message.end()) preview[key] = *value;
  return preview;
}

// The participants a conversation's messages name: its senders, or for a direct chat with none
// yet the other side, known by the conversation's id. None for a group no one else wrote in.
util::Json participants_from_messages(const std::string& id, const Conversation& conversation) {
  util::Json participants = util::Json::array();
  for (const Sender& sender : conversation.senders) {
    util::Json participant = {{"id", sender.id}};
    if (sender.name) participant["name"] = *sender.name;
    participants.push_back(std::move(participant));
  }
  if (participants.empty() && !is_group(id)) participants.push_back({{"id", id}});
  return participants;
}

util::Json account_list(const Store& store) {
  util::Json accounts = util::Json::array();
  if (store.own_number)
    accounts.push_back({{"id", "whatsapp:" + *store.own_number},
                        {"platform", "whatsapp"},
                        {"platformUserId", *store.own_number},
                        {"displayName", "WhatsApp"},
                        {"enabled", true}});
  return accounts;
}

// The conversations of a snapshot document (an empty array when it has none).
util::Json& conversations_of(util::Json& document) {
  return document["platforms"]["whatsapp"]["conversations"];
}

}  // namespace

std::string bare_number(std::string_view whatsapp_id) {
  std::string_view number = whatsapp_id.substr(0, whatsapp_id.find('@'));
  return std::string(number.substr(0, number.find(':')));
}

void upsert_conversation(Store& store, util::Json frame) {
  if (store.discarded || !frame.is_object()) return;
  const std::string* given_id = util::string_member(frame, "conversationId");
  if (!given_id || given_id->empty()) return;
  auto [entry, created] = store.conversations.try_emplace(*given_id);
  const std::string& id = entry->first;
  Conversation& conversation = entry->second;
  if (created) conversation.fields = {{"platform", "whatsapp"}};

  std::vector<util::Json> incoming;
  bool last_is_incoming = false;
  if (auto messages = frame.find("messages");
      messages != frame.end() && messages->is_array() && !messages->empty()) {
    incoming.reserve(messages->size());
    for (util::Json& message : *messages) incoming.push_back(std::move(message));
  } else if (auto last = frame.find("lastMessage"); last != frame.end() && !last->is_null()) {
    last_is_incoming = true;
    incoming.push_back(std::move(*last));
  }

  // A frame's own "lastMessage" that is its incoming message is that message's preview whatever
  // follows, and is set below.
  for (auto& [key, value] : frame.items())
    if (key != "messages" && !(key == "lastMessage" && last_is_incoming))
      conversation.fields[key] = std::move(value);

  if (!incoming.empty()) {
    const util::Json& latest = incoming.back();
    const std::string* timestamp = util::string_member(latest, "timestamp");
    // A message older than the one shown (history fetched later) leaves it in place; one of the
    // same time is the newer arrival, or the same message edited, and replaces it.
    if (last_is_incoming || !timestamp ||
        !stored_activity_is_later(conversation.fields, *timestamp, false))
      conversation.fields["lastMessage"] = preview_of(latest);
    if (timestamp && !stored_activity_is_later(conversation.fields, *timestamp, true))
      conversation.fields["lastActivityAt"] = *timestamp;
  }
  const bool named_participants = conversation.fields.contains("participants");
  for (util::Json& message : incoming) {
    if (!named_participants) note_sender(conversation, id, message);
    place_message(conversation, std::move(message));
  }
  mark_pending(store, id, conversation);
}

void FlushBell::ring() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rung_ = true;
  }
  woken_.notify_all();
}

void FlushBell::wait(std::stop_token stop, const std::atomic<bool>& reading, bool rung,
                     std::chrono::milliseconds pace) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto ended = [&] { return !reading.load(); };
  if (!rung) woken_.wait(lock, stop, [&] { return rung_ || ended(); });
  woken_.wait_for(lock, stop, pace, ended);
  rung_ = false;
}

void discard(SharedStore& store) {
  {
    std::lock_guard<std::mutex> turn(store.write_turn);
    auto locked = store.lock();
    // A poisoned store is never written again either: the flusher, rung below, stops when it
    // looks.
    if (locked) {
      Store& held = **locked;
      held = Store{};
      held.discarded = true;
    }
  }
  store.bell.ring();
}

void set_own_number(Store& store, std::string_view self_id) {
  if (store.discarded) return;
  std::string number = bare_number(self_id);
  if (number.empty() || store.own_number == number) return;
  store.changed = true;
  store.own_number = std::move(number);
  // Conversations written before the account was known may have waited for it.
  for (auto& [id, conversation] : store.conversations) {
    conversation.rewrite_kept = true;
    mark_pending(store, id, conversation);
  }
}

util::Json take_snapshot(Store& store, size_t batch) {
  util::Json conversations = util::Json::array();
  std::vector<std::string> left;
  size_t budget = batch;
  for (std::string& id : store.pending) {
    auto found = store.conversations.find(id);
    if (found == store.conversations.end()) continue;
    Conversation& conversation = found->second;
    if (budget == 0) {
      left.push_back(std::move(id));
      continue;
    }
    --budget;
    util::Json object = conversation.fields;
    if (!object.contains("participants"))
      if (util::Json named = participants_from_messages(id, conversation); !named.empty())
        object["participants"] = std::move(named);
    util::Json messages = util::Json::array();
    if (conversation.rewrite_kept) {
      for (util::Json& message : conversation.kept) messages.push_back(std::move(message));
      budget -= std::min(budget, conversation.kept.size());
      conversation.kept.clear();
      conversation.rewrite_kept = false;
    }
    const size_t taken = std::min(budget, conversation.unwritten.size());
    for (size_t i = 0; i < taken; ++i) messages.push_back(std::move(conversation.unwritten[i]));
    budget -= taken;
    conversation.unwritten.erase(
        conversation.unwritten.begin(),
        conversation.unwritten.begin() + static_cast<std::ptrdiff_t>(taken));
    index_unwritten(conversation);
    object["messages"] = std::move(messages);
    conversations.push_back(std::move(object));
    if (conversation.unwritten.empty())
      conversation.pending = false;
    else
      left.push_back(std::move(id));
  }
  store.pending = std::move(left);
  store.changed = !store.pending.empty();
  util::Json whatsapp = {{"accounts", account_list(store)},
                         {"conversations", std::move(conversations)},
                         {"lastFetched", util::time::rfc3339(util::time::now())}};
  return {{"_profile", {{"id", "whatsapp"}, {"name", "whatsapp"}}},
          {"platform", "whatsapp"},
          {"platforms", {{"whatsapp", std::move(whatsapp)}}},
          {"type", "data"}};
}

namespace {

// Lets the conversations whose messages were written longest ago give up their kept ones until
// the store keeps at most kMaxKeptMessages.
void bound_kept(Store& store) {
  size_t kept = 0;
  std::vector<std::pair<uint64_t, Conversation*>> holding;
  for (auto& [id, conversation] : store.conversations) {
    if (conversation.kept.empty()) continue;
    kept += conversation.kept.size();
    holding.emplace_back(conversation.settled, &conversation);
  }
  if (kept <= kMaxKeptMessages) return;
  std::sort(holding.begin(), holding.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [settled, conversation] : holding) {
    if (kept <= kMaxKeptMessages) return;
    kept -= conversation->kept.size();
    std::vector<util::Json>().swap(conversation->kept);
  }
}

}  // namespace

void settle(Store& store, util::Json snapshot, bool stored) {
  if (store.discarded) return;
  if (stored) ++store.settles;
  for (util::Json& object : conversations_of(snapshot)) {
    const std::string& id = *util::string_member(object, "conversationId");
    auto found = store.conversations.find(id);
    if (found == store.conversations.end()) continue;
    Conversation& conversation = found->second;
    util::Json& messages = object["messages"];
    if (stored) {
      // The written versions replace the kept ones with their ids; the newest stay.
      std::unordered_set<std::string> written;
      for (const util::Json& message : messages) written.insert(held_id(message));
      std::erase_if(conversation.kept,
                    [&](const util::Json& message) { return written.contains(held_id(message)); });
      const size_t keep_from = messages.size() > kMaxMessages ? messages.size() - kMaxMessages : 0;
      for (size_t i = keep_from; i < messages.size(); ++i)
        conversation.kept.push_back(std::move(messages[i]));
      if (conversation.kept.size() > kMaxMessages)
        conversation.kept.erase(
            conversation.kept.begin(),
            conversation.kept.end() - static_cast<std::ptrdiff_t>(kMaxMessages));
      conversation.settled = store.settles;
      continue;
    }
    // Not stored: unwritten again, behind nothing merged since, unless a later merge brought a
    // newer version of the same message.
    std::vector<util::Json> again;
    again.reserve(messages.size() + conversation.unwritten.size());
    for (util::Json& message : messages)
      if (!conversation.unwritten_at.contains(held_id(message)))
        again.push_back(std::move(message));
    for (util::Json& message : conversation.unwritten) again.push_back(std::move(message));
    conversation.unwritten = std::move(again);
    index_unwritten(conversation);
    mark_pending(store, id, conversation);
  }
  if (stored) bound_kept(store);
  if (!stored) store.changed = true;
}

bool ingest_snapshot(platform::Shell& shell, local_state::SharedConnection& store,
                     const util::Json& document) {
  // The connection is let go before the page is told.
  auto ingested = [&]() -> util::Result<local_state::IngestResult> {
    auto db = store.lock_up_to_date();
    if (!db) return util::fail(db.error());
    return local_state::ingest_zomet_json(**db, document);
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

enum class Flush { nothing_to_write, written, more_to_write, failed, discarded };

// One flush under the write turn: the snapshot is taken under the store's lock and written
// outside it, then settled under the lock again.
Flush flush_once(platform::Shell& shell, local_state::SharedConnection& connection,
                 SharedStore& store) {
  std::lock_guard<std::mutex> turn(store.write_turn);
  util::Json snapshot;
  {
    auto locked = store.lock();
    if (!locked) {
      util::log::error(kLog, "flush failed: {}", locked.error());
      return Flush::discarded;
    }
    if ((*locked)->discarded) return Flush::discarded;
    if (!(*locked)->changed) return Flush::nothing_to_write;
    snapshot = take_snapshot(**locked);
  }
  const bool stored = ingest_snapshot(shell, connection, snapshot);
  auto locked = store.lock();
  if (!locked) return Flush::discarded;
  settle(**locked, std::move(snapshot), stored);
  if (!stored) return Flush::failed;
  return (*locked)->changed ? Flush::more_to_write : Flush::written;
}

// Writes what was merged since the last flush, batch after batch, trying again while the store
// cannot take it, until `bound` has passed.
void last_flush(platform::Shell& shell, local_state::SharedConnection& connection,
                SharedStore& store, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  constexpr std::chrono::milliseconds kRetryPause{200};
  for (Flush flush = flush_once(shell, connection, store);
       flush == Flush::more_to_write || flush == Flush::failed;
       flush = flush_once(shell, connection, store)) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      util::log::error(kLog,
                       "last flush not finished within {}ms: the messages merged since the "
                       "last write are not stored",
                       bound.count());
      return;
    }
    if (flush == Flush::failed)
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kRetryPause));
  }
}

}  // namespace

void run_flusher(platform::Shell& shell, local_state::Openings& openings,
                 const std::atomic<bool>& reading, SharedStore& store, std::stop_token stop,
                 std::chrono::milliseconds tick, std::chrono::milliseconds last_flush_bound) {
  // Kept from one flush to the next: the store is opened once, not for every flush.
  local_state::SharedConnection connection(openings);
  // Whether the last flush left something to write, which goes out a tick later unrung.
  bool left = false;
  while (true) {
    store.bell.wait(stop, reading, left, tick);
    const bool ending = stop.stop_requested() || !reading;
    try {
      if (ending) {
        last_flush(shell, connection, store, last_flush_bound);
        return;
      }
      const Flush flush = flush_once(shell, connection, store);
      if (flush == Flush::discarded) return;
      // The end of a burst that took more than one batch: what its snapshots and their
      // ingests held is freed, and goes back to the system.
      if (flush == Flush::written && left) {
        platform::return_free_heap();
        util::log::info(kLog, "burst written; freed heap returned to the system");
      }
      left = flush == Flush::more_to_write || flush == Flush::failed;
    } catch (const std::exception& error) {
      util::log::error(kLog, "flush failed: {}", error.what());
      if (ending) return;
      left = true;
    }
  }
}

}  // namespace whatsapp
