// The people directory: the person listing with its two filters and fixed ranking, the counts
// beside it, a person's handles, a person's recent messages across their conversations, the
// person behind a conversation, the user's designation of a person, and the removal of people
// left without handles.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/open.h"
#include "store/person_summary.h"
#include "util/json.h"
#include "util/result.h"

namespace local_state {

struct PersonHandle {
  std::string id;
  std::string person_id;
  std::string platform;
  std::optional<std::string> account_id;
  std::optional<std::string> username;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
  std::optional<std::string> profile_url;
  std::optional<std::string> email;
  std::optional<std::string> phone;
};

// A handle as contact seeding matches it; it has no JSON form.
struct HandleRow {
  std::string id;
  std::string platform;
  std::string person_id;
  std::optional<std::string> platform_user_id;
  std::optional<std::string> username;
  std::optional<std::string> email;
  std::optional<std::string> phone;
  // The handle's person as it stands: its name and contact link, which seeding refreshes.
  std::optional<std::string> person_name;
  std::optional<int64_t> person_record_id;
  std::optional<int64_t> person_source_index;
};

struct PersonConvRef {
  std::string platform;
  std::string conversation_id;
  std::optional<std::string> name;
};

struct PersonMessage {
  std::string platform;
  std::string conversation_id;
  std::optional<std::string> conversation_name;
  std::optional<std::string> sender_name;
  std::optional<std::string> text;
  std::optional<std::string> timestamp;
  bool from_me = false;
};

struct PersonThread {
  std::vector<std::string> platforms;
  std::vector<PersonConvRef> conversations;
  std::vector<PersonMessage> messages;
};

struct PeopleCounts {
  int64_t total = 0;
  int64_t named = 0;
};

// camelCase keys in sorted order; every field written, absent ones as null.
util::Json to_json(const ConvPreview& preview);
util::Json to_json(const PersonSummary& person);
util::Json to_json(const PersonHandle& handle);
util::Json to_json(const PersonConvRef& conversation);
util::Json to_json(const PersonMessage& message);
util::Json to_json(const PersonThread& thread);

// At most `limit` people (negative counts as 0): linked or designated "contact"/"important"
// first, then named, then by their latest conversation (newest first, none last), then by handle
// count. The primary listing keeps only people who are linked, designated, or in a conversation
// that is not excluded. Errors: "prepare: {}", "query: {}", "collect: {}".
util::Result<std::vector<PersonSummary>> list_people(Connection& db, int64_t limit,
                                                     std::string_view filter);

// Every stored handle. Errors as list_people.
util::Result<std::vector<HandleRow>> list_all_handles(Connection& db);

// The six newest messages of each of the person's conversations, merged newest first (no
// timestamp last) and cut to `limit`. Errors: "prepare: {}", "query: {}", "collect: {}" (of its
// handles), "prepare person convs: {}",
// "person convs: {}", "row: {}", "prepare msgs: {}", "query msgs: {}", "msg row: {}".
util::Result<PersonThread> person_messages(Connection& db, std::string_view person_id,
                                           int64_t limit);

// The person of a participant handle that is not the user's own, preferring one with a name,
// as the "all" listing of 5000 shows it. Errors: "person for conversation: {}", list_people's.
util::Result<std::optional<PersonSummary>> person_for_conversation(
    Connection& db, std::string_view platform, std::string_view conversation_id);

// Sets or clears the designation; an unknown id changes nothing. Error: "Failed to set designation:
// {}".
util::Status set_person_designation(Connection& db, std::string_view person_id,
                                    const std::optional<std::string>& designation);

// Deletes every person no handle points to and answers how many; their identifiers stay.
// Error: "delete orphans: {}".
util::Result<uint64_t> delete_orphan_people(Connection& db);

// The functions behind the store-facing commands; the caller holds the store's lock.
namespace commands {

// {"matched", "namedTotal", "people", "total"}: the listing of the PeopleQuery made of these
// (limit 1000, filter "primary", no search and offset 0 when absent), with how many people the
// filter and search keep, and the counts of everyone.
util::Result<util::OrderedJson> db_list_people(Connection& db, std::optional<int64_t> limit,
                                               const std::optional<std::string>& filter,
                                               const std::optional<std::string>& search,
                                               std::optional<int64_t> offset);
// The array of the person's handles.
util::Result<util::OrderedJson> db_get_person(Connection& db, std::string_view person_id);
// The person's thread (limit 12 when absent).
util::Result<util::OrderedJson> db_person_messages(Connection& db, std::string_view person_id,
                                                   std::optional<int64_t> limit);
// The person summary, or null.
util::Result<util::OrderedJson> db_person_for_conversation(Connection& db,
                                                           std::string_view platform,
                                                           std::string_view conversation_id);
// Null; an absent designation clears it.
util::Result<util::OrderedJson> set_person_designation(
    Connection& db, std::string_view person_id, const std::optional<std::string>& designation);

}  // namespace commands

}  // namespace local_state
