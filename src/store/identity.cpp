#include "store/identity.h"

#include <algorithm>
#include <set>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "store/upkeep.h"
#include "util/siphash.h"
#include "util/text.h"

namespace local_state {

using util::fail;
using util::Result;
using util::Status;

std::optional<std::string> handle_id_from_members(std::string_view platform, const std::string* id,
                                                  const std::string* username,
                                                  const std::string* email) {
  auto handle = [&](std::string_view key) {
    std::string handle_id(platform);
    handle_id += ':';
    handle_id += key;
    return handle_id;
  };
  if (id && !id->empty()) return handle(*id);
  if (username) return handle(*username);
  if (email) {
    std::string key = email_key(*email);
    if (!key.empty()) return handle(key);
  }
  return std::nullopt;
}

std::optional<std::string> participant_handle_id(std::string_view platform,
                                                 const util::Json& participant) {
  return handle_id_from_members(platform, util::string_member(participant, "id"),
                                util::string_member(participant, "username"),
                                util::string_member(participant, "email"));
}

std::string new_person_id(std::string_view handle_id) {
  std::string bytes(handle_id);
  bytes += '\xff';
  return "person:" + util::identity_hash(bytes);
}

std::string email_key(std::string_view address) {
  return util::text::to_lower(util::text::trim_white_space(address));
}

std::string normalize_phone(std::string_view text) {
  std::string key;
  bool has_digit = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      key += c;
      has_digit = true;
    } else if (c == '+' && i == 0) {
      key += c;
    }
  }
  return has_digit ? key : std::string();
}

bool is_opaque_display_name(std::string_view name) {
  std::string_view trimmed = util::text::trim_white_space(name);
  if (trimmed.empty() || trimmed.ends_with("@lid") || trimmed.ends_with(kWhatsAppUserSuffix))
    return true;
  for (char c : trimmed)
    if (c < '0' || c > '9') return false;
  return true;
}

namespace {
// One pass of the opaque-name repair; `complete` tells whether it read every candidate.
Result<int64_t> clear_opaque_names(Connection& db, bool& complete) {
  // The GLOB and LIKE terms only narrow the scan to names that can be opaque (no ASCII letter, or
  // holding one of the suffixes); is_opaque_display_name decides.
  auto select = db.prepare(
      "SELECT id, display_name FROM people "
      "WHERE display_name IS NOT NULL AND contact_record_id IS NULL "
      "AND (display_name NOT GLOB '*[A-Za-z]*' OR display_name LIKE '%@lid%' "
      "OR display_name LIKE '%@s.whatsapp.net%')");
  if (!select) return fail("prepare opaque repair: " + select.error());

  struct Candidate {
    std::string id;
    std::string name;
  };
  std::vector<Candidate> opaque;
  for (bool first = true;; first = false) {
    auto more = select->step();
    if (!more) {
      if (first) return fail("query opaque repair: " + more.error());
      complete = false;
      break;
    }
    if (!*more) break;
    auto id = select->text(0);
    auto name = select->text(1);
    if (id && name && is_opaque_display_name(*name)) opaque.push_back({*id, *name});
  }
  if (opaque.empty()) return 0;

  // Clears only a name that is still the one read, so a name written meanwhile survives.
  auto clear =
      db.prepare("UPDATE people SET display_name = NULL WHERE id = ?1 AND display_name = ?2");
  if (!clear) return fail("null opaque name: " + clear.error());
  int64_t cleared = 0;
  for (const Candidate& person : opaque) {
    auto run = clear->bind(person.id, person.name).and_then([&] { return clear->run(); });
    if (!run) return fail("null opaque name: " + run.error());
    cleared += db.changes();
  }
  return cleared;
}
}  // namespace

Result<int64_t> repair_opaque_person_names(Connection& db) {
  Result<int64_t> cleared = 0;
  (void)run_upkeep(db, Upkeep::opaque_names, [&] {
    bool complete = true;
    cleared = clear_opaque_names(db, complete);
    return cleared && complete;
  });
  return cleared;
}

