#include "store/identity.h"

#include <vector>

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
void sql_opaque_name(sqlite3_context* context, int, sqlite3_value** values) {
  if (sqlite3_value_type(values[0]) != SQLITE_TEXT) return sqlite3_result_null(context);
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(values[0]));
  std::string_view name(text, static_cast<size_t>(sqlite3_value_bytes(values[0])));
  sqlite3_result_int(context, is_opaque_display_name(name) ? 1 : 0);
}
}  // namespace

util::Status register_identity_functions(Connection& db) {
  int rc = sqlite3_create_function_v2(db.handle(), "zomet_opaque_name", 1,
                                      SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                      sql_opaque_name, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(sqlite3_errmsg(db.handle()));
  return {};
}

Result<int64_t> repair_opaque_person_names(Connection& db) {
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

namespace {
struct Sender {
  std::string handle_id;
  std::string sender_id;
  std::string name;
};

// Only the senders whose updates can change a row are read: the name is not opaque, and the
// sender's handle still meets its condition or its person meets the person condition. A person's
// condition is tested against the ids of every sender that reaches it through one of its handles
// (not only this sender's: any handle id ending in ":" and the name), since an earlier sender's
// name can make a later sender's condition hold. Every other sender's two updates would match no
// row, so the result is the same as running them all. Rows that are not all text come through,
// so they still end the repair with their error. They are read whole before any update: a read
// kept open while this connection writes would stop at the first commit another connection makes
// in between.
constexpr const char* kNamedSenders = R"sql(
SELECT platform, sender_id, sender_name FROM (
  SELECT DISTINCT platform, sender_id, sender_name FROM messages
  WHERE sender_id IS NOT NULL AND sender_name IS NOT NULL AND TRIM(sender_name) != '') s
WHERE typeof(s.platform) != 'text' OR typeof(s.sender_id) != 'text' OR typeof(s.sender_name) != 'text'
OR NOT zomet_opaque_name(s.sender_name) AND EXISTS (
  SELECT 1 FROM person_handles h WHERE h.id = s.platform || ':' || s.sender_id AND (
    h.display_name IS NULL OR h.display_name = '' OR h.display_name = h.platform_user_id
    OR EXISTS (
      SELECT 1 FROM people p WHERE p.id = h.person_id AND p.contact_record_id IS NULL AND (
        p.display_name IS NULL OR p.display_name = '' OR p.display_name = s.sender_id
        OR EXISTS (
          SELECT 1 FROM person_handles h2 WHERE h2.person_id = p.id
          AND substr(h2.id, -length(p.display_name) - 1) = ':' || p.display_name)))))
)sql";

Result<std::vector<Sender>> read_named_senders(Connection& db) {
  auto select = db.prepare(kNamedSenders);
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
    senders.push_back({*platform + ":" + *sender_id, *sender_id, *name});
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
}  // namespace

Result<int64_t> repair_people_names_from_messages(Connection& db) {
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

}  // namespace local_state
