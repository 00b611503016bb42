/*
 * Checks which connections a browser profile is given to work on, and what disappears when a
 * profile is removed. Connections are tied to profiles through connection_sources rows, each with
 * a primary flag, and conversations hang off a connection by its id. The tests write these rows
 * with plain SQL, call the library, then read the tables back to see what was kept, deleted or
 * given a new primary.
 */
#include "store/plans.h"

#include <gtest/gtest.h>

#include <map>

#include "store/connections.h"
#include "support/temp_home.h"

namespace {

using local_state::Connection;
using testing_support::exec;
using testing_support::open_store;
using testing_support::scalar;
using testing_support::TempHome;

// Returns the id so the call can be nested inside source(), which guarantees that the connection
// row exists before the source row that refers to it.
std::string connection(Connection& db, const std::string& id, const std::string& status,
                       const std::string& method = "extension") {
  exec(db, "INSERT INTO connections (id, platform, status, method) VALUES ('" + id + "', 'x', '" +
               status + "', '" + method + "')");
  return id;
}

void source(Connection& db, const std::string& id, const std::string& profile, int primary) {
  exec(db,
       "INSERT INTO connection_sources (connection_id, chrome_profile_id, is_primary) VALUES ('" +
           id + "', '" + profile + "', " + std::to_string(primary) + ")");
}

// connection id -> isPrimaryHere for the profile's plan.
std::map<std::string, bool> plan(Connection& db, const char* profile) {
  // A failed call is reported as a test failure and then treated as an empty plan, so the caller's
  // comparison still runs. The map drops the order of the entries.
  auto entries = local_state::connection_plan_for_profile(db, profile);
  EXPECT_TRUE(entries) << entries.error();
  std::map<std::string, bool> found;
  for (const auto& entry : entries.value_or(std::vector<local_state::PlanEntry>{}))
    found[entry.connection_id] = entry.is_primary_here;
  return found;
}

// A pending extension connection is offered to both profiles, a pending local one to neither. An
// active connection appears only for profiles that are a source of it, while needs_session_a
// reaches B although only A is its source. Disconnected ones are left out.
TEST(ConnectionPlan, membership_follows_status_method_and_sources) {
  TempHome home;
  auto db = open_store();
  connection(db, "pending_ext", "pending");
  connection(db, "pending_local", "pending", "local");
  source(db, connection(db, "active_a", "active"), "A", 1);
  std::string both = connection(db, "active_ab", "active");
  source(db, both, "A", 1);
  source(db, both, "B", 0);
  source(db, connection(db, "disconnected_a", "disconnected"), "A", 1);
  source(db, connection(db, "needs_session_a", "needs_session"), "A", 0);

  std::map<std::string, bool> a = {
      {"pending_ext", false}, {"active_a", true}, {"active_ab", true}, {"needs_session_a", false}};
  std::map<std::string, bool> b = {
      {"pending_ext", false}, {"active_ab", false}, {"needs_session_a", false}};
  EXPECT_EQ(plan(db, "A"), a);
  EXPECT_EQ(plan(db, "B"), b);

  // Moving the primary to B must also clear it on A, so that the connection has one primary at a
  // time.
  ASSERT_TRUE(local_state::set_primary_source(db, both, "B"));
  EXPECT_FALSE(plan(db, "A")["active_ab"]);
  EXPECT_TRUE(plan(db, "B")["active_ab"]);
}

TEST(ConnectionPlan, entry_json_has_sorted_keys_and_nulls) {
  TempHome home;
  auto db = open_store();
  connection(db, "c1", "pending");
  exec(db,
       "INSERT INTO conversations (platform, conversation_id, connection_id) VALUES ('x', 'v', "
       "'c1')");
  // A profile with no source rows still gets the pending connection, never as primary. The count
  // of 1 in the JSON comes from the conversation inserted above.
  auto entries = local_state::connection_plan_for_profile(db, "any");
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(
      util::dump_compact(local_state::to_json(entries->front())),
      R"({"category":null,"connectionId":"c1","conversationCount":1,"displayName":null,)"
      R"("handle":null,"isPrimaryHere":false,"label":null,"method":"extension","platform":"x",)"
      R"("status":"pending","workspaceHint":null})");
}

// Puts one row into each of the four tables that hold conversation data. Only the conversations
// row carries the connection id, so a removal has to find the others through platform and
// conversation id.
void conversation(Connection& db, const std::string& id, const std::string& connection_id) {
  exec(db, "INSERT INTO conversations (platform, conversation_id, connection_id) VALUES ('x', '" +
               id + "', '" + connection_id + "')");
  exec(db, "INSERT INTO messages (platform, conversation_id, message_id) VALUES ('x', '" + id +
               "', 'm')");
  exec(db, "INSERT INTO message_raw (platform, conversation_id, message_id) VALUES ('x', '" + id +
               "', 'm')");
  exec(db, "INSERT INTO conversation_status (platform, conversation_id, status) VALUES ('x', '" +
               id + "', 'read')");
}

// X has A as its only source and goes, taking x1 and x2 with it. Y is also served by B, so it
// stays and B takes over as primary, read back as "B1": the profile followed by its flag.
TEST(RemoveBrowser, deletes_sole_source_connections_and_reelects_primaries) {
  TempHome home;
  auto db = open_store();
  source(db, connection(db, "X", "active"), "A", 1);
  std::string y = connection(db, "Y", "active");
  source(db, y, "A", 1);
  source(db, y, "B", 0);
  conversation(db, "x1", "X");
  conversation(db, "x2", "X");
  conversation(db, "y1", "Y");

  auto removed = local_state::remove_browser_and_connections(db, "A");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->connections_removed, 1u);
  EXPECT_EQ(removed->conversations_removed, 2u);
  EXPECT_EQ(util::dump_compact(local_state::to_json(*removed)),
            R"({"connectionsRemoved":1,"conversationsRemoved":2})");
  EXPECT_EQ(scalar(db, "SELECT group_concat(id) FROM connections"), "Y");
  for (const char* table : {"conversations", "messages", "message_raw", "conversation_status"})
    EXPECT_EQ(scalar(db, std::string("SELECT group_concat(conversation_id) FROM ") + table), "y1")
        << table;
  EXPECT_EQ(scalar(db, "SELECT chrome_profile_id || is_primary FROM connection_sources"), "B1");
}

