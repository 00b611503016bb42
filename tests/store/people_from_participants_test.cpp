/*
 * Feeds small platform documents to the people ingest on a store in a temporary home, then reads
 * the tables back with plain SQL. Handles are stored as platform, colon, participant id, while
 * emails and phones are further keys that can lead several handles to one person. Some tests plant
 * or delete rows first to check which existing link wins; the last runs the full ingest and makes
 * it fail.
 */
#include "store/people_from_participants.h"

#include <gtest/gtest.h>

#include "store/identity.h"
#include "store/ingest.h"
#include "store/statuses.h"
#include "support/temp_home.h"

namespace {

using local_state::Connection;
using testing_support::exec;
using testing_support::open_store;
using testing_support::scalar;
using testing_support::TempHome;

// A parse or ingest failure is recorded and then replaced by a null document or default counts, so
// the calling test runs on and its own expectations still report.
local_state::PeopleCounts people(Connection& db, const std::string& platforms) {
  auto document = util::parse_json(R"({"platforms":)" + platforms + "}");
  EXPECT_TRUE(document) << platforms;
  auto counts = local_state::ingest_people_from_conversations(db, document.value_or(util::Json()));
  EXPECT_TRUE(counts) << counts.error();
  return counts.value_or(local_state::PeopleCounts{});
}

std::string person_of(Connection& db, const std::string& handle) {
  return scalar(db, "SELECT person_id FROM person_handles WHERE id = '" + handle + "'");
}

TEST(PeopleFromParticipants, email_and_phone_keys_join_participants_to_one_person) {
  TempHome home;
  auto db = open_store();
  auto counts = people(db, R"({"email":{"conversations":[{"conversationId":"t","participants":[
      {"id":"a","email":" Ann@X.com"},{"id":"b","email":"ann@x.COM"}]}]},
    "whatsapp":{"conversations":[{"conversationId":"1","participants":[{"id":"w1","phone":"+1 555 0100"}]},
                                 {"conversationId":"2","participants":[{"id":"w2","phone":"+15550100"}]}]}})");
  EXPECT_EQ(counts.handles, 4u);
  EXPECT_EQ(counts.people, 2u);
  EXPECT_EQ(person_of(db, "email:a"), person_of(db, "email:b"));
  EXPECT_EQ(person_of(db, "whatsapp:w1"), person_of(db, "whatsapp:w2"));
  EXPECT_EQ(scalar(db, "SELECT group_concat(kind || '=' || value) FROM person_identifiers"),
            "email=ann@x.com,phone=+15550100");
}

TEST(PeopleFromParticipants, existing_handle_keeps_its_person_and_identifiers_keep_theirs) {
  TempHome home;
  auto db = open_store();
  exec(db,
       "INSERT INTO people (id) VALUES ('P'), ('Q');"
       "INSERT INTO person_handles (id, person_id, platform, display_name) VALUES ('x:h', 'P', "
       "'x', 'Old');"
       "INSERT INTO person_identifiers (kind, value, person_id) VALUES ('email', 'h@x', 'Q');"
       "INSERT INTO connections (id, platform) VALUES ('conn', 'x');"
       "INSERT INTO connection_sources (connection_id, chrome_profile_id, account_id) "
       "VALUES ('conn', 'local', 'acc')");
  // Two stored links disagree here: x:h belongs to P, but its email h@x belongs to Q. Neither may
  // move, and no person is created.
  auto counts = people(db, R"({"x":{"conversations":[{"accountId":"acc","participants":[
      {"id":"h","email":"h@x","avatarUrl":"pic"}]}]}})");
  EXPECT_EQ(counts.handles, 1u);
  EXPECT_EQ(counts.people, 0u);
  // The participant brings no name, so Old stays while the other fields are filled in. A NULL in
  // any of these columns would turn the whole joined text into NULL.
  EXPECT_EQ(scalar(db,
                   "SELECT person_id || display_name || avatar_url || account_id || email "
                   "FROM person_handles"),
            "POldpicacch@x");
  EXPECT_EQ(scalar(db, "SELECT person_id FROM person_identifiers"), "Q");
}

