/*
 * Checks how people are told apart and named: handle ids made from a participant's JSON, person
 * ids hashed from handle ids, phone keys, and the test for names that say nothing about a person.
 * The two repairs build on that test. One clears such names from people, the other fills missing
 * names of handles and people from the sender names of messages. Both report how many changes they
 * made and find nothing to do on a second run.
 */
#include "store/identity.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace {

using testing_support::exec;
using testing_support::open_store;
using testing_support::scalar;
using testing_support::TempHome;
using util::Json;

TEST(HandleId, follows_id_then_username_then_email_key) {
  // An id counts only as a non-empty string, so 42 and null fall through to the next key, while an
  // empty username is still taken and gives "slack:". An id is kept with its blanks and case; an
  // email is trimmed and put in lower case, É included. No value means that no handle can be made.
  struct Case {
    const char* participant;
    std::optional<std::string> handle;
  } cases[] = {
      {R"({"id":"U1","username":"ada","email":"a@x.org"})", "slack:U1"},
      {R"({"id":"","username":"","email":"a@x.org"})", "slack:"},  // empty username still counts
      {R"({"id":"","username":"ada"})", "slack:ada"},
      {R"({"id":42,"email":"  Ada@Example.ORG\t"})", "slack:ada@example.org"},
      {R"({"id":null,"username":7,"email":"ÉVA@x.org"})", "slack:éva@x.org"},
      {R"({"id":" Mixed Case "})", "slack: Mixed Case "},
      {R"({"email":"   "})", std::nullopt},
      {R"({"name":"Ada"})", std::nullopt},
      {R"({"id":{"nested":"U1"}})", std::nullopt},
      {R"("U1")", std::nullopt},
      {R"(["U1"])", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(local_state::participant_handle_id("slack", Json::parse(c.participant)), c.handle)
        << c.participant;
}

TEST(PersonId, is_the_identity_hash_of_the_handle_id_and_0xff) {
  // The exact values are pinned because a changed hash would give a known handle another person id
  // than the one already stored.
  EXPECT_EQ(local_state::new_person_id("imessage:+4712345678"), "person:15a126b4659244b9");
  // The hash is printed without padding: 14 hex digits here against 16 above.
  EXPECT_EQ(local_state::new_person_id("slack:U0"), "person:59808949b2f00e");  // no leading zeros
  EXPECT_EQ(local_state::new_person_id("slack:U1"), local_state::new_person_id("slack:U1"));
  EXPECT_NE(local_state::new_person_id("slack:U1"), local_state::new_person_id("slack:u1"));
}

TEST(PhoneKey, keeps_a_first_plus_and_the_digits) {
  struct Case {
    const char* in;
    const char* key;
  } cases[] = {
      {"+47 123 45 678", "+4712345678"},
      {" +47 123", "47123"},  // a plus after a blank is dropped
      {"++47", "+47"},        // only the very first plus stays
      {"(555) 010-9999", "5550109999"},
      {"٣٤٥", ""},  // digits of other scripts are not ASCII digits
      {"+", ""},    // no digit: no phone key
      {"call me", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(local_state::normalize_phone(c.in), c.key) << c.in;
}

TEST(OpaqueName, is_blank_an_identifier_suffix_or_only_ascii_digits) {
  // Blanks at the ends are ignored, but a blank or a plus among the digits makes the name count as
  // readable. Not every suffix after an @ is an identifier: @g.us is not.
  struct Case {
    const char* name;
    bool opaque;
  } cases[] = {
      {"", true},
      {"   ", true},
      {" 4712345678 ", true},
      {"123456@lid", true},
      {"4712345678@s.whatsapp.net", true},
      {"+4712345678", false},
      {"47 12 34", false},
      {"Ada", false},
      {"٣٤٥", false},
      {"group@g.us", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(local_state::is_opaque_display_name(c.name), c.opaque) << '"' << c.name << '"';
}

TEST(OpaqueNameRepair, clears_opaque_names_of_people_without_a_contact_link) {
  TempHome home;
  auto db = open_store();
  // Only p1 and p4 qualify: p2 has the same name as p1 but is linked to a contact, p3 is readable,
  // and p5 has no name to clear and is not counted.
  exec(db,
       "INSERT INTO people (id, display_name, contact_record_id, updated_at) VALUES "
       "('p1', '4712345678', NULL, 'then'), ('p2', '4712345678', 12, 'then'),"
       "('p3', 'Ada', NULL, 'then'), ('p4', ' 99@lid', NULL, 'then'), ('p5', NULL, NULL, 'then')");
  auto cleared = local_state::repair_opaque_person_names(db);
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(*cleared, 2);
  // updated_at must stay "then" even on the cleared rows.
  EXPECT_EQ(scalar(db,
                   "SELECT group_concat(id || '=' || ifnull(display_name, 'NULL') || '@' || "
                   "updated_at) FROM (SELECT * FROM people ORDER BY id)"),
            "p1=NULL@then,p2=4712345678@then,p3=Ada@then,p4=NULL@then,p5=NULL@then");
  EXPECT_EQ(*local_state::repair_opaque_person_names(db), 0);
}

class SenderNameRepair : public testing::Test {
 protected:
  void SetUp() override {
    // pa lacks both names, pb has ids in place of names, pc is linked to a contact and pd is fully
    // named, so each handle meets the repair in another state.
    exec(db,
         "INSERT INTO people (id, display_name, contact_record_id) VALUES "
         "('pa', NULL, NULL), ('pb', 'S2', NULL), ('pc', NULL, 5), ('pd', 'Kept', NULL);"
         "INSERT INTO person_handles (id, person_id, platform, platform_user_id, display_name) "
         "VALUES "
         "('slack:S1', 'pa', 'slack', 'S1', NULL), ('slack:S2', 'pb', 'slack', 'uid2', 'uid2'),"
         "('slack:S3', 'pc', 'slack', NULL, ''), ('slack:S4', 'pd', 'slack', NULL, 'Handle');");
  }
  void message(const std::string& sender, const std::string& name) {
    // Static, so the number goes on across calls and gives each message an id of its own.
    static int n = 0;
    exec(db,
         "INSERT INTO messages (platform, conversation_id, message_id, sender_id, sender_name) "
         "VALUES ('slack', 'c', 'm" +
             std::to_string(++n) + "', '" + sender + "', '" + name + "')");
  }
  // Gives one "handle id=handle name/person name" entry for each handle, with NULL spelled out, so
  // that one string shows the whole state.
  std::string names() {
    return scalar(db,
                  "SELECT group_concat(h.id || '=' || ifnull(h.display_name, 'NULL') || '/' || "
                  "ifnull(p.display_name, 'NULL'), ',') FROM person_handles h "
                  "JOIN people p ON p.id = h.person_id ORDER BY h.id");
  }
  // home must be declared before db: members are built in this order, so the store opens inside
  // the temporary home, and they are destroyed in reverse, so it closes before the home goes.
  TempHome home;
  local_state::Connection db = open_store();
};

TEST_F(SenderNameRepair, names_handles_and_people_that_lack_a_name) {
  message("S1", "Ada");     // both unnamed
  message("S2", "Bo");      // handle named by its user id, person by its sender id
  message("S3", "Cy");      // empty handle name; person linked to a contact
  message("S4", "Di");      // both named already
  message("S1", "12345");   // digits only: never used
  message("S9", "Nobody");  // no such handle
  auto changed = local_state::repair_people_names_from_messages(db);
  ASSERT_TRUE(changed) << changed.error();
  // S1 and S2 each get a handle name and a person name, which is 4. S3 gets only the handle name,
  // because its person is linked to a contact, which makes 5.
  EXPECT_EQ(*changed, 5);
  EXPECT_EQ(names(), "slack:S1=Ada/Ada,slack:S2=Bo/Bo,slack:S3=Cy/NULL,slack:S4=Handle/Kept");
  EXPECT_EQ(*local_state::repair_people_names_from_messages(db), 0);
  // The repair must not leave a transaction open on the caller's connection.
  EXPECT_FALSE(db.in_transaction());
}

TEST_F(SenderNameRepair, a_sender_id_stored_as_a_blob_fails_with_the_row_text) {
  // SQLite stores a blob literal as a blob even in a text column, so reading the sender id as text
  // fails, and the repair must report that instead of passing over the row.
  exec(db,
       "INSERT INTO messages (platform, conversation_id, message_id, sender_id, sender_name) "
       "VALUES ('slack', 'c', 'm1', x'5331', 'Ada')");
  auto changed = local_state::repair_people_names_from_messages(db);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().starts_with("sender-name row: Invalid column type Blob"))
      << changed.error();
}

}  // namespace
