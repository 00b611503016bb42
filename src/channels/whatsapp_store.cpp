#include "channels/whatsapp_store.h"

#include <condition_variable>
#include <mutex>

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

// Places one incoming message: in place of the first stored message with the same text id,
// else at the end.
void place_message(util::Json& messages, const util::Json& incoming) {
  std::string id = message_id(incoming);
  for (util::Json& stored : messages) {
    const std::string* stored_id = util::string_member(stored, "id");
    if (stored_id && *stored_id == id) {
      stored = incoming;
      return;
    }
  }
  messages.push_back(incoming);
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
  for (const util::Json& message : incoming) place_message(messages, message);
  if (messages.size() > kMaxMessages)
    messages.erase(messages.begin(), messages.end() - static_cast<std::ptrdiff_t>(kMaxMessages));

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

void set_own_number(Store& store, std::string_view self_id) {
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

void run_flusher(platform::Shell& shell, const std::atomic<bool>& alive, SharedStore& store,
                 std::stop_token stop, std::chrono::milliseconds tick) {
  std::mutex mutex;
  std::condition_variable_any woken;
  while (true) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      woken.wait_for(lock, stop, tick, [] { return false; });
    }
    if (stop.stop_requested() || !alive) return;
    try {
      util::Json document;
      {
        auto locked = store.lock();
        if (!locked || !(*locked)->changed) continue;
        (*locked)->changed = false;
        document = build_payload_json(**locked);
      }
      // A snapshot that could not be stored is tried again at the next tick: the frames merged
      // into it may be the last the bridge sends.
      if (!ingest_snapshot(shell, document))
        if (auto locked = store.lock()) (*locked)->changed = true;
    } catch (const std::exception& error) {
      util::log::error(kLog, "flush failed: {}", error.what());
    }
  }
}

}  // namespace whatsapp