namespace {
struct Sender {
  std::string handle_id;
  std::string sender_id;
  std::string name;
};

// The repair's two updates: a sender's name for its handle (?1) and for the handle's person, when
// each has none, or only the id (?3 the sender id).
constexpr const char* kNameHandle =
    "UPDATE person_handles SET display_name = ?2, updated_at = datetime('now') "
    "WHERE id = ?1 AND (display_name IS NULL OR display_name = '' "
    "OR display_name = platform_user_id)";
constexpr const char* kNamePerson =
    "UPDATE people SET display_name = ?2, updated_at = datetime('now') "
    "WHERE id = (SELECT person_id FROM person_handles WHERE id = ?1) "
    "AND contact_record_id IS NULL "
    "AND (display_name IS NULL OR display_name = '' OR display_name = ?3)";

// Whether a handle id is the platform, ":" and `sender_id`, for some platform.
bool names_sender(std::string_view handle_id, std::string_view sender_id) {
  return handle_id.size() > sender_id.size() && handle_id.ends_with(sender_id) &&
         handle_id[handle_id.size() - sender_id.size() - 1] == ':';
}

// What the sender-name repair reads of a handle, after its id: whether its own name is open to a
// sender's (NULL, empty or its platform user id), its person, that person's name, and whether the
// person has no contact.
constexpr const char* kHandleRowColumns =
    "h.display_name IS NULL OR h.display_name = '' OR h.display_name = h.platform_user_id, "
    "h.person_id, p.display_name, p.id IS NOT NULL AND p.contact_record_id IS NULL "
    "FROM person_handles h LEFT JOIN people p ON p.id = h.person_id";

struct HandleRow {
  bool open = false;
  std::optional<std::string_view> person;
  // The person's name (empty for NULL) when the person has no contact and its name reads as text.
  std::optional<std::string_view> nameable_person_name;
};

// Reads kHandleRowColumns from column `first` of the current row.
HandleRow read_handle_row(const util::sqlite::Statement& row, int first) {
  HandleRow read;
  read.open = row.integer(first).value_or(0) != 0;
  if (auto person = row.text_view(first + 1)) read.person = *person;
  if (!read.person || !row.integer(first + 3).value_or(0)) return read;
  if (row.is_null(first + 2))
    read.nameable_person_name = std::string_view();
  else if (auto name = row.text_view(first + 2))
    read.nameable_person_name = *name;
  return read;
}

// Whether the repair would name a person of that name reached through the handle `handle_id`.
bool person_open_through(std::string_view name, std::string_view handle_id) {
  return name.empty() || names_sender(handle_id, name);
}

// The handle ids `select` gives for ?1 = `key`: a person's handles, or those of a handle's person.
Result<std::vector<std::string>> handles_of(util::sqlite::Statement& select, std::string_view key) {
  if (auto bound = select.bind(key); !bound) return fail(bound.error());
  std::vector<std::string> handles;
  while (true) {
    auto more = select.step();
    if (!more) return fail(more.error());
    if (!*more) return handles;
    if (auto id = select.text_view(0)) handles.emplace_back(*id);  // a sender's is always text
  }
}

// The handles whose sender can change a row: a handle whose own name the repair would set, and
// every handle of a person whose name it would set. A person qualifies when it has no contact,
// and its name is NULL, empty, or could be the id of a sender reaching it through one of its
// handles (the handle id ends in ":" and the name). A name set during the pass only goes to rows
// in this set, so it never makes a row outside it qualify.
Result<std::unordered_set<std::string>> handles_to_repair(Connection& db) {
  auto select = db.prepare(std::string("SELECT h.id, ") + kHandleRowColumns);
  if (!select) return fail("prepare sender-name repair: " + select.error());
  std::unordered_set<std::string> handles;
  std::unordered_set<std::string> people;
  for (bool first = true;; first = false) {
    auto more = select->step();
    if (!more)
      return fail((first ? "query sender-name repair: " : "sender-name row: ") + more.error());
    if (!*more) break;
    auto id = select->text_view(0);
    if (!id) continue;  // a sender's handle id is always text
    const HandleRow row = read_handle_row(*select, 1);
    if (row.open) handles.emplace(*id);
    if (row.nameable_person_name && person_open_through(*row.nameable_person_name, *id))
      people.emplace(*row.person);
  }
  if (people.empty()) return handles;
  auto of_person = db.prepare("SELECT id FROM person_handles WHERE person_id = ?1");
  if (!of_person) return fail("prepare sender-name repair: " + of_person.error());
  for (const std::string& person : people) {
    auto of = handles_of(*of_person, person);
    if (!of) return fail("sender-name row: " + of.error());
    handles.insert(of->begin(), of->end());
  }
  return handles;
}

// The senders whose updates can change a row, in the query's order. Every other sender's two
// updates would match no row, so leaving them out changes nothing. When no handle can change, the
// messages are only checked for a row that cannot be read as text, which still ends the repair
// with its error. The senders are read whole before any update: a read kept open while this
// connection writes would stop at the first commit another connection makes in between.
Result<std::vector<Sender>> read_named_senders(Connection& db) {
  auto wanted = handles_to_repair(db);
  if (!wanted) return fail(wanted.error());
  auto select = db.prepare(
      wanted->empty()
          ? "SELECT platform, sender_id, sender_name FROM messages WHERE (typeof(platform) != "
            "'text' "
            "OR typeof(sender_id) != 'text' OR typeof(sender_name) != 'text') AND sender_id IS NOT "
            "NULL "
            "AND sender_name IS NOT NULL AND TRIM(sender_name) != '' LIMIT 1"
          : "SELECT DISTINCT platform, sender_id, sender_name FROM messages "
            "WHERE sender_id IS NOT NULL AND sender_name IS NOT NULL AND TRIM(sender_name) != ''");
  if (!select) return fail("prepare sender-name repair: " + select.error());
  std::vector<Sender> senders;
  for (bool first = true;; first = false) {
    auto more = select->step();
    if (!more)
      return fail((first ? "query sender-name repair: " : "sender-name row: ") + more.error());
    if (!*more) return senders;
    auto platform = select->text(0);
    auto sender_id = select->text(1);
    auto name = select->text(2);
    if (!platform) return fail("sender-name row: " + platform.error());
    if (!sender_id) return fail("sender-name row: " + sender_id.error());
    if (!name) return fail("sender-name row: " + name.error());
    std::string handle_id = *platform + ":" + *sender_id;
    if (!wanted->contains(handle_id) || is_opaque_display_name(*name)) continue;
    senders.push_back({std::move(handle_id), *sender_id, *name});
  }
}

Result<int64_t> name_from_senders(Connection& db, const std::vector<Sender>& senders) {
  auto name_handle = db.prepare(kNameHandle);
  if (!name_handle) return fail("repair handle name: " + name_handle.error());
  auto name_person = db.prepare(kNamePerson);
  if (!name_person) return fail("repair person name: " + name_person.error());

  int64_t changed = 0;
  for (const Sender& sender : senders) {
    auto handle = name_handle->bind(sender.handle_id, sender.name).and_then([&] {
      return name_handle->run();
    });
    if (!handle) return fail("repair handle name: " + handle.error());
    changed += db.changes();
    auto person = name_person->bind(sender.handle_id, sender.name, sender.sender_id).and_then([&] {
      return name_person->run();
    });
    if (!person) return fail("repair person name: " + person.error());
    changed += db.changes();
  }
  return changed;
}

Result<int64_t> name_people_from_messages(Connection& db) {
  auto senders = read_named_senders(db);
  if (!senders) return fail(senders.error());
  if (senders->empty()) return 0;
  // One transaction for the pass: most updates change nothing, and each would otherwise take
  // the write lock and commit on its own. It commits after a failure too, so the names set before
  // the failing statement stay set.
  auto transaction = util::sqlite::WriteTransaction::begin(db);
  auto changed = name_from_senders(db, *senders);
  if (transaction) {
    if (auto committed = transaction->commit(); !committed && changed)
      return fail("repair person name: " + committed.error());
  }
  return changed;
}
}  // namespace

