#include "sources/imessage_sync.h"

#include <charconv>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/process.h"
#include "platform/readable_file.h"
#include "platform/system_access.h"
#include "sources/addressbook.h"
#include "sources/contact_lookup.h"
#include "sources/imessage.h"
#include "sources/notifications.h"
#include "store/imessage_payload.h"
#include "store/ingest.h"
#include "store/open.h"
#include "store/settings.h"
#include "store/statuses.h"
#include "util/files.h"
#include "util/log.h"
#include "util/time.h"

namespace imessage {

namespace {
constexpr const char* kLog = "imessage";
constexpr uint32_t kDefaultDays = 30;
constexpr uint32_t kDefaultChats = 50;
constexpr uint32_t kDefaultMessages = 10;

// Participant names from the address book, when its lookup can be built; else left as read.
void name_participants(std::vector<Conversation>& conversations) {
  auto lookup = contacts::build_contact_lookup();
  if (!lookup) return;
  for (Conversation& conversation : conversations)
    for (Participant& participant : conversation.participants)
      if (auto contact = contacts::resolve_handle(*lookup, participant.id))
        participant.name = contact->name;
}

// Where the old history of the Messages database ends: its newest row when the store first read
// it, kept in the store once that read is stored. A chat the store does not hold is read whole
// from there on; before it, only its newest messages are taken.
constexpr const char* kHistoryEndSetting = "imessage_history_end";

// The recorded end of the old history (`recorded`), else, for a store that holds Messages
// messages from before the end was recorded, the newest of them; nothing before the first read.
struct HistoryEnd {
  std::optional<int64_t> row;
  bool recorded = false;
};

struct Fetched {
  util::Json document;
  size_t chats = 0;
  size_t messages = 0;
  bool behind = false;
  // The end of the old history, to record once the read is stored; nothing when it is recorded.
  std::optional<int64_t> history_end;
};

// What cannot be read of the store counts as not stored: a chat is then read as one the store
// does not hold, which loses nothing it holds.
template <class T>
std::optional<T> readable(util::Result<std::optional<T>> read, const char* what) {
  if (!read) util::log::warn(kLog, "{} unreadable: {}", what, read.error());
  return read ? std::move(*read) : std::nullopt;
}

// The conversations the user excluded, which the ingest skips; when they cannot be read, none
// (the ingest, which reads them too, then fails and stores nothing).
local_state::ConversationKeySet excluded_chats(local_state::Connection& store) {
  auto excluded = local_state::excluded_conversation_keys(store);
  if (!excluded) util::log::warn(kLog, "excluded chats unreadable: {}", excluded.error());
  return excluded ? std::move(*excluded) : local_state::ConversationKeySet{};
}

HistoryEnd history_end(local_state::Connection& store) {
  if (auto text =
          readable(local_state::get_setting(store, kHistoryEndSetting), "end of the old history")) {
    int64_t row = 0;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), row);
    if (error == std::errc() && end == text->data() + text->size()) return {row, true};
  }
  return {readable(local_state::newest_imessage_row(store), "newest stored message"), false};
}

// Records the end of the old history once the read that found it is stored.
void record_history_end(local_state::Connection& store, const Fetched& fetched) {
  if (!fetched.history_end) return;
  if (auto set =
          local_state::set_setting(store, kHistoryEndSetting, std::to_string(*fetched.history_end));
      !set)
    util::log::warn(kLog, "end of the old history not recorded: {}", set.error());
}

// Reads the history and builds its snapshot document; a chat the store holds is read from its
// newest stored message on, and one the user excluded not at all. Errors: the reader's.
util::Result<Fetched> fetch_document(local_state::Connection& store, uint32_t days, uint32_t limit,
                                     uint32_t messages_per_chat) {
  Stored stored;
  const local_state::ConversationKeySet excluded = excluded_chats(store);
  stored.chat = [&store, &excluded](int64_t chat_rowid) {
    const std::string id = std::to_string(chat_rowid);
    if (excluded.contains({"imessage", id}))
      return StoredChat{.newest_row = {}, .last_activity_at = {}, .excluded = true};
    return StoredChat{
        readable(local_state::newest_imessage_row(store, id), "newest stored message"),
        readable(local_state::imessage_last_activity(store, id), "stored chat activity")};
  };
  const HistoryEnd end = history_end(store);
  stored.history_end = end.row;
  auto history = fetch_imessage_conversations(days, limit, messages_per_chat, stored);
  if (!history) return util::fail(history.error());
  name_participants(history->conversations);
  Fetched fetched;
  fetched.chats = history->conversations.size();
  fetched.behind = history->chats_left > 0;
  if (!end.recorded) fetched.history_end = end.row ? end.row : history->newest_row;
  for (const Conversation& conversation : history->conversations) {
    fetched.messages += conversation.messages.size();
    fetched.behind = fetched.behind || conversation.behind;
  }
  PlatformState state;
  state.enabled = true;
  state.lastFetched = util::time::rfc3339(util::time::now());
  state.conversations = std::move(history->conversations);
  fetched.document = local_state::imessage_payload_json(state);
  return fetched;
}

