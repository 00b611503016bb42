// How the snapshot ingest binds the accounts it names to the user's declared connections, and
// how those bindings gate the conversations.
#include <gtest/gtest.h>

#include "store/connections.h"
#include "store/ingest.h"
#include "support/temp_home.h"

namespace {

using testing_support::exec;
using testing_support::open_store;
using testing_support::scalar;
using testing_support::TempHome;

// Malformed text fails the test without stopping it; the caller goes on with an empty Json.
util::Json parse(const std::string& text) {
  auto value = util::parse_json(text);
  EXPECT_TRUE(value) << text;
  return value.value_or(util::Json());
}

local_state::IngestResult ingest(local_state::Connection& db, const std::string& text) {
  auto result = local_state::ingest_zomet_json(db, parse(text));
  EXPECT_TRUE(result) << result.error();
  return result.value_or(local_state::IngestResult{});
}

// Adds a connection and returns its id, by which the tests look up what an ingest bound to it. The
// hint is what an account's workspaceHint is matched against. A failed add is reported and gives
// an empty id.
std::string declare(local_state::Connection& db, const char* platform,
                    std::optional<std::string> hint = std::nullopt) {
  auto record =
      local_state::add_connection(db, platform, "extension", std::nullopt, std::nullopt, hint);
  EXPECT_TRUE(record) << record.error();
  return record ? record->id : "";
}

// The name is pasted into the SQL as it stands, so it has to be a column of connections.
std::string column(local_state::Connection& db, const std::string& id, const char* name) {
  return scalar(db, std::string("SELECT ") + name + " FROM connections WHERE id = '" + id + "'");
}

// Slack takes the workspace T1 over the user U1, linkedin takes the user P2 although a workspace
// W2 is given, and x, having neither, falls back to the account id a3.
TEST(IngestAccounts, external_id_rule_prefers_slack_workspace_then_platform_user) {
  TempHome home;
  auto db = open_store();
  std::string slack = declare(db, "slack");
  std::string linkedin = declare(db, "linkedin");
  std::string x = declare(db, "x");
  ingest(db, R"({"platforms":{
    "slack":{"accounts":[{"id":"a1","workspaceId":"T1","platformUserId":"U1","username":"ann"}]},
    "linkedin":{"accounts":[{"id":"a2","workspaceId":"W2","platformUserId":"P2"}]},
    "x":{"accounts":[{"id":"a3"}]}}})");
  EXPECT_EQ(column(db, slack, "external_id"), "T1");
  EXPECT_EQ(column(db, slack, "status"), "active");
  EXPECT_EQ(column(db, slack, "handle"), "ann");
  EXPECT_EQ(column(db, linkedin, "external_id"), "P2");
  EXPECT_EQ(column(db, x, "external_id"), "a3");
  // Without a chromeProfileId the source is filed under the profile "local", and a connection's
  // first source becomes its primary one.
  EXPECT_EQ(scalar(db,
                   "SELECT chrome_profile_id || '|' || account_id || '|' || is_primary "
                   "FROM connection_sources WHERE connection_id = '" +
                       slack + "'"),
            "local|a1|1");
}

// A missing, an empty and a numeric id all count as none. The pending connection would take the
// first usable account, so its unchanged status shows that all three were passed over.
TEST(IngestAccounts, account_without_id_binds_nothing) {
  TempHome home;
  auto db = open_store();
  std::string id = declare(db, "x");
  ingest(db, R"({"platforms":{"x":{"accounts":[{"username":"a"},{"id":""},{"id":5}]}}})");
  EXPECT_EQ(column(db, id, "status"), "pending");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM connection_sources"), "0");
}

// Both connections are pending for the same platform, and the hint-less one is declared first, so
// a binding that ignored the hint could land on it.
TEST(IngestAccounts, slack_hint_binds_only_its_own_pending_connection) {
  TempHome home;
  auto db = open_store();
  std::string plain = declare(db, "slack");
  std::string acme = declare(db, "slack", "acme");
  ingest(
      db,
      R"({"platforms":{"slack":{"accounts":[{"id":"a","workspaceId":"T","workspaceHint":"acme"}]}}})");
  EXPECT_EQ(column(db, acme, "external_id"), "T");
  EXPECT_EQ(column(db, plain, "status"), "pending");

  // A hint that matches nothing leaves the account unbound, even with a hint-less pending one.
  ingest(
      db,
      R"({"platforms":{"slack":{"accounts":[{"id":"b","workspaceId":"T2","workspaceHint":"other"}],
    "conversations":[{"conversationId":"c","accountId":"b"}]}}})");
  EXPECT_EQ(column(db, plain, "status"), "pending");
  // Account b stays without a source, so its conversation is stopped at the gate too.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM conversations"), "0");
}