Result<int64_t> repair_people_names_from_messages(Connection& db) {
  Result<int64_t> changed = 0;
  (void)run_upkeep(db, Upkeep::sender_names, [&] {
    changed = name_people_from_messages(db);
    return changed.has_value();
  });
  return changed;
}

namespace {

using util::sqlite::Statement;

// A handle's state as far as the sender-name repair reads it: its own name and platform user
// id, its person, and that person's name and contact. quote() keeps each value's type, so two
// states are equal exactly when the rows are.
constexpr const char* kHandleState =
    "SELECT quote(h.display_name) || ',' || quote(h.platform_user_id) || ',' || "
    "quote(h.person_id) || ',' || quote(p.id) || ',' || quote(p.display_name) || ',' || "
    "quote(p.contact_record_id) "
    "FROM person_handles h LEFT JOIN people p ON p.id = h.person_id WHERE h.id = ?1";

// The state, or nothing for a handle that is not stored.
Result<std::optional<std::string>> handle_state(Statement& select, const std::string& id) {
  if (auto bound = select.bind(id); !bound) return fail(bound.error());
  return util::sqlite::first_row(select, [](Statement& row) { return row.text(0); });
}

// What the full repair makes of one handle before it sets any name: whether it reads the
// handle's senders (by the rule of handles_to_repair, asked of one handle), and the handle's
// person.
struct Candidate {
  bool wanted = false;
  std::optional<std::string> person;
};

Result<Candidate> read_candidate(Statement& handle, Statement& of_person, const std::string& id) {
  if (auto bound = handle.bind(id); !bound) return fail(bound.error());
  auto stepped = handle.step();
  if (!stepped) return fail(stepped.error());
  if (!*stepped) return Candidate{};
  const HandleRow row = read_handle_row(handle, 0);
  Candidate candidate;
  if (row.person) candidate.person.emplace(*row.person);
  if (row.open || !row.nameable_person_name) {
    candidate.wanted = row.open;
    return candidate;
  }
  const std::string person_name(*row.nameable_person_name);
  if (person_name.empty()) {
    candidate.wanted = true;
    return candidate;
  }
  auto handles = handles_of(of_person, *candidate.person);
  if (!handles) return fail(handles.error());
  candidate.wanted = std::any_of(handles->begin(), handles->end(), [&](const std::string& of) {
    return person_open_through(person_name, of);
  });
  return candidate;
}

// A sender as the repair reads it from a message row: platform, sender id and name.
using SenderRow = std::tuple<std::string, std::string, std::string>;

// Adds the senders of the rows `select` yields (platform, sender id, sender name).
Status note_senders(Statement& select, std::set<SenderRow>& senders) {
  while (true) {
    auto more = select.step();
    if (!more) return fail(more.error());
    if (!*more) return {};
    auto platform = select.text(0);
    auto sender_id = select.text(1);
    auto name = select.text(2);
    if (!platform || !sender_id || !name) return fail("a sender that is not text");
    senders.emplace(std::move(*platform), std::move(*sender_id), std::move(*name));
  }
}

// Runs the two updates for each sender inside a savepoint; answers false, with nothing changed,
// when an update fails or a name it set leaves its row open to another sender's name (a handle
// named as its own platform user id, a person named as the id of a sender of one of its
// handles): then which sender names the row last depends on the full repair's order.
bool name_from(Connection& db, const std::vector<SenderRow>& senders) {
  auto savepoint = util::sqlite::WriteTransaction::begin(db);
  if (!savepoint) return false;
  auto name_handle = db.prepare(kNameHandle);
  auto name_person = db.prepare(kNamePerson);
  auto still_open = db.prepare(
      "SELECT display_name IS NULL OR display_name = '' OR display_name = platform_user_id "
      "FROM person_handles WHERE id = ?1");
  auto of_person = db.prepare(
      "SELECT id FROM person_handles WHERE person_id = "
      "(SELECT person_id FROM person_handles WHERE id = ?1)");
  if (!name_handle || !name_person || !still_open || !of_person) return false;
  for (const auto& [platform, sender_id, name] : senders) {
    const std::string handle_id = platform + ":" + sender_id;
    if (!name_handle->bind(handle_id, name).and_then([&] { return name_handle->run(); }))
      return false;
    if (db.changes() > 0) {
      auto open = still_open->bind(handle_id).and_then([&] { return still_open->step(); });
      if (!open || (*open && still_open->integer(0).value_or(1))) return false;
    }
    if (!name_person->bind(handle_id, name, sender_id).and_then([&] { return name_person->run(); }))
      return false;
    if (db.changes() > 0) {
      auto handles = handles_of(*of_person, handle_id);
      if (!handles) return false;
      for (const std::string& of : *handles)
        if (names_sender(of, name)) return false;
    }
  }
  return savepoint->commit().has_value();
}

}  // namespace

