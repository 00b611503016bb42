/*
 * Walks a parsed snapshot from platforms to conversations to participants and writes the people,
 * handles and identifiers found there. An element is first reduced to a Participant, then a single
 * PeoplePass resolves its person and stores it, reusing statements prepared before the walk.
 * Because the lookups and writes share one connection, a person created for an early participant
 * can be found by a later one through its handle, e-mail or phone. Person first, handle next and
 * identifiers last is the needed order, since both later writes carry the person's id.
 */
#include "store/people_from_participants.h"

#include <optional>
#include <string>

#include "store/connections.h"
#include "store/identity.h"
#include "store/statements.h"
#include "store/statuses.h"

namespace local_state {

using util::fail;
using util::Result;
using util::Status;
using util::text_member;
using util::sqlite::Statement;

namespace {

// The pass's statements, prepared once for the whole document.
struct PeopleStatements {
  Statement handle_person;
  Statement identifier_person;
  Statement create_person;
  Statement upsert_handle;
  // Shared by e-mail and phone identifiers; a failure to prepare it is reported at its first
  // use, under the label of that use.
  Result<Statement> record_identifier;

  // The first four statements are required, so a failure in one of them ends the pass before
  // anything is written.
  static Result<PeopleStatements> prepare(Connection& db) {
    auto handle_person = db.prepare("SELECT person_id FROM person_handles WHERE id = ?1");
    if (!handle_person) return fail("handle lookup: " + handle_person.error());
    // An identifier counts only while its person exists: orphan removal deletes people but keeps
    // their identifiers, and such an identifier must not capture a returning participant.
    auto identifier_person = db.prepare(
        "SELECT i.person_id FROM person_identifiers i JOIN people p ON p.id = i.person_id "
        "WHERE i.kind = ?1 AND i.value = ?2");
    if (!identifier_person) return fail("identifier lookup: " + identifier_person.error());
    auto create_person =
        db.prepare("INSERT OR IGNORE INTO people (id, display_name) VALUES (?1, ?2)");
    if (!create_person) return fail("create person: " + create_person.error());
    // On a known id, COALESCE lets a missing incoming value keep the stored one: a row with a
    // phone seen again without a phone keeps it, while a new phone replaces it. The person,
    // platform and platform_user_id are not in the update list, so a known handle keeps those as
    // first stored.
    auto upsert_handle = db.prepare(
        "INSERT INTO person_handles (id, person_id, platform, account_id, platform_user_id, "
        "username, display_name, avatar_url, profile_url, email, phone, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, datetime('now')) "
        "ON CONFLICT(id) DO UPDATE SET "
        "account_id = COALESCE(excluded.account_id, account_id), "
        "username = COALESCE(excluded.username, username), "
        "display_name = COALESCE(excluded.display_name, display_name), "
        "avatar_url = COALESCE(excluded.avatar_url, avatar_url), "
        "profile_url = COALESCE(excluded.profile_url, profile_url), "
        "email = COALESCE(excluded.email, email), "
        "phone = COALESCE(excluded.phone, phone), "
        "updated_at = excluded.updated_at");
    if (!upsert_handle) return fail("upsert handle: " + upsert_handle.error());
    // An existing identifier keeps its person, unless that person no longer exists: then it is
    // pointed at the person this participant resolved to.
    auto record_identifier = db.prepare(
        "INSERT INTO person_identifiers (kind, value, person_id) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(kind, value) DO UPDATE SET person_id = excluded.person_id "
        "WHERE NOT EXISTS (SELECT 1 FROM people WHERE people.id = person_identifiers.person_id)");
    return PeopleStatements{std::move(*handle_person), std::move(*identifier_person),
                            std::move(*create_person), std::move(*upsert_handle),
                            std::move(record_identifier)};
  }
};

// One participant reduced to the values the handle row takes. An absent optional means the
// snapshot gave nothing usable, which the upsert treats as no change.
struct Participant {
  std::string handle_id;
  std::optional<std::string> platform_user_id;
  std::optional<std::string> username;
  std::optional<std::string> name;
  std::optional<std::string> avatar_url;
  std::optional<std::string> profile_url;
  std::optional<std::string> email;
  std::optional<std::string> phone;
};

// Gives nothing when no handle id can be formed, as the handle row would have no key; the caller
// then skips the element.
std::optional<Participant> read_participant(std::string_view platform, const util::Json& object) {
  auto handle_id = participant_handle_id(platform, object);
  if (!handle_id) return std::nullopt;
  Participant p;
  p.handle_id = std::move(*handle_id);
  p.platform_user_id = text_member(object, "id");
  // An empty id is stored as absent rather than as an empty text.
  if (p.platform_user_id && p.platform_user_id->empty()) p.platform_user_id.reset();
  p.username = text_member(object, "username");
  p.name = text_member(object, "name");
  p.avatar_url = text_member(object, "avatarUrl");
  p.profile_url = text_member(object, "profileUrl");
  // The normalised key, not the raw text, goes both into the handle row and into the identifiers,
  // so lookup and storage compare the same form. An empty key is dropped: kept, it would be one
  // shared identifier that joins unrelated participants into one person.
  if (const std::string* email = util::string_member(object, "email")) {
    std::string key = email_key(*email);
    if (!key.empty()) p.email = std::move(key);
  }
  if (const std::string* phone = util::string_member(object, "phone")) {
    std::string key = normalize_phone(*phone);
    if (!key.empty()) p.phone = std::move(key);
  }
  return p;
}

// Carries the prepared statements and the running counts across the whole document. It holds the
// connection by reference, so the connection must outlive it.
class PeoplePass {
 public:
  PeoplePass(Connection& db, PeopleStatements statements) : db_(db), s_(std::move(statements)) {}