TEST(PeopleFromParticipants, opaque_names_make_nameless_people_but_stay_on_the_handle) {
  TempHome home;
  auto db = open_store();
  people(db, R"({"x":{"conversations":[{"participants":[{"id":"n","name":"15550100"}]}]}})");
  // The digits-only name is not given to the person; scalar shows SQL NULL as the text NULL.
  EXPECT_EQ(scalar(db, "SELECT display_name FROM people"), "NULL");
  EXPECT_EQ(scalar(db, "SELECT display_name FROM person_handles"), "15550100");
}

TEST(PeopleFromParticipants, deleted_handle_returns_to_its_surviving_person) {
  TempHome home;
  auto db = open_store();
  people(db, R"({"x":{"conversations":[{"participants":[{"id":"h","name":"Ann"}]}]}})");
  // The person row stays. The second document has no name, email or phone, so the id derived from
  // x:h is what leads back to it.
  exec(db, "DELETE FROM person_handles");
  auto counts = people(db, R"({"x":{"conversations":[{"participants":[{"id":"h"}]}]}})");
  EXPECT_EQ(counts.people, 0u);
  EXPECT_EQ(person_of(db, "x:h"), local_state::new_person_id("x:h"));
}

TEST(PeopleFromParticipants, dangling_identifier_is_repointed_at_a_new_person) {
  TempHome home;
  auto db = open_store();
  // Orphan removal deleted the person but kept the identifiers naming it.
  exec(db,
       "INSERT INTO person_identifiers (kind, value, person_id) VALUES "
       "('email', 'back@x', 'person:gone'), ('phone', '+1999', 'person:gone')");
  auto counts = people(db, R"({"email":{"conversations":[{"participants":[
      {"id":"back@x","email":"back@x","phone":"+1 999","name":"Back"}]}]}})");
  EXPECT_EQ(counts.people, 1u);
  std::string person = local_state::new_person_id("email:back@x");
  EXPECT_EQ(person_of(db, "email:back@x"), person);
  EXPECT_EQ(scalar(db, "SELECT display_name FROM people WHERE id = '" + person + "'"), "Back");
  // DISTINCT leaves a single id only when the email row and the phone row both point at the new
  // person.
  EXPECT_EQ(scalar(db, "SELECT group_concat(DISTINCT person_id) FROM person_identifiers"), person);
}

TEST(PeopleFromParticipants, skips_excluded_unbound_and_keyless_participants_and_counts_repeats) {
  TempHome home;
  auto db = open_store();
  ASSERT_TRUE(local_state::set_conversation_status(db, "x", "ex", "excluded", std::nullopt));
  auto counts = people(db, R"({"x":{"conversations":[
      {"conversationId":"ex","participants":[{"id":"hidden"}]},
      {"conversationId":"a","participants":[{"id":"r"},{"name":"no key"},{"email":"  "},{"id":5}]},
      {"conversationId":"b","accountId":"unbound","participants":[{"id":"r"},{"id":"u"}]},
      {"participants":[{"id":"r"}]}]}})");
  // Participations are counted, not rows: r counts once in conversation a and once in the
  // conversation without an id. A number as id, a blank email or a bare name gives no key.
  EXPECT_EQ(counts.handles, 2u);
  EXPECT_EQ(counts.people, 1u);
  EXPECT_EQ(scalar(db, "SELECT group_concat(id) FROM person_handles"), "x:r");
}

TEST(PeopleFromParticipants, failure_ends_the_ingest_with_its_label) {
  TempHome home;
  auto db = open_store();
  exec(
      db,
      "CREATE TRIGGER refuse BEFORE INSERT ON person_handles BEGIN SELECT RAISE(ABORT, 'no'); END");
  auto result = local_state::ingest_zomet_json(
      db,
      *util::parse_json(
          R"({"platforms":{"x":{"conversations":[{"conversationId":"c","participants":[{"id":"a"}]}]}}})"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "upsert handle: no");
  // The failed handle insert must leave neither its person nor its conversation behind.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM people"), "0");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM conversations"), "0");
}

}  // namespace