IngestSenderNames IngestSenderNames::before_people(Connection& db, const util::Json& document) {
  IngestSenderNames noted;
  auto state = db.prepare(kHandleState);
  if (!state) {
    noted.noted_all_ = false;
    return noted;
  }
  if (!document.is_object()) return noted;
  auto platforms = document.find("platforms");
  if (platforms == document.end() || !platforms->is_object()) return noted;
  // Every participant of every conversation, also of those the people pass leaves out: a handle
  // noted that does not change costs nothing.
  for (const auto& [platform, body] : platforms->items()) {
    if (!body.is_object()) continue;
    auto conversations = body.find("conversations");
    if (conversations == body.end() || !conversations->is_array()) continue;
    for (const util::Json& conversation : *conversations) {
      if (!conversation.is_object()) continue;
      auto participants = conversation.find("participants");
      if (participants == conversation.end() || !participants->is_array()) continue;
      for (const util::Json& participant : *participants) {
        auto id = participant_handle_id(platform, participant);
        if (!id || noted.before_.contains(*id)) continue;
        auto before = handle_state(*state, *id);
        if (!before) {
          noted.noted_all_ = false;
          return noted;
        }
        noted.before_.emplace(std::move(*id), std::move(*before));
      }
    }
  }
  return noted;
}