// "Operation not permitted (os error 1)".
std::string os_error(int error_number) {
  return fmt::format("{} (os error {})", util::files::os_error_text(error_number), error_number);
}
}  // namespace

util::Result<Synced> sync_imessage(local_state::Openings& openings, std::optional<uint32_t> days,
                                   std::optional<uint32_t> limit,
                                   std::optional<uint32_t> messages_per_chat) {
  auto db = local_state::init(openings);
  if (!db) return util::fail(db.error());
  auto fetched = fetch_document(*db, days.value_or(kDefaultDays), limit.value_or(kDefaultChats),
                                messages_per_chat.value_or(kDefaultMessages));
  if (!fetched) return util::fail(fetched.error());
  auto ingested = local_state::ingest_zomet_json(*db, fetched->document);
  if (!ingested) return util::fail(ingested.error());
  record_history_end(*db, *fetched);
  return Synced{
      fmt::format("Synced {} chats ({} messages) from iMessage", fetched->chats, fetched->messages),
      fetched->behind};
}

Refresh refresh_imessage_to_db(local_state::Openings& openings) {
  auto db = local_state::init(openings);
  if (!db) return Refresh::failed;
  auto fetched = fetch_document(*db, kDefaultDays, kDefaultChats, kDefaultMessages);
  if (!fetched) {
    util::log::warn(kLog, "iMessage refresh failed: {}", fetched.error());
    return Refresh::failed;
  }
  if (auto ingested = local_state::ingest_zomet_json(*db, fetched->document); !ingested) {
    util::log::warn(kLog, "iMessage ingest failed: {}", ingested.error());
    return Refresh::failed;
  }
  record_history_end(*db, *fetched);
  return fetched->behind ? Refresh::behind : Refresh::stored;
}

namespace {

// Whether a file can be read: opened and its first byte read (an empty file counts as read).
struct Readable {
  bool found = false;
  std::optional<std::string> problem;  // the system's error, when it was found but not read
};

Readable probe(const std::filesystem::path& path) {
  const platform::ReadCheck check = platform::check_readable(path);
  switch (check.outcome) {
    case platform::ReadCheck::Outcome::missing:
      return {};
    case platform::ReadCheck::Outcome::readable:
      return {true, std::nullopt};
    case platform::ReadCheck::Outcome::not_regular:
      return {true, std::string(util::files::kNotRegularFile)};
    case platform::ReadCheck::Outcome::failed:
      break;
  }
  return {true, os_error(check.error.value())};
}

// One place a system database is read from: {"name", "path", "problem"}, the problem null when
// it can be read.
util::Json place(const char* name, const std::filesystem::path& path,
                 const std::optional<std::string>& problem) {
  return {{"name", name},
          {"path", util::files::path_text(path)},
          {"problem", problem ? util::Json(*problem) : util::Json(nullptr)}};
}

std::optional<std::string> problem_of(const Readable& readable) {
  return readable.found ? readable.problem : std::optional<std::string>("not found");
}

}  // namespace

util::Json full_disk_access_status() {
  const std::filesystem::path path = chat_db_path();
  const Readable messages = probe(path);
  util::Json status;
  if (!messages.found)
    status = {{"checkable", false}, {"granted", false}, {"reason", "no chat.db"}};
  else if (messages.problem)
    status = {{"checkable", true}, {"granted", false}, {"reason", *messages.problem}};
  else
    status = {{"checkable", true}, {"granted", true}};
  status["machine"] = platform::machine_name();
  // Where no grant exists, the answer says instead where each database is read from and what
  // keeps it from being read.
  if (auto note = platform::without_full_disk_access()) {
    const bool contacts_found = !contacts::addressbook_sources().empty();
    status["note"] = *note;
    status["places"] = {
        place("Messages", path, problem_of(messages)),
        place("Contacts", contacts::addressbook_source_pattern(),
              contacts_found ? std::nullopt : std::optional<std::string>("not found")),
        place("Notifications", notifications::notif_db_path(),
              problem_of(probe(notifications::notif_db_path()))),
    };
  }
  return status;
}

util::Result<std::string> open_fda_settings() {
  auto settings = platform::full_disk_access_settings();
  if (!settings) return util::fail(settings.error());
  if (auto started = platform::start_detached(*settings); !started)
    return util::fail("Failed to open settings: " + started.error());
  return std::string("opened");
}

}  // namespace imessage
