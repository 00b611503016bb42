/*
 * Builds address books in a home folder of its own, one SQLite database per source folder, and
 * checks how they are found, listed, fetched by key and put in order. A contact is known by two
 * numbers together: its record id and the index of its source in the sorted list that
 * addressbook_sources() gives. The listing goes through the sources in that order, so the folder
 * names chosen here decide the indexes expected later. The home object has to be made before the
 * functions under test are called, since they take no path and look for the databases themselves.
 */
#include "sources/addressbook.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "sources/address_book_home.h"
#include "util/files.h"

namespace contacts {
namespace {

using testing_support::AddressBookHome;

std::vector<std::string> source_folder_names() {
  std::vector<std::string> names;
  for (const auto& path : addressbook_sources())
    names.push_back(path.parent_path().filename().string());
  return names;
}

// Both numbers are needed, as record ids repeat from source to source. The pointer leads into the
// given vector, so it holds as long as that vector lives and is not changed; it is null when
// nothing matches.
const Contact* find(const std::vector<Contact>& contacts, std::int64_t id, std::uint64_t source) {
  auto it = std::find_if(contacts.begin(), contacts.end(), [&](const Contact& c) {
    return c.recordId == id && c.sourceIndex == source;
  });
  return it == contacts.end() ? nullptr : &*it;
}

TEST(AddressBookSources, are_sorted_component_by_component_and_need_their_database) {
  AddressBookHome home;
  EXPECT_TRUE(addressbook_sources().empty());
  for (const char* name : {"B", "A-x", "A", "C"}) home.source(name);
  // A folder without a database and a plain file, both named to sort before "A": if either were
  // taken for a source, it would stand first in the list. The top-level database holds a record
  // too, yet is not expected beside the sources.
  std::filesystem::create_directories(home.sources_folder() / "0-empty");
  ASSERT_TRUE(util::files::write_atomic(home.sources_folder() / "0-file", "not a folder"));
  auto top = fixtures::AddressBookSource::top_level(home.path());
  top.record(1, "Top");

  // Byte order of whole paths would put "A-x/…" before "A/…" ('-' < '/').
  EXPECT_EQ(source_folder_names(), (std::vector<std::string>{"A", "A-x", "B", "C"}));
  for (const auto& path : addressbook_sources()) EXPECT_TRUE(path.is_absolute()) << path;

  // A source whose name sorts first shifts every later index.
  home.source("0-first");
  EXPECT_EQ(source_folder_names(), (std::vector<std::string>{"0-first", "A", "A-x", "B", "C"}));
}

TEST(AddressBookListing, fails_without_sources_and_on_one_unopenable_source) {
  AddressBookHome home;
  EXPECT_EQ(list_all_contacts().error(), "No AddressBook databases found");

  home.source("A").record(1, "Ann");
  auto broken = home.sources_folder() / "B" / "AddressBook-v22.abcddb";
  std::filesystem::create_directories(broken);  // a folder where the database should be
  auto listed = list_all_contacts();
  ASSERT_FALSE(listed);
  // rfind with position 0 is a test for the beginning of the text; what follows the path is left
  // open.
  EXPECT_EQ(listed.error().rfind("Failed to open " + broken.string() + ": ", 0), 0u)
      << listed.error();
  // Record 1 is in source 0, which opens well, but one broken source fails the single fetch just
  // as it fails the listing.
  EXPECT_EQ(get_contact(1, 0).error(), listed.error());
}

TEST(AddressBookListing, a_source_without_the_record_table_fails_with_the_database_text) {
  AddressBookHome home;
  home.source("A").exec("DROP TABLE ZABCDRECORD");
  EXPECT_EQ(list_all_contacts().error(), "no such table: ZABCDRECORD");
}

TEST(AddressBookListing, reads_records_with_their_identifiers_per_source) {
  AddressBookHome home;
  home.source("A")
      .record(1, "Ann", "Smith", "Acme")
      .record(2, std::nullopt, "Only-Last")
      .record(3, std::nullopt, std::nullopt, "Only Org")
      .record(4, std::nullopt, std::nullopt, std::nullopt)  // no names: not listed
      .record(5, "Bo", "")
      .record(6, std::nullopt, std::nullopt, "")
      .phone(1, "+47 (23) 45-67 89")
      .phone(1, std::nullopt)
      .phone(99, "+1 555")  // an orphan row
      .email(1, "Ann.Smith@Example.COM")
      .email(1, "")  // the address book's empty field: no address
      .email(5, " ")
      .social(1, "Twitter", "ann")
      .social(1, std::nullopt, "nobody")  // a NULL service is skipped
      .social(1, "x", "")                 // excluded by the statement
      .exec("INSERT INTO ZABCDRECORD (Z_PK, ZFIRSTNAME) VALUES (7, X'41')")  // a blob: skipped
      // Text that is not UTF-8: kept, the bad byte replaced.
      .exec("INSERT INTO ZABCDRECORD (Z_PK, ZFIRSTNAME) VALUES (8, CAST(X'C328' AS TEXT))");
  home.source("B").record(1, "Ann", "Other").exec("DROP TABLE ZABCDPHONENUMBER");

  auto contacts = list_all_contacts();
  ASSERT_TRUE(contacts) << contacts.error();
  // Source A gives six (1, 2, 3, 5, 6 and 8) and source B one; record 4 has no names and record 7
  // holds a blob.
  ASSERT_EQ(contacts->size(), 7u);

  const Contact* ann = find(*contacts, 1, 0);
  ASSERT_TRUE(ann);
  // Comparing whole vectors also shows that the NULL number and the orphan row are gone, and that
  // spacing and letter case stay as stored.
  EXPECT_EQ(ann->phones, std::vector<std::string>{"+47 (23) 45-67 89"});
  EXPECT_EQ(ann->emails, std::vector<std::string>{"Ann.Smith@Example.COM"});
  ASSERT_EQ(ann->socialProfiles.size(), 1u);
  EXPECT_EQ(ann->socialProfiles[0].service, "Twitter");
  EXPECT_EQ(contact_display(*ann), "Ann Smith");

  // The same Z_PK in another source is another contact; its missing phone table is skipped.
  const Contact* other = find(*contacts, 1, 1);
  ASSERT_TRUE(other);
  EXPECT_EQ(contact_display(*other), "Ann Other");
  EXPECT_TRUE(other->phones.empty());
  // Sources follow one another in index order.
  EXPECT_EQ(contacts->back().sourceIndex, 1u);

  struct Display {
    std::int64_t id;
    std::string name;
  };
  // Record 6 has an empty organization, which is still a value, so it shows as "" and not as
  // "Unknown". In record 8 the byte C3 opens a two-byte character that 28 cannot finish, so C3 is
  // replaced and 28 stays as "(".
  for (const Display& row : {Display{2, "Only-Last"}, Display{3, "Only Org"}, Display{5, "Bo"},
                             Display{6, ""}, Display{8, "\xEF\xBF\xBD("}}) {
    const Contact* contact = find(*contacts, row.id, 0);
    ASSERT_TRUE(contact) << row.id;
    EXPECT_EQ(contact_display(*contact), row.name) << row.id;
  }
  // Record 2 was written without a first name and comes back with an empty string, which is not
  // the same as an empty optional.
  EXPECT_EQ(find(*contacts, 2, 0)->firstName, "");
  EXPECT_TRUE(find(*contacts, 5, 0)->emails.empty());

  // The outer result tells whether the databases could be read, the inner one whether the record
  // was found. Record 4 is in the table but has no names, so a fetch leaves it out as the listing
  // does.
  auto fetched = get_contact(3, 0);
  ASSERT_TRUE(fetched && *fetched);
  EXPECT_EQ((*fetched)->organization, "Only Org");
  EXPECT_FALSE(*get_contact(3, 1));
  EXPECT_FALSE(*get_contact(4, 0));
}

TEST(AddressBookContact, display_name_and_json_form) {
  Contact contact;
  // The fields are filled one at a time from the weakest up: nothing gives "Unknown", an
  // organization counts even when empty, and a last name then takes its place.
  EXPECT_EQ(contact_display(contact), "Unknown");
  contact.organization = "";
  EXPECT_EQ(contact_display(contact), "");
  contact.lastName = "Smith";
  EXPECT_EQ(contact_display(contact), "Smith");
  contact.firstName = "Ann";
  EXPECT_EQ(contact_display(contact), "Ann Smith");

  Contact listed;
  listed.recordId = 7;
  listed.firstName = "Ann";
  listed.phones = {"1"};
  listed.socialProfiles = {{"twitter", "ann", std::nullopt}};
  listed.sourceIndex = 2;
  EXPECT_EQ(util::dump_compact(to_json(listed)),
            R"({"emails":[],"firstName":"Ann","lastName":null,"organization":null,"phones":["1"],)"
            R"("recordId":7,"socialProfiles":[{"service":"twitter","url":null,"username":"ann"}],)"
            R"("sourceIndex":2})");
}

TEST(AddressBookContact, display_order_is_lower_cased_bytes_and_stable) {
  auto named = [](std::int64_t id, std::string first) {
    Contact c;
    c.recordId = id;
    c.firstName = std::move(first);
    return c;
  };
  // Lower-cased, "ann-x" comes before "anna" because '-' (0x2D) is below 'a' (0x61), and "Émile"
  // comes last because its first byte is 0xC3. Records 2 and 3 become equal and keep the order
  // they were given in.
  std::vector<Contact> contacts{named(1, "bob"),   named(2, "Ann"),   named(3, "ann"),
                                named(4, "Ann-x"), named(5, "Émile"), named(6, "Anna")};
  sort_in_display_order(contacts);
  std::vector<std::int64_t> ids;
  for (const Contact& c : contacts) ids.push_back(c.recordId);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{2, 3, 4, 6, 1, 5}));
}

}  // namespace
}  // namespace contacts