  Status participant(std::string_view platform, const std::optional<std::string>& account_id,
                     const Participant& p) {
    auto person = find_or_create_person(p);
    if (!person) return fail(person.error());
    // For a handle already stored, the person bound here is the one just read from that row, so
    // leaving person_id out of the conflict update loses nothing.
    auto written = s_.upsert_handle
                       .bind(p.handle_id, *person, platform, account_id, p.platform_user_id,
                             p.username, p.name, p.avatar_url, p.profile_url, p.email, p.phone)
                       .and_then([&] { return s_.upsert_handle.run(); });
    if (!written) return fail("upsert handle: " + written.error());
    if (p.email) {
      if (auto recorded = record_identifier("email", *p.email, *person); !recorded)
        return fail("email identifier: " + recorded.error());
    }
    if (p.phone) {
      if (auto recorded = record_identifier("phone", *p.phone, *person); !recorded)
        return fail("phone identifier: " + recorded.error());
    }
    // Counts participants stored, not distinct handles: one participant in three conversations
    // adds 3 here, but at most 1 to the people.
    ++counts_.handles;
    return {};
  }

  PeopleCounts counts() const { return counts_; }

 private:
  // Tries the handle, then the e-mail, then the phone, and stops at the first match, so a handle
  // stays with its person even when its e-mail now names someone else. For a new handle whose
  // e-mail belongs to person A and phone to person B, the answer is A; the phone identifier then
  // stays with B, because B still exists.
  Result<std::string> find_or_create_person(const Participant& p) {
    auto by_handle = s_.handle_person.bind(p.handle_id).and_then([&] {
      return sql::first_text(s_.handle_person);
    });
    if (!by_handle) return fail("handle lookup: " + by_handle.error());
    // The outer dereference opens the Result and the inner one the optional, which is empty when
    // no row matched.
    if (*by_handle) return std::move(**by_handle);
    for (const auto& [kind, key] : {std::pair{"email", &p.email}, std::pair{"phone", &p.phone}}) {
      if (!*key) continue;
      auto found = s_.identifier_person.bind(kind, **key).and_then([&] {
        return sql::first_text(s_.identifier_person);
      });
      if (!found) return fail("identifier lookup: " + found.error());
      if (*found) return std::move(**found);
    }
    // The new id is made from the handle id. If a person with that id is already there, OR IGNORE
    // leaves the row and its name untouched and the id is used as it is.
    std::string id = new_person_id(p.handle_id);
    std::optional<std::string> name;
    // An opaque name is left off the new person, though the handle row still receives it. An
    // existing person's name is not changed by this pass.
    if (p.name && !is_opaque_display_name(*p.name)) name = p.name;
    auto created = s_.create_person.bind(id, name).and_then([&] { return s_.create_person.run(); });
    if (!created) return fail("create person: " + created.error());
    // Must directly follow the insert, since another write would replace the change count. An
    // ignored insert changes 0 rows and so is not counted as a new person.
    if (db_.changes() > 0) ++counts_.people;
    return id;
  }

  // Returns errors without a label of its own; the caller adds the e-mail or phone one, also for a
  // statement that failed to prepare.
  Status record_identifier(const char* kind, const std::string& value, const std::string& person) {
    if (!s_.record_identifier) return fail(s_.record_identifier.error());
    return s_.record_identifier->bind(kind, value, person).and_then([&] {
      return s_.record_identifier->run();
    });
  }

  Connection& db_;
  PeopleStatements s_;
  PeopleCounts counts_;
};

}  // namespace

Result<PeopleCounts> ingest_people_from_conversations(Connection& db, const util::Json& document) {
  // A document that is not an object, or has no platforms object, is an empty result with zero
  // counts rather than an error.
  if (!document.is_object()) return PeopleCounts{};
  auto platforms = document.find("platforms");
  if (platforms == document.end() || !platforms->is_object()) return PeopleCounts{};

  // Exclusions and bound accounts are read once up front, so the loops below test them in memory
  // instead of querying for each conversation.
  auto excluded = excluded_conversation_keys(db);
  if (!excluded) return fail(excluded.error());
  std::unordered_set<std::string> bound = bound_account_ids(db);
  auto statements = PeopleStatements::prepare(db);
  if (!statements) return fail(statements.error());
  PeoplePass pass(db, std::move(*statements));

  // util::Json keeps object members in byte order of their names: the platforms' order.
  for (const auto& [platform, body] : platforms->items()) {
    if (!body.is_object()) continue;
    auto conversations = body.find("conversations");
    if (conversations == body.end() || !conversations->is_array()) continue;
    for (const util::Json& conversation : *conversations) {
      // A conversation without a usable id still contributes its participants.
      std::string conversation_id = text_member(conversation, "conversationId").value_or("");
      if (excluded->contains({platform, conversation_id})) continue;
      // A conversation without an account id passes the check below, and its handles keep whatever
      // account they already have.
      std::optional<std::string> account_id = text_member(conversation, "accountId");
      // The conversation pass stores nothing of an account that no connection holds.
      if (account_id && !bound.contains(*account_id)) continue;
      auto participants = conversation.find("participants");
      if (participants == conversation.end() || !participants->is_array()) continue;
      for (const util::Json& element : *participants) {
        auto participant = read_participant(platform, element);
        if (!participant) continue;
        // The first failure ends the walk. No transaction is opened here, so keeping or rolling
        // back the participants already written is up to the caller.
        if (auto done = pass.participant(platform, account_id, *participant); !done)
          return fail(done.error());
      }
    }
  }
  return pass.counts();
}

}  // namespace local_state
