/*
 * Stores one status per (platform, conversation id) pair, lists those statuses, and erases the
 * stored data of a conversation marked 'excluded'. That mark is both what
 * excluded_conversation_keys collects and the gate purge_excluded_conversation checks first. The
 * purge then works out from the participant list which people may go, and only after that deletes.
 * The functions in commands wrap the store functions of the same names and turn their results into
 * JSON.
 */
#include "store/statuses.h"

#include "store/identity.h"
#include "store/record_json.h"
#include "store/statements.h"

namespace local_state {

using util::fail;
using util::Result;
using util::Status;

util::Json to_json(const ConversationStatus& status) {
  util::Json object = util::Json::object();
  object["platform"] = status.platform;
  object["conversationId"] = status.conversation_id;
  object["status"] = status.status;
  object["snoozedUntil"] = nullable(status.snoozed_until);
  return object;
}

util::OrderedJson to_json(const PurgeCounts& counts) {
  util::OrderedJson object = util::OrderedJson::object();
  // The order of these assignments is the order of the keys in the output.
  object["messagesDeleted"] = counts.messages_deleted;
  object["rawDeleted"] = counts.raw_deleted;
  object["conversationsDeleted"] = counts.conversations_deleted;
  object["handlesDeleted"] = counts.handles_deleted;
  object["peopleDeleted"] = counts.people_deleted;
  object["identifiersDeleted"] = counts.identifiers_deleted;
  return object;
}

Status set_conversation_status(Connection& db, std::string_view platform,
                               std::string_view conversation_id, std::string_view status,
                               const std::optional<std::string>& snoozed_until) {
  // In the conflict clause, "excluded" is SQL's name for the row that could not be inserted and
  // has nothing to do with the status 'excluded'. The snooze time is overwritten along with the
  // status, so a call without one clears an earlier one. datetime('now') is in UTC. The status
  // text is not checked here against the known names.
  auto upsert = db.prepare(
      "INSERT INTO conversation_status (platform, conversation_id, status, snoozed_until, "
      "updated_at) "
      "VALUES (?1, ?2, ?3, ?4, datetime('now')) "
      "ON CONFLICT(platform, conversation_id) DO UPDATE SET status = excluded.status, "
      "snoozed_until = excluded.snoozed_until, updated_at = excluded.updated_at");
  if (!upsert) return fail("Failed to set conversation status: " + upsert.error());
  auto done = upsert->bind(platform, conversation_id, status, snoozed_until).and_then([&] {
    return upsert->run();
  });
  if (!done) return fail("Failed to set conversation status: " + done.error());
  return {};
}

Result<std::vector<ConversationStatus>> get_conversation_statuses(Connection& db) {
  // A conversation that never had a status has no row, so it is missing from this list just as one
  // set back to 'inbox' is; a reader treats both alike.
  auto select = db.prepare(
      "SELECT platform, conversation_id, status, snoozed_until FROM conversation_status "
      "WHERE status != 'inbox'");
  if (!select) return fail("Failed to prepare query: " + select.error());
  if (auto bound = select->bind(); !bound)
    return fail("Failed to query statuses: " + bound.error());
  auto rows = util::sqlite::collect(*select, [](const util::sqlite::Statement& row) {
    RowReader read(row);
    // The selected columns, these reads and the fields of ConversationStatus must keep one common
    // order. The first three are all text, so swapping two of them in one place would put values
    // in the wrong fields without any error.
    ConversationStatus status{read.text(), read.text(), read.text(), read.optional_text()};
    return read.finish(std::move(status));
  });
  if (!rows) return fail("Failed to collect statuses: " + rows.error());
  return rows;
}

// A failure at any row drops the whole set instead of returning the keys read so far: with a
// partial set, an excluded conversation would look like one that is not excluded.
Result<ConversationKeySet> excluded_conversation_keys(Connection& db) {
  auto select = db.prepare(
      "SELECT platform, conversation_id FROM conversation_status WHERE status = 'excluded'");
  if (!select) return fail("Failed to prepare excluded query: " + select.error());
  if (auto bound = select->bind(); !bound)
    return fail("Failed to query excluded conversations: " + bound.error());
  ConversationKeySet keys;
  while (true) {
    auto more = select->step();
    if (!more) return fail("Failed to collect excluded conversations: " + more.error());
    if (!*more) return keys;
    auto platform = select->text(0);
    if (!platform) return fail("Failed to collect excluded conversations: " + platform.error());
    auto conversation_id = select->text(1);
    if (!conversation_id)
      return fail("Failed to collect excluded conversations: " + conversation_id.error());
    keys.emplace(std::move(*platform), std::move(*conversation_id));
  }
}

namespace {

// The answer is whether the first step finds a row, so a pair with no status row counts as not
// excluded.
Result<bool> is_excluded(Connection& db, std::string_view platform,
                         std::string_view conversation_id) {
  auto select = db.prepare(
      "SELECT 1 FROM conversation_status WHERE platform = ?1 AND conversation_id = ?2 "
      "AND status = 'excluded'");
  if (!select) return fail(select.error());
  if (auto bound = select->bind(platform, conversation_id); !bound) return fail(bound.error());
  auto more = select->step();
  if (!more) return fail(more.error());
  return *more;
}

// The conversation's participant list; no conversation row gives an empty list, a NULL list an
// error, and text that is not a JSON array an empty list.
Result<util::Json> load_participants(Connection& db, std::string_view platform,
                                     std::string_view conversation_id) {
  auto select = db.prepare(
      "SELECT participants_json FROM conversations WHERE platform = ?1 AND conversation_id = ?2");
  if (!select) return fail("load participants: " + select.error());
  if (auto bound = select->bind(platform, conversation_id); !bound)
    return fail("load participants: " + bound.error());
  auto text = sql::first_text(*select);
  if (!text) return fail("load participants: " + text.error());
  // With an empty list the purge still deletes the conversation's own rows, but removes no people.
  if (!*text) return util::Json::array();
  auto parsed = util::parse_json(**text);
  if (!parsed || !parsed->is_array()) return util::Json::array();
  return *parsed;
}

// People behind the participants, except those linked to a contact or designated "contact" or
// "important".
Result<std::set<std::string>> unprotected_people(Connection& db, std::string_view platform,
                                                 const util::Json& participants) {
  // Both statements are prepared once, before the loop, and bound anew for each participant.
  auto handle = db.prepare("SELECT person_id FROM person_handles WHERE id = ?1");
  if (!handle) return fail("handle lookup: " + handle.error());
  // Gives a row for a protected person and none for an unprotected one.
  auto protection = db.prepare(
      "SELECT 1 FROM people WHERE id = ?1 AND (contact_record_id IS NOT NULL "
      "OR designation IN ('contact', 'important'))");
  // A set, because two participants can lead to the same person through different handles; that
  // person is then deleted and counted once.
  std::set<std::string> people;
  for (const util::Json& participant : participants) {
    auto handle_id = participant_handle_id(platform, participant);
    // A participant without a handle id, or whose handle is not stored, leads to no person and is
    // passed over.
    if (!handle_id) continue;
    if (auto bound = handle->bind(*handle_id); !bound)
      return fail("handle lookup: " + bound.error());
    auto person = sql::first_text(*handle);
    if (!person) return fail("handle lookup: " + person.error());
    if (!*person) continue;
    // A protection test that cannot be run keeps the person.
    if (!protection) continue;
    auto protected_row = protection->bind(**person).and_then([&] { return protection->step(); });
    // Both a failed test and a found row keep the person; only a test that ran and found nothing
    // lets the person be deleted. A failed handle lookup, in contrast, ends the purge.
    if (!protected_row || *protected_row) continue;
    people.insert(std::move(**person));
  }
  return people;
}

}  // namespace

// All reads come before the first delete. The participant list lies in the conversation's row and
// the people are found through their handles, both of which are deleted further down; reading
// first also means that a failed read leaves the store as it was.
Result<PurgeCounts> purge_excluded_conversation(Connection& db, std::string_view platform,
                                                std::string_view conversation_id) {
  auto excluded = is_excluded(db, platform, conversation_id);
  if (!excluded) return fail("Failed to check excluded status: " + excluded.error());
  if (!*excluded) return fail("Conversation must be excluded before it can be purged.");
  auto participants = load_participants(db, platform, conversation_id);
  if (!participants) return fail(participants.error());
  auto people = unprotected_people(db, platform, *participants);
  if (!people) return fail(people.error());

  // None of the deletes below names conversation_status, so the pair keeps its 'excluded' mark and
  // stays in excluded_conversation_keys. Deleting no rows is not an error: for an excluded pair
  // with nothing else stored, every count stays 0.
  PurgeCounts counts;
  auto raw =
      sql::run_counting(db, "DELETE FROM message_raw WHERE platform = ?1 AND conversation_id = ?2",
                        "delete raw messages: ", platform, conversation_id);
  if (!raw) return fail(raw.error());
  counts.raw_deleted = *raw;
  auto messages =
      sql::run_counting(db, "DELETE FROM messages WHERE platform = ?1 AND conversation_id = ?2",
                        "delete messages: ", platform, conversation_id);
  if (!messages) return fail(messages.error());
  counts.messages_deleted = *messages;
  auto conversation = sql::run_counting(
      db, "DELETE FROM conversations WHERE platform = ?1 AND conversation_id = ?2",
      "delete conversation: ", platform, conversation_id);
  if (!conversation) return fail(conversation.error());
  counts.conversations_deleted = *conversation;

  // These deletes go by person, not by conversation, so handles on other platforms go too.
  // Identifiers and handles are deleted before the person's row, so none is left naming a person
  // already gone. A person with two handles and three identifiers adds 2, 3 and 1 to the handle,
  // identifier and people counts.
  for (const std::string& person : *people) {
    auto identifiers = sql::run_counting(db, "DELETE FROM person_identifiers WHERE person_id = ?1",
                                         "delete identifiers: ", person);
    if (!identifiers) return fail(identifiers.error());
    counts.identifiers_deleted += *identifiers;
    auto handles = sql::run_counting(db, "DELETE FROM person_handles WHERE person_id = ?1",
                                     "delete handles: ", person);
    if (!handles) return fail(handles.error());
    counts.handles_deleted += *handles;
    auto row = sql::run_counting(db, "DELETE FROM people WHERE id = ?1", "delete person: ", person);
    if (!row) return fail(row.error());
    counts.people_deleted += *row;
  }
  return counts;
}

namespace commands {

Result<util::OrderedJson> set_conversation_status(Connection& db, std::string_view platform,
                                                  std::string_view conversation_id,
                                                  std::string_view status) {
  // The qualifier picks the store function, since the bare name would also find this command.
  // Passing no snooze time clears a stored one, so even the status "snoozed" set this way has no
  // end time.
  if (auto set =
          local_state::set_conversation_status(db, platform, conversation_id, status, std::nullopt);
      !set)
    return fail(set.error());
  // A default-built value is JSON null, not an empty object.
  return util::OrderedJson();
}

Result<util::OrderedJson> get_conversation_statuses(Connection& db) {
  auto statuses = local_state::get_conversation_statuses(db);
  if (!statuses) return fail(statuses.error());
  util::OrderedJson array = util::OrderedJson::array();
  // Each object is built with sorted keys first and then converted, which keeps that order; filled
  // directly as ordered JSON, it would begin with "platform".
  for (const ConversationStatus& status : *statuses)
    array.push_back(util::OrderedJson(to_json(status)));
  return array;
}

Result<util::OrderedJson> purge_excluded_conversation(Connection& db, std::string_view platform,
                                                      std::string_view conversation_id) {
  auto counts = local_state::purge_excluded_conversation(db, platform, conversation_id);
  // The message passes through unchanged, so the caller also sees the refusal for a conversation
  // that is not excluded.
  if (!counts) return fail(counts.error());
  return to_json(*counts);
}

}  // namespace commands

}  // namespace local_state
