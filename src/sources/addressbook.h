// The address book's source databases and the person records in them. Every call reads the
// databases anew, read-only; nothing is cached.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace contacts {

struct SocialProfile {
  std::string service;
  std::string username;
  std::optional<std::string> url;  // never read from the address book, so absent when listed
};

// One person record of one source; (recordId, sourceIndex) identifies it.
struct Contact {
  std::int64_t recordId = 0;
  std::string firstName;  // empty when the record has none
  std::optional<std::string> lastName;
  std::optional<std::string> organization;
  std::vector<std::string> phones;  // as stored, not normalised
  std::vector<std::string> emails;  // as stored, case kept
  std::vector<SocialProfile> socialProfiles;
  std::uint64_t sourceIndex = 0;
};

// Sorted keys; absent optional values as null.
util::Json to_json(const SocialProfile& profile);
util::Json to_json(const Contact& contact);

// Where the source databases are looked for: "Library/Application Support/AddressBook/Sources/*/
// AddressBook-v22.abcddb" under the user's home folder, "*" standing for any folder.
std::filesystem::path addressbook_source_pattern();

// The source databases (those addressbook_source_pattern names) in path order, compared
// component by component. A source's index is its position here. Empty when the folder is missing
// or cannot be listed.
std::vector<std::filesystem::path> addressbook_sources();

// Every contact of every source, sources in index order (within one source the order is
// unspecified). Records without first name, last name and organisation are not listed.
// Errors: "No AddressBook databases found", "Failed to open {path}: {cause}", or the database's
// text when the record table cannot be read; unreadable rows and the other tables' failures are
// skipped.
util::Result<std::vector<Contact>> list_all_contacts();

// The first listed contact with both values; the listing's error unchanged.
util::Result<std::optional<Contact>> get_contact(std::int64_t record_id,
                                                 std::uint64_t source_index);

// "{first} {last}", the one of them that is not empty, else the organisation (even empty), else
// "Unknown".
std::string contact_display(const Contact& contact);

// Sorts by lower-cased display name as bytes, ascending, keeping the order of equal names.
void sort_in_display_order(std::vector<Contact>& contacts);

}  // namespace contacts