// Before the ingest, the full repair found nothing: every sender then stored, set against the
// rows as they stood, changed nothing. The ingest's writes give it work only through rows they
// changed: a handle the people pass made or changed (with its person; the pass renames no
// person) can be named now by any sender of it, stored before or just written, while a handle
// and person as they stood can be named only by a sender that a message just written brought.
// Those senders are the only ones whose updates can change a row; every other sender's updates
// stay without effect, wherever the full repair would take them in its order, as long as no name
// set leaves its row open to a further name (checked as each is set). Of the senders that can,
// each sets a handle and a person that no other one sets, or the order decides which name stays,
// and the full repair is left to run.
bool IngestSenderNames::repair(Connection& db, const std::vector<MessageKey>& written) const {
  if (!noted_all_) return false;
  auto state = db.prepare(kHandleState);
  auto message = db.prepare(
      "SELECT platform, sender_id, sender_name FROM messages "
      "WHERE platform = ?1 AND conversation_id = ?2 AND message_id = ?3 "
      "AND sender_id IS NOT NULL AND sender_name IS NOT NULL AND TRIM(sender_name) != ''");
  auto handle = db.prepare(std::string("SELECT ") + kHandleRowColumns + " WHERE h.id = ?1");
  auto of_person = db.prepare("SELECT id FROM person_handles WHERE person_id = ?1");
  if (!state || !message || !handle || !of_person) return false;

  std::vector<std::string> changed;
  for (const auto& [id, before] : before_) {
    auto now = handle_state(*state, id);
    if (!now) return false;
    if (*now != before) changed.push_back(id);
  }
  std::set<SenderRow> senders;
  for (const MessageKey& key : written) {
    if (!message->bind(key.platform, key.conversation_id, key.message_id)) return false;
    if (!note_senders(*message, senders)) return false;
  }

  // Which handles the full repair would read, decided before any name is set, as it does.
  std::set<std::string> asked(changed.begin(), changed.end());
  for (const auto& [platform, sender_id, name] : senders) asked.insert(platform + ":" + sender_id);
  std::map<std::string, Candidate> candidates;
  for (const std::string& id : asked) {
    auto candidate = read_candidate(*handle, *of_person, id);
    if (!candidate) return false;
    candidates.emplace(id, std::move(*candidate));
  }
  util::Json renamed = util::Json::array();
  for (const std::string& id : changed)
    if (candidates[id].wanted) renamed.push_back(id);
  if (!renamed.empty()) {
    auto stored = db.prepare(
        "SELECT platform, sender_id, sender_name FROM messages "
        "WHERE sender_id IS NOT NULL AND sender_name IS NOT NULL AND TRIM(sender_name) != '' "
        "AND platform || ':' || sender_id IN (SELECT value FROM json_each(?1))");
    if (!stored || !stored->bind(util::dump_compact(renamed))) return false;
    if (!note_senders(*stored, senders)) return false;
  }

  std::vector<SenderRow> naming;
  std::set<std::string> named_handles;
  std::set<std::string> named_people;
  for (const SenderRow& sender : senders) {
    const auto& [platform, sender_id, name] = sender;
    const std::string handle_id = platform + ":" + sender_id;
    const Candidate& candidate = candidates[handle_id];
    if (!candidate.wanted || is_opaque_display_name(name)) continue;
    if (!named_handles.insert(handle_id).second) return false;
    if (candidate.person && !named_people.insert(*candidate.person).second) return false;
    naming.push_back(sender);
  }
  if (naming.empty()) return true;
  return name_from(db, naming);
}

}  // namespace local_state
