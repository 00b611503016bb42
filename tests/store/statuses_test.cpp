/*
 * Checks the status kept for a conversation and the purge that an excluded conversation allows.
 * The purge tests fill an opened store through purge_fixture and then set a status, because the
 * purge looks at the stored status before it deletes. The returned counts and direct queries show
 * what went and what stayed.
 */
#include "store/statuses.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace {

using local_state::Connection;
using testing_support::exec;
using testing_support::open_store;
using testing_support::scalar;
using testing_support::TempHome;
namespace commands = local_state::commands;

TEST(ConversationStatus, latest_status_replaces_snooze_and_inbox_hides_the_pair) {
  TempHome home;
  auto db = open_store();
  EXPECT_EQ(commands::get_conversation_statuses(db)->dump(), "[]");
  ASSERT_TRUE(
      local_state::set_conversation_status(db, "x", "c", "snoozed", "2030-01-01T00:00:00Z"));
  EXPECT_EQ(
      commands::get_conversation_statuses(db)->dump(),
      R"([{"conversationId":"c","platform":"x","snoozedUntil":"2030-01-01T00:00:00Z","status":"snoozed"}])");
  ASSERT_TRUE(commands::set_conversation_status(db, "x", "c", "read"));
  // The new status replaces the whole row: one row, status read, no snooze time left. COALESCE is
  // needed because joining a NULL with || would make the entire text NULL.
  EXPECT_EQ(
      scalar(db,
             "SELECT COUNT(*) || status || COALESCE(snoozed_until, '-') FROM conversation_status"),
      "1read-");
  ASSERT_TRUE(commands::set_conversation_status(db, "x", "c", "inbox"));
  EXPECT_EQ(commands::get_conversation_statuses(db)->dump(), "[]");
  ASSERT_TRUE(commands::set_conversation_status(db, "x", "d", "excluded"));
  // The key set holds excluded conversations only, so x/c, which was moved to inbox, does not
  // appear beside x/d.
  auto keys = local_state::excluded_conversation_keys(db);
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ(*keys, (local_state::ConversationKeySet{{"x", "d"}}));
}

// One conversation with three participants: a contact-linked person, an "important" one, and an
// unprotected person who also has a handle on another platform and two identifiers.
void purge_fixture(Connection& db) {
  // Two messages but one raw row give the two counts different values, so a mix-up between them
  // would show. The handle ids join platform and participant, as in 'x:plain', and the participant
  // with only a name has no handle row.
  exec(db, R"sql(
    INSERT INTO conversations (platform, conversation_id, participants_json) VALUES
      ('x', 'c', '[{"id":"linked"},{"id":"vip"},{"id":"plain"},{"username":"plain2"},{"name":"nobody"}]');
    INSERT INTO people (id, contact_record_id) VALUES ('p_linked', 7);
    INSERT INTO people (id) VALUES ('p_vip'), ('p_plain');
    UPDATE people SET designation = 'important' WHERE id = 'p_vip';
    INSERT INTO person_handles (id, person_id, platform) VALUES
      ('x:linked', 'p_linked', 'x'), ('x:vip', 'p_vip', 'x'), ('x:plain', 'p_plain', 'x'),
      ('x:plain2', 'p_plain', 'x'), ('email:plain@x', 'p_plain', 'email');
    INSERT INTO person_identifiers (kind, value, person_id) VALUES
      ('email', 'plain@x', 'p_plain'), ('phone', '+1', 'p_plain'), ('email', 'vip@x', 'p_vip');
    INSERT INTO messages (platform, conversation_id, message_id) VALUES ('x', 'c', 'm1'), ('x', 'c', 'm2');
    INSERT INTO message_raw (platform, conversation_id, message_id) VALUES ('x', 'c', 'm1');
  )sql");
}

TEST(Purge, refuses_conversations_that_are_not_excluded) {
  TempHome home;
  auto db = open_store();
  purge_fixture(db);
  ASSERT_TRUE(local_state::set_conversation_status(db, "x", "c", "done", std::nullopt));
  // The first id has a status other than excluded, the second has none at all. Both are refused
  // with the same error.
  for (const char* id : {"c", "no-status"}) {
    auto refused = local_state::purge_excluded_conversation(db, "x", id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Conversation must be excluded before it can be purged.");
  }
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM messages"), "2");
}

TEST(Purge, deletes_unprotected_people_everywhere_and_keeps_protected_ones) {
  TempHome home;
  auto db = open_store();
  purge_fixture(db);
  ASSERT_TRUE(local_state::set_conversation_status(db, "x", "c", "excluded", std::nullopt));
  auto answer = commands::purge_excluded_conversation(db, "x", "c");
  ASSERT_TRUE(answer) << answer.error();
  // The three handles are x:plain, x:plain2 and email:plain@x, all of p_plain. The email handle
  // goes although the purge is for platform x, because deletion follows the person. The two
  // identifiers are that person's email and phone. p_linked stays for its contact record and p_vip
  // for its designation.
  EXPECT_EQ(answer->dump(),
            R"({"messagesDeleted":2,"rawDeleted":1,"conversationsDeleted":1,"handlesDeleted":3,)"
            R"("peopleDeleted":1,"identifiersDeleted":2})");
  EXPECT_EQ(scalar(db, "SELECT group_concat(id) FROM (SELECT id FROM people ORDER BY id)"),
            "p_linked,p_vip");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM person_handles"), "2");
  EXPECT_EQ(scalar(db, "SELECT value FROM person_identifiers"), "vip@x");
  // The status stays, so the conversation stays excluded.
  EXPECT_EQ(commands::get_conversation_statuses(db)->dump(),
            R"([{"conversationId":"c","platform":"x","snoozedUntil":null,"status":"excluded"}])");
}

TEST(Purge, without_conversation_row_deletes_messages_only) {
  TempHome home;
  auto db = open_store();
  purge_fixture(db);
  // The participant list lives in the conversation row. Without that row no people can be found to
  // delete, but the messages still go and the purge succeeds.
  exec(db, "DELETE FROM conversations");
  ASSERT_TRUE(local_state::set_conversation_status(db, "x", "c", "excluded", std::nullopt));
  auto counts = local_state::purge_excluded_conversation(db, "x", "c");
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts->messages_deleted, 2u);
  EXPECT_EQ(counts->conversations_deleted, 0u);
  EXPECT_EQ(counts->people_deleted, 0u);
}

TEST(Purge, null_participant_list_cannot_be_purged) {
  TempHome home;
  auto db = open_store();
  purge_fixture(db);
  // A row whose list is null is an error, unlike a missing row. Both messages must still be there
  // afterwards, so a failed load of the participants may leave no partial deletion behind.
  exec(db, "UPDATE conversations SET participants_json = NULL");
  ASSERT_TRUE(local_state::set_conversation_status(db, "x", "c", "excluded", std::nullopt));
  auto refused = local_state::purge_excluded_conversation(db, "x", "c");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("load participants: ")) << refused.error();
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM messages"), "2");
}

}  // namespace