TEST(IngestAccounts, two_pending_connections_bind_oldest_first) {
  TempHome home;
  auto db = open_store();
  std::string newer = declare(db, "linkedin");
  std::string older = declare(db, "linkedin");
  // Sets back the date of the connection declared second, so that age and insertion order disagree
  // and only created_at can explain the result.
  exec(db, "UPDATE connections SET created_at = '2020-01-01 00:00:00' WHERE id = '" + older + "'");
  ingest(db, R"({"platforms":{"linkedin":{"accounts":[{"id":"first"},{"id":"second"}]}}})");
  EXPECT_EQ(column(db, older, "external_id"), "first");
  EXPECT_EQ(column(db, newer, "external_id"), "second");
}

TEST(IngestAccounts, refresh_fills_only_missing_label_and_keeps_disconnected) {
  TempHome home;
  auto db = open_store();
  std::string id = declare(db, "x");
  ingest(db, R"({"platforms":{"x":{"accounts":[{"id":"a","label":"Mine","displayName":"Ann"}]}}})");
  // Removal keeps the row and its external id, so the next ingest finds the same connection and
  // adds to it without making it active again.
  ASSERT_TRUE(local_state::remove_connection(db, id));
  ingest(db, R"({"platforms":{"x":{"accounts":[{"id":"a","label":"Other","chromeProfileId":"p2"}],
    "conversations":[{"conversationId":"c","accountId":"a"}]}}})");
  EXPECT_EQ(column(db, id, "status"), "disconnected");
  EXPECT_EQ(column(db, id, "label"), "Mine");
  EXPECT_EQ(column(db, id, "display_name"), "Ann");  // absent member leaves the column
  // The second profile's source is added, not primary; the conversation passes the gate.
  EXPECT_EQ(scalar(db,
                   "SELECT group_concat(chrome_profile_id || '=' || is_primary, ' ') FROM "
                   "(SELECT chrome_profile_id, is_primary FROM connection_sources ORDER BY rowid)"),
            "local=1 p2=0");
  EXPECT_EQ(scalar(db, "SELECT connection_id FROM conversations"), id);
}

// An accountId of 7 is not a string and counts as absent, which lets its conversation through.
// "nobody" is a string with no source behind it, so that conversation is dropped together with its
// participant p.
TEST(IngestAccounts, account_gate_refuses_unknown_accounts_and_passes_conversations_without_one) {
  TempHome home;
  auto db = open_store();
  // No source rows at all: every conversation with a string accountId is skipped.
  auto result = ingest(db, R"({"platforms":{"x":{"conversations":[
    {"conversationId":"gated","accountId":"nobody","participants":[{"id":"p"}]},
    {"conversationId":"open","accountId":7}]}}})");
  EXPECT_EQ(result.conversations, 1u);
  EXPECT_EQ(scalar(db, "SELECT conversation_id FROM conversations"), "open");
  // Nor are the people of a gated conversation: an account no connection holds leaves nothing.
  EXPECT_EQ(result.handles, 0u);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM people"), "0");
}

// The first ingest makes p1 primary, the second adds p2 as secondary, and set_primary_source swaps
// them. The third names p1 under a new account id, a2, but its platformUserId "a" leads to the
// same connection: the p1 row takes the new account id and its flag stays 0.
TEST(IngestAccounts, existing_source_keeps_its_primary_flag) {
  TempHome home;
  auto db = open_store();
  std::string id = declare(db, "x");
  ingest(db, R"({"platforms":{"x":{"accounts":[{"id":"a","chromeProfileId":"p1"}]}}})");
  ingest(db, R"({"platforms":{"x":{"accounts":[{"id":"a","chromeProfileId":"p2"}]}}})");
  ASSERT_TRUE(local_state::set_primary_source(db, id, "p2"));
  ingest(
      db,
      R"({"platforms":{"x":{"accounts":[{"id":"a2","platformUserId":"a","chromeProfileId":"p1"}]}}})");
  EXPECT_EQ(
      scalar(
          db,
          "SELECT group_concat(chrome_profile_id || '=' || account_id || '=' || is_primary, ' ') "
          "FROM (SELECT chrome_profile_id, account_id, is_primary FROM connection_sources ORDER BY "
          "rowid)"),
      "p1=a2=0 p2=a=1");
}

}  // namespace
