/*
 * Reads and updates people, their handles and their messages through the SQLite connection the
 * caller passes, keeping no state between calls. Queries run through shared read helpers, a mapper
 * turns a row into a struct, and the first failure ends the call with a prefixed error text. A
 * person's thread goes through one more stage: their handles are boiled down to an identity, which
 * then decides for each message whose side it is on. The functions in `commands` fill in defaults
 * for absent arguments, call the plain functions and turn what they return into JSON.
 */
#include "store/people.h"

#include <algorithm>
#include <set>

#include "store/people_listing.h"
#include "store/record_json.h"
#include "store/statements.h"

namespace local_state {

using util::fail;
using util::Json;
using util::Result;
using util::Status;
using util::sqlite::Statement;

namespace {

// The reads follow the SELECT's column order, which must be that of PersonHandle's fields. Braces
// guarantee left-to-right evaluation, so the first read fills the first field; a constructor call
// in parentheses would not promise that.
Result<PersonHandle> map_handle(const Statement& row) {
  RowReader read(row);
  PersonHandle handle{read.text(),          read.text(),          read.text(),
                      read.optional_text(), read.optional_text(), read.optional_text(),
                      read.optional_text(), read.optional_text(), read.optional_text(),
                      read.optional_text()};
  return read.finish(std::move(handle));
}

// Platform comes before person_id here, the reverse of map_handle. Both are text, so a query with
// the two swapped would still map without an error and give wrong rows.
Result<HandleRow> map_handle_row(const Statement& row) {
  RowReader read(row);
  HandleRow handle{read.text(),
                   read.text(),
                   read.text(),
                   read.optional_text(),
                   read.optional_text(),
                   read.optional_text(),
                   read.optional_text(),
                   read.optional_text(),
                   read.optional_integer(),
                   read.optional_integer()};
  return read.finish(std::move(handle));
}

Result<PersonConvRef> map_conv_ref(const Statement& row) {
  RowReader read(row);
  PersonConvRef ref{read.text(), read.text(), read.optional_text()};
  return read.finish(std::move(ref));
}

// A message as read, before it is known whose side it is on. It carries sender_id, which
// PersonMessage has no place for, because is_from_me needs it.
struct ThreadRow {
  std::optional<std::string> sender_id;
  std::optional<std::string> sender_name;
  std::optional<std::string> text;
  std::optional<std::string> timestamp;
};

Result<ThreadRow> map_thread_row(const Statement& row) {
  RowReader read(row);
  ThreadRow message{read.optional_text(), read.optional_text(), read.optional_text(),
                    read.optional_text()};
  return read.finish(std::move(message));
}

// Who the person is, as far as their messages show it.
struct PersonIdentity {
  // Sender ids that count as the person: the part of each handle id after the colon, and their
  // usernames, emails and phones.
  std::set<std::string> identifiers;
  // The first display name found among the handles; is_from_me falls back on it when the sender id
  // is unknown.
  std::optional<std::string> name;
};

PersonIdentity identity_of(const std::vector<PersonHandle>& handles) {
  PersonIdentity identity;
  for (const PersonHandle& handle : handles) {
    // Cuts at the first colon, so later ones stay in the identifier: "x:a:b" gives "a:b". An id
    // without a colon adds nothing.
    if (auto colon = handle.id.find(':'); colon != std::string::npos)
      identity.identifiers.insert(handle.id.substr(colon + 1));
    for (const auto* value : {&handle.username, &handle.email, &handle.phone})
      if (*value && !(*value)->empty()) identity.identifiers.insert(**value);
    // The first handle with a display name wins. get_person_handles sorts by platform, so that is
    // the alphabetically first platform with a name, not the most recent one.
    if (!identity.name && handle.display_name) identity.name = handle.display_name;
  }
  return identity;
}

// "me" is the user; any other sender who is not the person counts as the user's side too, so in
// a group a third participant's message is "from me" in the person's thread.
bool is_from_me(const ThreadRow& message, const PersonIdentity& person) {
  // A missing sender id is treated like an empty one.
  const std::string sender = message.sender_id.value_or("");
  if (sender == "me") return true;
  // A message with no sender id is put on the person's side, since nothing shows that the user
  // wrote it.
  if (sender.empty() || person.identifiers.contains(sender)) return false;
  // An unknown id still counts as the person when the names are equal, compared exactly and with
  // case. With identifiers {"42"} and name "Ann", sender "77" named "Ann" gives false, while "77"
  // named "Bob", or with no name, gives true.
  return !(message.sender_name && person.name && *message.sender_name == *person.name);
}

}  // namespace

Json to_json(const ConvPreview& p) {
  return Json{{"platform", nullable(p.platform)},
              {"name", nullable(p.name)},
              {"text", nullable(p.text)},
              {"at", nullable(p.at)}};
}

Json to_json(const PersonSummary& p) {
  Json previews = Json::array();
  for (const ConvPreview& preview : p.previews) previews.push_back(to_json(preview));
  return Json{{"id", p.id},
              {"displayName", nullable(p.display_name)},
              {"handleCount", p.handle_count},
              {"platforms", nullable(p.platforms)},
              {"contactRecordId", nullable(p.contact_record_id)},
              {"designation", nullable(p.designation)},
              {"lastMessageText", nullable(p.last_message_text)},
              {"lastActivityAt", nullable(p.last_activity_at)},
              {"lastPlatform", nullable(p.last_platform)},
              {"lastConversationId", nullable(p.last_conversation_id)},
              {"lastConversationName", nullable(p.last_conversation_name)},
              {"previews", std::move(previews)}};
}

Json to_json(const PersonHandle& h) {
  return Json{{"id", h.id},
              {"personId", h.person_id},
              {"platform", h.platform},
              {"accountId", nullable(h.account_id)},
              {"username", nullable(h.username)},
              {"displayName", nullable(h.display_name)},
              {"avatarUrl", nullable(h.avatar_url)},
              {"profileUrl", nullable(h.profile_url)},
              {"email", nullable(h.email)},
              {"phone", nullable(h.phone)}};
}

Json to_json(const PersonConvRef& c) {
  return Json{
      {"platform", c.platform}, {"conversationId", c.conversation_id}, {"name", nullable(c.name)}};
}

Json to_json(const PersonMessage& m) {
  return Json{{"platform", m.platform},
              {"conversationId", m.conversation_id},
              {"conversationName", nullable(m.conversation_name)},
              {"senderName", nullable(m.sender_name)},
              {"text", nullable(m.text)},
              {"timestamp", nullable(m.timestamp)},
              {"fromMe", m.from_me}};
}

// Messages are one flat list across conversations; each repeats its platform and conversationId,
// the pair that ties it to an entry of "conversations".
Json to_json(const PersonThread& t) {
  Json conversations = Json::array();
  for (const PersonConvRef& c : t.conversations) conversations.push_back(to_json(c));
  Json messages = Json::array();
  for (const PersonMessage& m : t.messages) messages.push_back(to_json(m));
  return Json{{"platforms", t.platforms},
              {"conversations", std::move(conversations)},
              {"messages", std::move(messages)}};
}

// Works in two steps: the listing settles which people are in, then summaries are built for those
// ids alone.
Result<std::vector<PersonSummary>> list_people(Connection& db, int64_t limit,
                                               std::string_view filter) {
  auto ids = listed_person_ids(db, limit, filter);
  if (!ids) return fail(ids.error());
  return person_summaries(db, *ids);
}

namespace {
// All people, and those with a display name. Errors: "people total: {}", "people named: {}".
Result<PeopleCounts> people_counts(Connection& db) {
  // COUNT(*) gives one row even for an empty table, so reading exactly one row fits both queries.
  auto count = [&](std::string_view sql) {
    return read_one_row(db, sql, [](const Statement& row) { return row.integer(0); });
  };
  auto total = count("SELECT COUNT(*) FROM people");
  if (!total) return fail("people total: " + total.error());
  // Tests for NULL only, so a person whose display name is an empty string counts as named.
  auto named = count("SELECT COUNT(*) FROM people WHERE display_name IS NOT NULL");
  if (!named) return fail("people named: " + named.error());
  return PeopleCounts{*total, *named};
}

// The person's handles by platform. Errors as list_people.
Result<std::vector<PersonHandle>> get_person_handles(Connection& db, std::string_view person_id) {
  // An unknown person gives an empty list, not an error. The column order is the one map_handle
  // reads.
  return read_rows(
      db, kListLabels,
      "SELECT id, person_id, platform, account_id, username, display_name, avatar_url, "
      "profile_url, email, phone FROM person_handles WHERE person_id = ?1 ORDER BY platform ASC",
      map_handle, person_id);
}
}  // namespace

Result<std::vector<HandleRow>> list_all_handles(Connection& db) {
  // The left join keeps a handle whose person row is missing; its person name, record id and
  // source index then come back empty.
  return read_rows(
      db, kListLabels,
      "SELECT ph.id, ph.platform, ph.person_id, ph.platform_user_id, ph.username, "
      "ph.email, ph.phone, p.display_name, p.contact_record_id, p.contact_source_index "
      "FROM person_handles ph LEFT JOIN people p ON p.id = ph.person_id",
      map_handle_row);
}

Result<PersonThread> person_messages(Connection& db, std::string_view person_id, int64_t limit) {
  auto handles = get_person_handles(db, person_id);
  if (!handles) return fail(handles.error());
  const PersonIdentity person = identity_of(*handles);

  PersonThread thread;
  // DISTINCT matters when two of the person's handles take part in the same conversation: without
  // it the conversation would be listed twice and its messages read twice. A participant row
  // without a stored conversation is dropped by the join.
  auto conversations = read_rows(
      db, ReadLabels{"prepare person convs: ", "person convs: ", "row: "},
      "SELECT DISTINCT c.platform, c.conversation_id, c.name FROM conversation_participants cp "
      "JOIN person_handles ph ON ph.id = cp.handle_id "
      "JOIN conversations c ON c.platform = cp.platform AND c.conversation_id = cp.conversation_id "
      "WHERE ph.person_id = ?1",
      map_conv_ref, person_id);
  if (!conversations) return fail(conversations.error());
  thread.conversations = std::move(*conversations);

  // Going through a set leaves each platform once, in alphabetical order.
  std::set<std::string> platforms;
  for (const PersonConvRef& c : thread.conversations) platforms.insert(c.platform);
  thread.platforms.assign(platforms.begin(), platforms.end());

  for (const PersonConvRef& c : thread.conversations) {
    // Six per conversation bounds the thread whatever the limit: one conversation yields at most 6
    // messages even for a limit of 12, while three can yield 18, cut to 12 below. SQLite sorts
    // NULL as smallest, so messages without a time come last here too.
    auto newest =
        read_rows(db, ReadLabels{"prepare msgs: ", "query msgs: ", "msg row: "},
                  "SELECT sender_id, sender_name, text, timestamp FROM messages "
                  "WHERE platform = ?1 AND conversation_id = ?2 ORDER BY timestamp DESC LIMIT 6",
                  map_thread_row, c.platform, c.conversation_id);
    if (!newest) return fail(newest.error());
    for (ThreadRow& m : *newest) {
      // Must be worked out before the next statement, which moves sender_name out of the row.
      const bool from_me = is_from_me(m, person);
      thread.messages.push_back(PersonMessage{c.platform, c.conversation_id, c.name,
                                              std::move(m.sender_name), std::move(m.text),
                                              std::move(m.timestamp), from_me});
    }
  }

  // Newest first by text order, messages without a time last; ties keep the reading order.
  std::stable_sort(thread.messages.begin(), thread.messages.end(),
                   [](const PersonMessage& a, const PersonMessage& b) {
                     // When both times are missing this answers false in either direction, making
                     // the two equal, as a sort's ordering requires.
                     if (!a.timestamp || !b.timestamp)
                       return a.timestamp.has_value() && !b.timestamp;
                     return *a.timestamp > *b.timestamp;
                   });
  // Clamped before the cast, since a negative limit would turn into a huge unsigned number and
  // keep everything.
  const size_t keep = static_cast<size_t>(std::max<int64_t>(limit, 0));
  // The size check matters: resizing a shorter list would pad it with blank messages. Platforms
  // and conversations are not cut, so they may name conversations with no message left in the
  // thread.
  if (thread.messages.size() > keep) thread.messages.resize(keep);
  return thread;
}

Result<std::optional<PersonSummary>> person_for_conversation(Connection& db,
                                                             std::string_view platform,
                                                             std::string_view conversation_id) {
  // "IS NULL" sorts as 0 for a named person and 1 for an unnamed one, so a named participant comes
  // first; among equals the pick is unspecified. The LIKE leaves out handle ids ending in ":me".
  // All three labels are the same, so the error text does not tell which stage failed.
  auto found = read_rows(
      db,
      ReadLabels{
          "person for conversation: ", "person for conversation: ", "person for conversation: "},
      "SELECT ph.person_id FROM conversation_participants cp "
      "JOIN person_handles ph ON ph.id = cp.handle_id "
      "LEFT JOIN people p ON p.id = ph.person_id "
      "WHERE cp.platform = ?1 AND cp.conversation_id = ?2 AND cp.handle_id NOT LIKE '%:me' "
      "ORDER BY p.display_name IS NULL LIMIT 1",
      [](const Statement& row) { return row.text(0); }, platform, conversation_id);
  if (!found) return fail(found.error());
  if (found->empty()) return std::optional<PersonSummary>();

  // Used purely as a membership test: a person who falls outside the first 5000 of the full
  // listing yields nothing, even though a handle led to them. The summary is then built for that
  // one id, not for the whole listing.
  auto everyone = listed_person_ids(db, 5000, kAllPeople);
  if (!everyone) return fail(everyone.error());
  if (std::find(everyone->begin(), everyone->end(), found->front()) == everyone->end())
    return std::optional<PersonSummary>();
  auto person = person_summaries(db, {found->front()});
  if (!person) return fail(person.error());
  if (person->empty()) return std::optional<PersonSummary>();
  return std::optional<PersonSummary>(std::move(person->front()));
}

Status set_person_designation(Connection& db, std::string_view person_id,
                              const std::optional<std::string>& designation) {
  // Parameters bind by number: the id is ?1 and the designation ?2, although ?2 appears first in
  // the text. An absent designation stores NULL, and updated_at moves even when the value stays
  // the same.
  return sql::run(db,
                  "UPDATE people SET designation = ?2, updated_at = datetime('now') WHERE id = ?1",
                  "Failed to set designation: ", person_id, designation);
}

Result<uint64_t> delete_orphan_people(Connection& db) {
  // Relies on person_id being non-null in person_handles: a single NULL there would make NOT IN
  // true for no row, and nothing would be deleted. With no handles at all, every person goes.
  auto done = db.exec("DELETE FROM people WHERE id NOT IN (SELECT person_id FROM person_handles)");
  if (!done) return fail("delete orphans: " + done.error());
  // Read straight after the delete, because SQLite's count is that of the latest change on this
  // connection.
  return static_cast<uint64_t>(db.changes());
}

namespace commands {

Result<util::OrderedJson> db_list_people(Connection& db, std::optional<int64_t> limit,
                                         const std::optional<std::string>& filter,
                                         const std::optional<std::string>& search,
                                         std::optional<int64_t> offset) {
  // Defaults stand in for absent arguments only; an empty filter string is passed on as it is. The
  // views point into the caller's strings, which outlive this call.
  auto ids = listed_people(db, {.filter = filter ? std::string_view(*filter) : "primary",
                                .search = search ? std::string_view(*search) : "",
                                .offset = offset.value_or(0),
                                .limit = limit.value_or(1000)});
  if (!ids) return fail(ids.error());
  auto people = person_summaries(db, ids->ids);
  if (!people) return fail(people.error());
  auto counts = people_counts(db);
  if (!counts) return fail(counts.error());
  Json listed = Json::array();
  for (const PersonSummary& person : *people) listed.push_back(to_json(person));
  // "matched" is counted apart from the page: with 1500 matches and the default limit, "people"
  // holds at most 1000 while "matched" is 1500. Building a plain Json first sorts the keys, an
  // order OrderedJson then keeps.
  return util::OrderedJson(Json{{"people", std::move(listed)},
                                {"matched", ids->matched},
                                {"total", counts->total},
                                {"namedTotal", counts->named}});
}

Result<util::OrderedJson> db_get_person(Connection& db, std::string_view person_id) {
  return get_person_handles(db, person_id).map(json_array<PersonHandle>);
}

Result<util::OrderedJson> db_person_messages(Connection& db, std::string_view person_id,
                                             std::optional<int64_t> limit) {
  return person_messages(db, person_id, limit.value_or(12)).map([](const PersonThread& thread) {
    return util::OrderedJson(to_json(thread));
  });
}

Result<util::OrderedJson> db_person_for_conversation(Connection& db, std::string_view platform,
                                                     std::string_view conversation_id) {
  // Finding nobody is a success with a JSON null, distinct from an error.
  return person_for_conversation(db, platform, conversation_id).map([](const auto& person) {
    return person ? util::OrderedJson(to_json(*person)) : util::OrderedJson(nullptr);
  });
}

Result<util::OrderedJson> set_person_designation(Connection& db, std::string_view person_id,
                                                 const std::optional<std::string>& designation) {
  // The namespace must be spelled out: unqualified, the name would find this very function and
  // call itself without end.
  return local_state::set_person_designation(db, person_id, designation).map([] {
    return util::OrderedJson(nullptr);
  });
}

}  // namespace commands

}  // namespace local_state