TEST(RemoveBrowser, profile_without_sources_removes_nothing_but_repairs_primaries) {
  TempHome home;
  auto db = open_store();
  std::string y = connection(db, "Y", "active");
  // Neither source is primary at the start. Removing the unrelated profile A still elects one, the
  // source inserted first, giving "B1,C0".
  source(db, y, "B", 0);
  source(db, y, "C", 0);
  auto removed = local_state::remove_browser_and_connections(db, "A");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->connections_removed + removed->conversations_removed, 0u);
  // The inner query orders by rowid to feed group_concat the sources in the order they were
  // inserted.
  EXPECT_EQ(scalar(db,
                   "SELECT group_concat(chrome_profile_id || is_primary) FROM "
                   "(SELECT chrome_profile_id, is_primary FROM connection_sources ORDER BY rowid)"),
            "B1,C0");
}

TEST(RemoveBrowser, local_profile_removes_connections_only_this_machine_serves) {
  TempHome home;
  auto db = open_store();
  auto local =
      local_state::ensure_local_connection(db, "email", "a@b", "Gmail", "a@b", "email:a@b");
  ASSERT_TRUE(local) << local.error();
  // The helper writes platform 'x' although the connection is an email one, so the removal has to
  // match conversations by connection id to count this one.
  conversation(db, "mail", *local);
  auto removed = local_state::remove_browser_and_connections(db, "local");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->connections_removed, 1u);
  EXPECT_EQ(removed->conversations_removed, 1u);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM connections"), "0");
}

TEST(RemoveBrowser, failed_step_rolls_back_everything) {
  TempHome home;
  auto db = open_store();
  source(db, connection(db, "X", "active"), "A", 1);
  conversation(db, "x1", "X");
  // Makes the delete on connections fail. RAISE(ABORT) undoes only the statement that fired it and
  // leaves an open transaction open, so the removal itself has to roll back its earlier steps.
  exec(db,
       "CREATE TRIGGER refuse BEFORE DELETE ON connections BEGIN SELECT RAISE(ABORT, 'kept'); END");
  auto removed = local_state::remove_browser_and_connections(db, "A");
  ASSERT_FALSE(removed);
  // The error joins the name of the failed step with the message raised by the trigger.
  EXPECT_EQ(removed.error(), "delete connection: kept");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM connection_sources"), "1");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM conversations"), "1");
  // A transaction left open would make the next BEGIN on this connection fail.
  EXPECT_FALSE(db.in_transaction());
}

}  // namespace
