// The address-book commands through the dispatcher, over fixture address books in the test's
// home folder.
#include <gtest/gtest.h>

#include "fixtures/address_book.h"
#include "fixtures/store_openings.h"
#include "support/app_fixture.h"
#include "support/test_shell_process.h"

namespace {

using testing_support::scalar;

// The address books lie under the "user" folder of the test's home. Commands go through the
// inherited value() and error(), while store_scalar() looks at the resulting rows directly.
class ContactsCommands : public testing_support::AppFixture {
 protected:
  fixtures::AddressBookSource source(const std::string& name) {
    return {home.path() / "user", name};
  }
  // The parameter hides the inherited value(), hence this->.
  void set_setting(const std::string& value) {
    this->value("set_setting", {{"key", "contacts_enabled"}, {"value", value}});
  }
  // Opens the store for itself, so a test sees what a command really saved and not just what it
  // answered.
  std::string store_scalar(const std::string& sql) {
    auto db = local_state::init(fixtures::process_openings());
    EXPECT_TRUE(db);
    return scalar(*db, sql);
  }
};

TEST_F(ContactsCommands, status_reports_the_setting_and_whether_contacts_can_be_read) {
  // Enabling is independent of reading: with no address book at all the setting turns true while
  // available stays false.
  EXPECT_EQ(value("contacts_status"),
            (util::Json{{"available", false}, {"contactsLoaded", 0}, {"enabled", false}}));
  EXPECT_EQ(value("enable_contacts"),
            (util::Json{{"available", false}, {"contactsLoaded", 0}, {"enabled", true}}));

  // Databases that hold only records with a last name give no lookup contacts.
  auto a = source("A");
  a.record(1, std::nullopt, "Smith");
  EXPECT_EQ(value("contacts_status")["available"], false);
  // Ann and Acme both count although record 3 has no personal name. Record 1 still does not, so
  // three records load as 2.
  a.record(2, "Ann").record(3, std::nullopt, std::nullopt, "Acme");
  EXPECT_EQ(value("contacts_status"),
            (util::Json{{"available", true}, {"contactsLoaded", 2}, {"enabled", true}}));

  // The setting was true before the loop, so "TRUE" and "1" must each turn it off: neither
  // spelling counts as enabled.
  for (const char* value : {"TRUE", "1", "false"}) {
    set_setting(value);
    EXPECT_EQ(this->value("contacts_status")["enabled"], false) << value;
  }
  EXPECT_TRUE(value("disable_contacts").is_null());
  EXPECT_EQ(store_scalar("SELECT value FROM settings WHERE key = 'contacts_enabled'"), "false");
}

TEST_F(ContactsCommands, search_answers_contact_objects_up_to_the_limit) {
  // With no database the search fails. It does not answer an empty list, which would look like a
  // search without hits.
  EXPECT_EQ(error("search_contacts", {{"query", "ann"}}), "No AddressBook databases found");
  source("A").in_transaction([](fixtures::AddressBookSource& s) {
    for (int i = 0; i < 25; ++i) s.record(i + 1, "Ann " + std::to_string(i));
  });
  // All 25 records match, so the 20 is the limit used when none is given.
  EXPECT_EQ(value("search_contacts", {{"query", "ann"}}).size(), 20u);
  EXPECT_EQ(value("search_contacts", {{"query", ""}, {"limit", 3}}).size(), 3u);
  // A limit of 0 is taken literally and gives an empty array; it does not fall back to 20.
  EXPECT_EQ(value("search_contacts", {{"query", "ann"}, {"limit", 0}}), util::Json::array());
  // Of Ann 0 to Ann 24 just one contains "ann 7" (Ann 17 does not), so the result does not hang on
  // the sort order.
  EXPECT_EQ(value("search_contacts", {{"query", "ann 7"}, {"limit", 1}})[0]["firstName"], "Ann 7");
}

TEST_F(ContactsCommands, source_index_kinds_differ_between_link_and_write_back) {
  source("A").record(1, "Ann");
  // Here the index is unsigned, up to 2^64 - 1, so -1 is refused while the arguments are read,
  // before any contact is looked up.
  EXPECT_EQ(
      error("add_social_profile",
            {{"recordId", 1}, {"sourceIndex", -1}, {"service", "x"}, {"username", "a"}}),
      "Invalid arguments for command add_social_profile: key sourceIndex must be a whole number "
      "from 0 to 18446744073709551615, not -1");
  // link_contact takes -1 as a number, and the call fails later, when no contact has that source.
  EXPECT_EQ(
      error("link_contact",
            {{"platform", "x"}, {"participantId", "a"}, {"recordId", 1}, {"sourceIndex", -1}}),
      "Contact not found");
}

TEST_F(ContactsCommands, link_contact_names_the_link_and_writes_back_when_asked) {
  auto a = source("A");
  a.record(5, "Ann", "Smith").email(5, "Ann@Example.com");
  const util::Json args{{"platform", "instagram"},
                        {"participantId", "17841"},
                        {"participantName", "ann.s"},
                        {"participantUsername", ""},
                        {"recordId", 5},
                        {"sourceIndex", 0}};

  // The answer uses participantName, and without writeBack the address book must stay as it was:
  // no profile row.
  EXPECT_EQ(value("link_contact", args), "Linked ann.s → Ann Smith");
  EXPECT_EQ(a.rows("SELECT COUNT(*) FROM ZABCDSOCIALPROFILE")[0][0], "0");

  util::Json with_write_back = args;
  with_write_back["writeBack"] = true;
  // With the name null the answer shows the participant id, 17841, in its place.
  with_write_back["participantName"] = nullptr;
  EXPECT_EQ(value("link_contact", with_write_back),
            "Linked 17841 → Ann Smith · added handle to Contacts");
  // An empty user name falls back to the participant id.
  EXPECT_EQ(a.rows("SELECT ZSERVICENAME, ZUSERNAME, ZOWNER FROM ZABCDSOCIALPROFILE"),
            (std::vector<std::vector<std::string>>{{"instagram", "17841", "5"}}));

  // A handle's id is the platform and the participant id joined by a colon. The person found
  // through it must carry the contact's name and record number.
  std::string person =
      store_scalar("SELECT person_id FROM person_handles WHERE id = 'instagram:17841'");
  EXPECT_EQ(
      store_scalar("SELECT display_name || '|' || contact_record_id FROM people WHERE id = '" +
                   person + "'"),
      "Ann Smith|5");
  EXPECT_EQ(
      store_scalar("SELECT person_id FROM person_identifiers WHERE value = 'ann@example.com'"),
      person);

  // A failing write-back is reported after the link, which stands.
  a.exec("DROP TABLE ZABCDSOCIALPROFILE");
  // A new participant id, so the one row counted below can come from this call alone and proves
  // that the link was kept.
  with_write_back["participantId"] = "other";
  EXPECT_EQ(value("link_contact", with_write_back),
            "Linked other → Ann Smith · write-back skipped: no such table: ZABCDSOCIALPROFILE");
  EXPECT_EQ(store_scalar("SELECT COUNT(*) FROM person_handles WHERE id = 'instagram:other'"), "1");

  // No record 6 exists. That fails the whole command, unlike a failed write-back, which is just
  // noted in the answer.
  with_write_back["recordId"] = 6;
  EXPECT_EQ(error("link_contact", with_write_back), "Contact not found");
}

TEST_F(ContactsCommands, seeding_and_its_preview_match_stored_handles) {
  auto a = source("A");
  a.record(7, "Ann", "Smith").email(7, "ann@example.com").phone(7, "+1 555 010 0200");
  {
    auto db = local_state::init(fixtures::process_openings());
    ASSERT_TRUE(db);
    // P1 should match by e-mail in another letter case, and P2 by phone once the blanks in +1 555
    // 010 0200 are gone. P3 has nothing to match by.
    testing_support::exec(*db,
                          "INSERT INTO people (id) VALUES ('P1'), ('P2'), ('P3');"
                          "INSERT INTO person_handles (id, person_id, platform, platform_user_id, "
                          "email, phone) VALUES "
                          "('email:ann', 'P1', 'email', 'ANN@example.com', NULL, NULL),"
                          "('whatsapp:1', 'P2', 'whatsapp', NULL, NULL, '+15550100200'),"
                          "('slack:U3', 'P3', 'slack', 'U3', NULL, NULL)");
  }
  // Three handles, two of which match and still wait to be named. Both belong to record 7, so they
  // make one distinct person.
  util::Json preview = value("preview_contact_seed");
  EXPECT_EQ(preview["totalHandles"], 3);
  EXPECT_EQ(preview["matchedHandles"], 2);
  EXPECT_EQ(preview["pendingHandles"], 2);
  EXPECT_EQ(preview["distinctPeople"], 1);
  EXPECT_EQ(preview["contactsLoaded"], 1);
  // The preview writes nothing: the three people inserted above are still there.
  EXPECT_EQ(store_scalar("SELECT COUNT(*) FROM people"), "3");

  // Both matched handles move to one person for the contact, which leaves P1 and P2 without
  // handles, and they are removed. That person and P3 remain, so peopleNow is 2.
  EXPECT_EQ(value("apply_contact_seed"),
            (util::Json{{"applied", 2}, {"orphansRemoved", 2}, {"peopleNow", 2}}));
  // The person's id is built from the source index 0 and the record number 7, so both handles meet
  // in the same person.
  EXPECT_EQ(
      store_scalar("SELECT group_concat(person_id) FROM person_handles WHERE platform != 'slack'"),
      "contact:0:7,contact:0:7");
  // Named now: the matches still count, none is left for a run to name.
  util::Json after = value("preview_contact_seed");
  EXPECT_EQ(after["matchedHandles"], 2);
  EXPECT_EQ(after["pendingHandles"], 0);

  util::Json report = value("resolve_contacts");
  EXPECT_EQ(report["totalContacts"], 1);
  EXPECT_EQ(report["phoneEntries"], 1);
  EXPECT_EQ(report["byEmail"]["ann@example.com"],
            (util::Json{{"name", "Ann Smith"}, {"recordId", 7}, {"sourceIndex", 0}}));
  EXPECT_EQ(report["bySocial"], util::Json::object());

  // The same commands worked a moment ago, so the errors show that they read the folder afresh and
  // do not answer from contacts loaded earlier.
  std::filesystem::remove_all(fixtures::address_book_folder(home.path() / "user"));
  EXPECT_EQ(error("apply_contact_seed"), "No AddressBook databases found");
  EXPECT_EQ(error("preview_contact_seed"), "No AddressBook databases found");
  EXPECT_EQ(error("resolve_contacts"), "No AddressBook databases found");
}

// The real test shell reads the address book under the HOME it was given.
TEST(ContactsThroughTestShell, the_shell_process_links_a_participant_from_a_fixture_address_book) {
  testing_support::TempHome home;
  const auto user = home.path() / "user";
  fixtures::AddressBookSource(user, "A").record(3, "Ann", "Smith").email(3, "ann@example.com");
  auto shell = testing_support::TestShellProcess::start(home.path().string(), user.string());
  ASSERT_TRUE(shell);
  // The contact is loaded although the setting is off, and the link below works in that state too.
  EXPECT_EQ(shell->invoke("contacts_status")["value"],
            (util::Json{{"available", true}, {"contactsLoaded", 1}, {"enabled", false}}));
  // Neither a name nor a user name is passed, so the answer shows the participant id.
  EXPECT_EQ(shell->invoke("link_contact", {{"platform", "email"},
                                           {"participantId", "ann@example.com"},
                                           {"recordId", 3},
                                           {"sourceIndex", 0}}),
            (util::Json{{"ok", true}, {"value", "Linked ann@example.com → Ann Smith"}}));
  EXPECT_EQ(shell->stop(), 0);
}

}  // namespace
