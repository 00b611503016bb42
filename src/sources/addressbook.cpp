/*
 * Finds the address book databases under the user's home folder and turns their rows into
 * contacts, which can then be given as JSON, named for display and sorted. A listing sorts the
 * database paths and reads them in that order; a path's position becomes the sourceIndex of its
 * contacts, so adding or removing a source can shift the indexes after it. Within one source the
 * person records are read first, because the phone, e-mail and social rows are then attached to
 * them by owner id. A lookup of one contact goes through the same full listing.
 */
#include "sources/addressbook.h"

#include <algorithm>
#include <map>
#include <system_error>

#include "sources/addressbook_db.h"
#include "store/record_json.h"
#include "util/files.h"
#include "util/paths.h"
#include "util/text.h"

namespace contacts {

namespace fs = std::filesystem;
using util::fail;
using util::Json;
using util::Result;
using util::sqlite::Statement;

namespace {

// Shared by the pattern and the folder walk below, so that both name the same file.
constexpr const char* kDatabaseName = "AddressBook-v22.abcddb";

// Only NULL is tested, so a record whose single name field is empty text is still listed.
constexpr const char* kRecords =
    "SELECT Z_PK, ZFIRSTNAME, ZLASTNAME, ZORGANIZATION FROM ZABCDRECORD\n"
    "                 WHERE ZFIRSTNAME IS NOT NULL OR ZLASTNAME IS NOT NULL OR ZORGANIZATION IS "
    "NOT "
    "NULL";
constexpr const char* kPhones =
    "SELECT ZOWNER, ZFULLNUMBER FROM ZABCDPHONENUMBER WHERE ZFULLNUMBER IS NOT NULL";
// An empty address is the address book's empty field, not an address.
constexpr const char* kEmails =
    "SELECT ZOWNER, ZADDRESS FROM ZABCDEMAILADDRESS WHERE ZADDRESS IS NOT NULL AND TRIM(ZADDRESS) "
    "!= ''";
// Only the empty string is left out here, so unlike an address a user name made of spaces passes.
constexpr const char* kSocials =
    "SELECT ZOWNER, ZSERVICENAME, ZUSERNAME FROM ZABCDSOCIALPROFILE WHERE ZUSERNAME IS NOT NULL "
    "AND ZUSERNAME != ''";

// One source's contacts, keyed by record id.
Result<std::map<std::int64_t, Contact>> read_source(const fs::path& path, std::uint64_t index) {
  auto database = db::open_source(path, SQLITE_OPEN_READONLY);
  if (!database) return fail(database.error());

  // Must be full before the identifier queries run, since owner_of looks records up in it and
  // hands out pointers to its entries.
  std::map<std::int64_t, Contact> contacts;
  auto records = db::for_each_row(*database, kRecords, [&](const Statement& row) {
    auto id = db::integer_cell(row, 0);
    auto first = db::optional_text_cell(row, 1);
    auto last = db::optional_text_cell(row, 2);
    auto organization = db::optional_text_cell(row, 3);
    // The outer optional is empty when a cell is neither NULL nor text, and that drops the row;
    // the inner one is empty for NULL. A NULL last name therefore keeps the record, while a blob
    // there skips it.
    if (!id || !first || !last || !organization) return;
    Contact contact;
    contact.recordId = *id;
    // A NULL first name becomes empty text, whereas the last name and organisation keep absent and
    // empty apart.
    contact.firstName = first->value_or("");
    contact.lastName = std::move(*last);
    contact.organization = std::move(*organization);
    contact.sourceIndex = index;
    contacts.insert_or_assign(*id, std::move(contact));
  });
  if (!records) return fail(records.error());

  // The identifier tables never fail the listing: a table that cannot be read leaves that kind
  // of identifier out for this source.
  auto owner_of = [&](const Statement& row) -> Contact* {
    auto owner = db::integer_cell(row, 0);
    if (!owner) return nullptr;
    // An identifier whose record was filtered out or skipped above has no entry here and is
    // dropped.
    auto found = contacts.find(*owner);
    return found == contacts.end() ? nullptr : &found->second;
  };
  // Each query is paired with the Contact list it fills; both give the owner in column 0 and the
  // text in column 1, so one loop body serves them.
  for (const auto& table :
       {std::pair{kPhones, &Contact::phones}, std::pair{kEmails, &Contact::emails}}) {
    const auto list = table.second;
    (void)db::for_each_row(*database, table.first, [&](const Statement& row) {
      auto value = db::text_cell(row, 1);
      Contact* owner = owner_of(row);
      if (value && owner) (owner->*list).push_back(std::move(*value));
    });
  }
  (void)db::for_each_row(*database, kSocials, [&](const Statement& row) {
    auto service = db::text_cell(row, 1);
    auto username = db::text_cell(row, 2);
    Contact* owner = owner_of(row);
    // The query does not filter the service name, so a row with a NULL service is dropped here.
    if (service && username && owner)
      owner->socialProfiles.push_back({std::move(*service), std::move(*username), std::nullopt});
  });
  return contacts;
}

}  // namespace

Json to_json(const SocialProfile& profile) {
  return Json{{"service", profile.service},
              {"username", profile.username},
              {"url", local_state::nullable(profile.url)}};
}

Json to_json(const Contact& contact) {
  // Starting from an array gives a contact without profiles an empty list rather than null.
  Json profiles = Json::array();
  for (const SocialProfile& profile : contact.socialProfiles) profiles.push_back(to_json(profile));
  return Json{{"recordId", contact.recordId},
              {"firstName", contact.firstName},
              {"lastName", local_state::nullable(contact.lastName)},
              {"organization", local_state::nullable(contact.organization)},
              {"phones", contact.phones},
              {"emails", contact.emails},
              {"socialProfiles", std::move(profiles)},
              {"sourceIndex", contact.sourceIndex}};
}

namespace {
fs::path sources_folder() {
  return paths::user_home() / "Library" / "Application Support" / "AddressBook" / "Sources";
}
}  // namespace

// The listing does not expand this pattern but walks the folder itself, so a change of layout has
// to be made in addressbook_sources too.
fs::path addressbook_source_pattern() {
  return sources_folder() / "*" / kDatabaseName;
}

std::vector<fs::path> addressbook_sources() {
  std::vector<fs::path> sources;
  for (const fs::path& entry : util::files::folder_entries(sources_folder())) {
    fs::path database = entry / kDatabaseName;
    // With an error code the check does not throw; an entry that cannot be examined counts as
    // having no database.
    std::error_code missing;
    if (fs::exists(database, missing)) sources.push_back(std::move(database));
  }
  // path's ordering compares component by component, so "A" sorts before "A-x".
  std::sort(sources.begin(), sources.end());
  return sources;
}

// One source that fails ends the whole listing, and the contacts already gathered are discarded.
Result<std::vector<Contact>> list_all_contacts() {
  std::vector<fs::path> sources = addressbook_sources();
  if (sources.empty()) return fail("No AddressBook databases found");
  std::vector<Contact> all;
  for (std::uint64_t index = 0; index < sources.size(); ++index) {
    auto contacts = read_source(sources[index], index);
    if (!contacts) return fail(contacts.error());
    for (auto& [id, contact] : *contacts) all.push_back(std::move(contact));
  }
  return all;
}

Result<std::optional<Contact>> get_contact(std::int64_t record_id, std::uint64_t source_index) {
  auto contacts = list_all_contacts();
  if (!contacts) return fail(contacts.error());
  for (Contact& contact : *contacts)
    if (contact.recordId == record_id && contact.sourceIndex == source_index)
      return std::optional<Contact>(std::move(contact));
  // No match is a success holding no contact, which callers must tell apart from a failed listing.
  return std::optional<Contact>();
}

std::string contact_display(const Contact& contact) {
  const std::string last = contact.lastName.value_or("");
  // An empty last name is treated like an absent one, so "Ada" with either gives "Ada" without a
  // trailing space.
  if (!contact.firstName.empty())
    return last.empty() ? contact.firstName : contact.firstName + " " + last;
  if (!last.empty()) return last;
  return contact.organization.value_or("Unknown");
}

void sort_in_display_order(std::vector<Contact>& contacts) {
  std::vector<std::pair<std::string, Contact>> keyed;
  keyed.reserve(contacts.size());
  // The key is complete before the contact is moved: std::move is only a cast, and the pair is
  // built after both arguments are evaluated.
  for (Contact& contact : contacts)
    keyed.emplace_back(util::text::to_lower(contact_display(contact)), std::move(contact));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // What is left here has been moved from, so it is cleared before the sorted contacts come back.
  contacts.clear();
  for (auto& [key, contact] : keyed) contacts.push_back(std::move(contact));
}

}  // namespace contacts
