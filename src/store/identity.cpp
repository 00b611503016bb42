#include "store/identity.h"

#include <unordered_set>
#include <vector>

#include "store/upkeep.h"
#include "util/siphash.h"
#include "util/text.h"

namespace local_state {

using util::fail;
using util::Result;

std::optional<std::string> handle_id_from_members(std::string_view platform,
                                                  const std::string* id,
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
  auto clear = db.prepare("UPDATE people SET display_name = NULL WHERE id = ?1 AND display_name = ?2");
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

// The handles whose sender can change a row: a handle whose own name the repair would set, and
// every handle of a person whose name it would set. A person qualifies when it has no contact,
// and its name is NULL, empty, or could be the id of a sender reaching it through one of its
// handles (the handle id ends in ":" and the name). A name set during the pass only goes to rows
// in this set, so it never makes a row outside it qualify.
Result<std::unordered_set<std::string>> handles_to_repair(Connection& db) {
  auto select = db.prepare(
      "SELECT h.id, h.display_name IS NULL OR h.display_name = '' OR h.display_name = h.platform_user_id, "
      "h.person_id, p.display_name, p.id IS NOT NULL AND p.contact_record_id IS NULL "
      "FROM person_handles h LEFT JOIN people p ON p.id = h.person_id");
  if (!select) return fail("prepare sender-name repair: " + select.error());
  std::unordered_set<std::string> handles;
  std::unordered_set<std::string> people;
  for (bool first = true;; first = false) {
    auto more = select->step();
    if (!more) return fail((first ? "query sender-name repair: " : "sender-name row: ") + more.error());
    if (!*more) break;
    auto id = select->text_view(0);
    if (!id) continue;  // a sender's handle id is always text
    if (select->integer(1).value_or(0)) handles.emplace(*id);
    if (!select->integer(4).value_or(0)) continue;
    auto person = select->text_view(2);
    auto name = select->is_null(3) ? util::Result<std::string_view>(std::string_view()) : select->text_view(3);
    if (!person || !name) continue;
    if (name->empty() || (id->size() > name->size() && id->ends_with(*name) &&
                          (*id)[id->size() - name->size() - 1] == ':'))
      people.emplace(*person);
  }
  if (people.empty()) return handles;
  auto of_person = db.prepare("SELECT id FROM person_handles WHERE person_id = ?1");
  if (!of_person) return fail("prepare sender-name repair: " + of_person.error());
  for (const std::string& person : people) {
    if (auto bound = of_person->bind(person); !bound) return fail("query sender-name repair: " + bound.error());
    while (true) {
      auto more = of_person->step();
      if (!more) return fail("sender-name row: " + more.error());
      if (!*more) break;
      if (auto id = of_person->text_view(0)) handles.emplace(*id);
    }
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
          ? "SELECT platform, sender_id, sender_name FROM messages WHERE (typeof(platform) != 'text' "
            "OR typeof(sender_id) != 'text' OR typeof(sender_name) != 'text') AND sender_id IS NOT NULL "
            "AND sender_name IS NOT NULL AND TRIM(sender_name) != '' LIMIT 1"
          : "SELECT DISTINCT platform, sender_id, sender_name FROM messages "
            "WHERE sender_id IS NOT NULL AND sender_name IS NOT NULL AND TRIM(sender_name) != ''");
  if (!select) return fail("prepare sender-name repair: " + select.error());
  std::vector<Sender> senders;
  for (bool first = true;; first = false) {
    auto more = select->step();
    if (!more) return fail((first ? "query sender-name repair: " : "sender-name row: ") + more.error());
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
  auto name_handle = db.prepare(
      "UPDATE person_handles SET display_name = ?2, updated_at = datetime('now') "
      "WHERE id = ?1 AND (display_name IS NULL OR display_name = '' "
      "OR display_name = platform_user_id)");
  if (!name_handle) return fail("repair handle name: " + name_handle.error());
  auto name_person = db.prepare(
      "UPDATE people SET display_name = ?2, updated_at = datetime('now') "
      "WHERE id = (SELECT person_id FROM person_handles WHERE id = ?1) "
      "AND contact_record_id IS NULL "
      "AND (display_name IS NULL OR display_name = '' OR display_name = ?3)");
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

}  // namespace local_state
