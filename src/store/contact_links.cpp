#include "store/contact_links.h"

#include <fmt/format.h>

#include <set>
#include <unordered_map>

#include "store/identity.h"
#include "store/statements.h"

namespace local_state {

using util::fail;
using util::Json;
using util::Result;
using util::Status;
using util::sqlite::Statement;

namespace {

constexpr std::size_t kPreviewSamples = 15;

// "contact:{source index}:{record id}": the one person seeding makes for a contact.
std::string contact_person_id(int64_t source_index, int64_t record_id) {
  return fmt::format("contact:{}:{}", source_index, record_id);
}

// Adds a contact's e-mail and phone keys to a person, where no person has them yet. Its failures
// are ignored: an identifier only helps later participants find the person.
class IdentifierAdder {
 public:
  explicit IdentifierAdder(Connection& db)
      : insert_(db.prepare("INSERT OR IGNORE INTO person_identifiers (kind, value, person_id) "
                           "VALUES (?1, ?2, ?3)")) {}

  void add(const LinkedContact& contact, const std::string& person_id) {
    if (!insert_) return;
    auto add = [&](const char* kind, const std::string& key) {
      if (key.empty()) return;
      (void)insert_->bind(kind, key, person_id).and_then([&] { return insert_->run(); });
    };
    for (const std::string& email : contact.emails) add("email", email_key(email));
    for (const std::string& phone : contact.phones) add("phone", normalize_phone(phone));
  }

 private:
  Result<Statement> insert_;
};

// The statements of re-pointing, prepared once for a whole seeding run.
struct RepointStatements {
  Statement upsert_contact_person;
  Statement move_identifiers;
  Statement repoint_handle;
  IdentifierAdder identifiers;

  static Result<RepointStatements> prepare(Connection& db) {
    auto upsert = db.prepare(
        "INSERT INTO people (id, display_name, contact_record_id, contact_source_index) "
        "VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT(id) DO UPDATE SET display_name = excluded.display_name, "
        "contact_record_id = excluded.contact_record_id, "
        "contact_source_index = excluded.contact_source_index, updated_at = datetime('now')");
    if (!upsert) return fail("upsert contact-person: " + upsert.error());
    // The handle's own keys (?3 its e-mail, ?4 its phone), where they still name the person ?2 the
    // handle is leaving.
    auto move = db.prepare(
        "UPDATE person_identifiers SET person_id = ?1 "
        "WHERE ((kind = 'email' AND value = ?3) OR (kind = 'phone' AND value = ?4)) "
        "AND person_id = ?2 AND person_id != ?1");
    if (!move) return fail("repoint identifiers: " + move.error());
    auto repoint = db.prepare(
        "UPDATE person_handles SET person_id = ?2, updated_at = datetime('now') WHERE id = ?1");
    if (!repoint) return fail("repoint handle: " + repoint.error());
    return RepointStatements{std::move(*upsert), std::move(*move), std::move(*repoint),
                             IdentifierAdder(db)};
  }

  // The contact person made or refreshed, with the contact's keys added.
  Status link_contact_person(const std::string& person_id, const LinkedContact& contact) {
    auto upserted =
        upsert_contact_person.bind(person_id, contact.name, contact.record_id, contact.source_index)
            .and_then([&] { return upsert_contact_person.run(); });
    if (!upserted) return fail("upsert contact-person: " + upserted.error());
    identifiers.add(contact, person_id);
    return {};
  }

  // `handle` as stored now: its person and its keys.
  Status move_handle(const HandleRow& handle, const std::string& person_id) {
    if (handle.person_id != person_id && (handle.email || handle.phone)) {
      auto moved = move_identifiers.bind(person_id, handle.person_id, handle.email, handle.phone)
                       .and_then([&] { return move_identifiers.run(); });
      if (!moved) return fail("repoint identifiers: " + moved.error());
    }
    auto repointed =
        repoint_handle.bind(handle.id, person_id).and_then([&] { return repoint_handle.run(); });
    if (!repointed) return fail("repoint handle: " + repointed.error());
    return {};
  }
};

// A seeding run's re-pointing. A contact person is made or refreshed once for all the handles of
// its contact: nothing else in the run writes it, so doing it again for the next handle would
// write the very same row and keys.
class SeedRun {
 public:
  explicit SeedRun(RepointStatements statements) : statements_(std::move(statements)) {}

  Status repoint(const HandleRow& handle, const LinkedContact& contact) {
    std::string person_id = contact_person_id(contact.source_index, contact.record_id);
    auto done = linked_.find(person_id);
    if (done == linked_.end() || !same_contact(done->second, contact)) {
      if (auto linked = statements_.link_contact_person(person_id, contact); !linked) return linked;
      linked_.insert_or_assign(person_id, contact);
    }
    return statements_.move_handle(handle, person_id);
  }

 private:
  static bool same_contact(const LinkedContact& a, const LinkedContact& b) {
    return a.name == b.name && a.emails == b.emails && a.phones == b.phones;
  }

  RepointStatements statements_;
  std::unordered_map<std::string, LinkedContact> linked_;
};

// Whether a seeding run would leave the handle as it is: it is on its contact's person, which
// carries the contact's name and link already.
bool named_after(const HandleRow& handle, const LinkedContact& contact) {
  return handle.person_id == contact_person_id(contact.source_index, contact.record_id) &&
         handle.person_name == contact.name && handle.person_record_id == contact.record_id &&
         handle.person_source_index == contact.source_index;
}

}  // namespace

Result<std::string> link_handle_to_contact(Connection& db, std::string_view platform,
                                           std::string_view participant_id,
                                           const LinkedContact& contact) {
  const std::string handle_id = std::string(platform) + ":" + std::string(participant_id);
  auto existing = read_rows(
      db, ReadLabels{"handle lookup: ", "handle lookup: ", "handle lookup: "},
      "SELECT person_id FROM person_handles WHERE id = ?1",
      [](const Statement& row) { return row.text(0); }, handle_id);
  if (!existing) return fail(existing.error());

  std::string person_id;
  if (!existing->empty()) {
    person_id = existing->front();
  } else {
    person_id = new_person_id(handle_id);
    if (auto created =
            sql::run(db, "INSERT OR IGNORE INTO people (id, display_name) VALUES (?1, ?2)",
                     "create person: ", person_id, contact.name);
        !created)
      return fail(created.error());
    if (auto created =
            sql::run(db,
                     "INSERT OR IGNORE INTO person_handles (id, person_id, platform, "
                     "platform_user_id, updated_at) VALUES (?1, ?2, ?3, ?4, datetime('now'))",
                     "create handle: ", handle_id, person_id, platform, participant_id);
        !created)
      return fail(created.error());
  }
  if (auto linked = sql::run(
          db,
          "UPDATE people SET display_name = ?2, contact_record_id = ?3, "
          "contact_source_index = ?4, updated_at = datetime('now') WHERE id = ?1",
          "link person: ", person_id, contact.name, contact.record_id, contact.source_index);
      !linked)
    return fail(linked.error());
  IdentifierAdder(db).add(contact, person_id);
  return person_id;
}

namespace commands {

Result<util::OrderedJson> apply_contact_seed(Connection& db, const ContactMatcher& matcher) {
  auto statements = RepointStatements::prepare(db);
  if (!statements) return fail(statements.error());

  // One commit for the run instead of several per handle. It commits after a failure too, so the
  // handles moved before the failing one stay moved; without the transaction (the write lock
  // could not be had) each statement commits on its own. The handles are read inside it, so what
  // the run knows of each handle is what is stored when it moves.
  auto transaction = util::sqlite::WriteTransaction::begin(db);
  auto finish = [&](auto result) -> decltype(result) {
    if (transaction) {
      if (auto committed = transaction->commit(); !committed && result)
        return fail("commit contact seed: " + committed.error());
    }
    return result;
  };
  auto handles = list_all_handles(db);
  if (!handles) return finish(Result<util::OrderedJson>(fail(handles.error())));

  SeedRun run(std::move(*statements));
  uint64_t applied = 0;
  for (const HandleRow& handle : *handles) {
    auto contact = matcher.match(handle);
    if (!contact) continue;
    if (auto moved = run.repoint(handle, *contact); !moved)
      return finish(Result<util::OrderedJson>(fail(moved.error())));
    ++applied;
  }
  auto orphans = delete_orphan_people(db);
  if (!orphans) return finish(Result<util::OrderedJson>(fail(orphans.error())));
  auto done = finish(Result<util::OrderedJson>(util::OrderedJson::object()));
  if (!done) return done;

  auto people = read_one_row(db, "SELECT COUNT(*) FROM people",
                             [](const Statement& row) { return row.integer(0); });
  return util::OrderedJson{
      {"applied", applied}, {"orphansRemoved", *orphans}, {"peopleNow", people.value_or(0)}};
}

Json preview_contact_seed(const std::vector<HandleRow>& handles, const ContactMatcher& matcher,
                          uint64_t contacts_loaded) {
  std::set<std::pair<int64_t, int64_t>> distinct;
  Json samples = Json::array();
  uint64_t matched = 0;
  uint64_t pending = 0;
  for (const HandleRow& handle : handles) {
    auto contact = matcher.match(handle);
    if (!contact) continue;
    distinct.emplace(contact->source_index, contact->record_id);
    if (samples.size() < kPreviewSamples)
      samples.push_back(
          {{"contact", contact->name}, {"handle", handle.id}, {"platform", handle.platform}});
    ++matched;
    if (!named_after(handle, *contact)) ++pending;
  }
  return Json{{"totalHandles", handles.size()},    {"matchedHandles", matched},
              {"pendingHandles", pending},         {"distinctPeople", distinct.size()},
              {"contactsLoaded", contacts_loaded}, {"samples", std::move(samples)}};
}

}  // namespace commands

}  // namespace local_state
