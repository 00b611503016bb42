/*
 * Exercises adding, listing, updating, disconnecting and declaring platform connections, and
 * compares the outcome with the stored rows or with the JSON the commands answer. Most tests open
 * a store under a TempHome, bring rows into the wanted state through the commands or plain SQL,
 * make one call and read the result back with scalar or list_connections. Several of the
 * concatenated SELECTs have no WHERE and rely on the store holding a single connection at that
 * point. The home is declared before the database, so the database is destroyed first.
 */
#include "store/connections.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace {

using local_state::Connection;
using testing_support::exec;
using testing_support::open_store;
using testing_support::scalar;
using testing_support::TempHome;
using util::Json;
namespace commands = local_state::commands;

// Returns the record reparsed from its dumped text, so tests see what a reader of that text sees.
// On failure it records the error and returns null JSON; the calling test keeps running.
Json add(Connection& db, const char* platform, std::optional<std::string> label = std::nullopt,
         std::optional<std::string> hint = std::nullopt) {
  auto answer = commands::add_connection(db, platform, std::nullopt, label, std::nullopt, hint);
  // An ASSERT would not compile here, because GoogleTest's fatal checks return void from the
  // enclosing function.
  EXPECT_TRUE(answer) << answer.error();
  return answer ? Json::parse(answer->dump()) : Json();
}

TEST(AddConnection, stores_a_pending_extension_connection_with_nulls_for_empty_fields) {
  TempHome home;
  auto db = open_store();
  auto answer =
      commands::add_connection(db, "x", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(answer) << answer.error();
  std::string text = answer->dump();
  // Keys in sorted order, every optional field present.
  EXPECT_TRUE(text.starts_with(R"({"category":null,"createdAt":")")) << text;
  Json record = Json::parse(text);
  EXPECT_EQ(record["method"], "extension");
  EXPECT_EQ(record["status"], "pending");
  EXPECT_EQ(record["enabled"], true);
  for (const char* key :
       {"label", "externalId", "workspaceHint", "handle", "displayName", "profileUrl"})
    EXPECT_TRUE(record[key].is_null()) << key;
  std::string id = record["id"];
  // Five prefix characters and sixteen lower-case hex digits make 21; the search below starts at
  // index 5 to pass over the prefix.
  EXPECT_EQ(id.size(), 21u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 5), std::string::npos);
  // The exact count makes an added or dropped key fail the test, even one that no other check
  // names.
  EXPECT_EQ(record.size(), 14u);
  // Adding does not look for an existing connection of the platform: a second call gives a second
  // id, unlike ensure_declared.
  EXPECT_NE(add(db, "x")["id"], record["id"]);
}

// The pasted address loses its blanks, scheme, path and ".slack.com" and is lower-cased, leaving
// "acme-team". That hint becomes the label only when no label was given, and a blank hint is
// stored as null in both fields rather than as empty text.
TEST(AddConnection, slack_hint_is_normalised_and_used_as_label) {
  TempHome home;
  auto db = open_store();
  Json pasted = add(db, "slack", std::nullopt, "  HTTPS://Acme-Team.slack.com/messages/C1 ");
  EXPECT_EQ(pasted["workspaceHint"], "acme-team");
  EXPECT_EQ(pasted["label"], "acme-team");
  Json labelled = add(db, "slack", "Work", "acme");
  EXPECT_EQ(labelled["label"], "Work");
  EXPECT_EQ(labelled["workspaceHint"], "acme");
  Json blank = add(db, "slack", std::nullopt, "   ");
  EXPECT_TRUE(blank["label"].is_null());
  EXPECT_TRUE(blank["workspaceHint"].is_null());
  // The same hint given for another platform is dropped, not stored as typed.
  EXPECT_TRUE(add(db, "linkedin", std::nullopt, "acme")["workspaceHint"].is_null());
}

TEST(NormalizeSlackHint, reduces_what_was_typed_to_the_sub_domain) {
  struct Case {
    const char* typed;
    std::optional<std::string> hint;
  } cases[] = {
      {"acme", "acme"},           {"Acme.Slack.com", "acme"}, {"http://acme.slack.com/x", "acme"},
      {"https://", std::nullopt}, {"/acme", std::nullopt},    {" \u00a0 ", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(local_state::normalize_slack_hint(c.typed), c.hint) << c.typed;
}

TEST(ListConnections, sorts_by_platform_then_creation_and_reports_counts_and_sources) {
  TempHome home;
  auto db = open_store();
  auto empty = commands::list_connections(db);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->dump(), "[]");
  std::string later = add(db, "x")["id"];
  std::string earlier = add(db, "x")["id"];
  std::string slack = add(db, "slack")["id"];
  // Backdating the x connection added second makes it the older one, and slack was added last, so
  // the expected order slack, earlier, later cannot come from insertion order.
  exec(db,
       "UPDATE connections SET created_at = '2020-01-01 00:00:00' WHERE id = '" + earlier + "'");
  exec(db,
       "INSERT INTO connection_sources (connection_id, chrome_profile_id, account_id, is_primary) "
       "VALUES ('" +
           later + "', 'p1', 'acc', 1)");
  exec(db,
       "INSERT INTO conversations (platform, conversation_id, connection_id) "
       "VALUES ('x', 'c1', '" +
           later + "'), ('x', 'c2', '" + later + "')");
  auto answer = commands::list_connections(db);
  ASSERT_TRUE(answer) << answer.error();
  Json views = Json::parse(answer->dump());
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0]["id"], slack);
  EXPECT_EQ(views[1]["id"], earlier);
  // A connection without sources or conversations is still listed, with an empty array and a zero
  // count instead of nulls.
  EXPECT_EQ(views[1]["sources"], Json::array());
  EXPECT_EQ(views[1]["conversationCount"], 0);
  EXPECT_EQ(views[2]["conversationCount"], 2);
  EXPECT_EQ(views[2]["sources"].dump(),
            R"([{"accountId":"acc","chromeProfileId":"p1","isPrimary":true,"lastFetched":null}])");
}

TEST(UpdateConnection, writes_only_given_fields_and_refuses_wrong_types) {
  TempHome home;
  auto db = open_store();
  std::string id = add(db, "x", "Old")["id"];
  // An old timestamp makes any write to updated_at visible without waiting for the clock to move.
  exec(db, "UPDATE connections SET updated_at = '2000-01-01 00:00:00'");
  // Joining with || gives NULL as soon as one part is NULL, so this summary needs the label to
  // stay set.
  auto label = [&] {
    return scalar(db, "SELECT label || '|' || status || '|' || enabled FROM connections");
  };

  // A null means "leave as it is", the same as a missing key, so it cannot clear a label. The
  // update still counts as one and moves updated_at.
  ASSERT_TRUE(commands::update_connection(db, id, Json::parse(R"({"label":null,"status":null})")));
  EXPECT_EQ(label(), "Old|pending|1");
  EXPECT_NE(scalar(db, "SELECT updated_at FROM connections"), "2000-01-01 00:00:00");

  // One field of the wrong type refuses the whole update: the valid label "New" is not written
  // either.
  auto wrong =
      commands::update_connection(db, id, Json::parse(R"({"enabled":"yes","label":"New"})"));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().starts_with("Invalid update: ")) << wrong.error();
  EXPECT_EQ(label(), "Old|pending|1");
  EXPECT_FALSE(commands::update_connection(db, id, Json("text")));
  // Both strings would suit the first two positions, yet this array is refused while the
  // four-element one further down is accepted.
  EXPECT_FALSE(commands::update_connection(db, id, Json::parse(R"(["a","b"])")));

  // An unknown key such as "other" is ignored rather than refused.
  ASSERT_TRUE(commands::update_connection(
      db, id, Json::parse(R"({"status":"paused","enabled":false,"other":1})")));
  EXPECT_EQ(label(), "Old|paused|0");
  // An array is read by position: the first three elements land in label, category and enabled.
  // The null in fourth place changes nothing, so the status stays paused.
  ASSERT_TRUE(commands::update_connection(db, id, Json::parse(R"(["New", "Work", true, null])")));
  EXPECT_EQ(label(), "New|paused|1");
  EXPECT_EQ(scalar(db, "SELECT category FROM connections"), "Work");
  // An unknown id is not an error, so success does not tell a caller that the connection exists.
  EXPECT_TRUE(commands::update_connection(db, "conn_missing", Json::parse(R"({"label":"z"})")));
}

// Removal marks the row and deletes nothing: the connection stays in the listing and keeps its
// source.
TEST(RemoveConnection, keeps_the_row_disconnected_and_disabled) {
  TempHome home;
  auto db = open_store();
  std::string id = add(db, "x")["id"];
  exec(db, "INSERT INTO connection_sources (connection_id, chrome_profile_id) VALUES ('" + id +
               "', 'p')");
  ASSERT_TRUE(commands::remove_connection(db, id));
  Json view = Json::parse(commands::list_connections(db)->dump())[0];
  EXPECT_EQ(view["status"], "disconnected");
  EXPECT_EQ(view["enabled"], false);
  EXPECT_EQ(view["sources"].size(), 1u);
}

TEST(SetPrimarySource, naming_a_profile_without_source_leaves_none_primary) {
  TempHome home;
  auto db = open_store();
  std::string id = add(db, "x")["id"];
  exec(db,
       "INSERT INTO connection_sources (connection_id, chrome_profile_id, is_primary) VALUES "
       "('" +
           id + "', 'a', 1), ('" + id + "', 'b', 0)");
  ASSERT_TRUE(local_state::set_primary_source(db, id, "b"));
  EXPECT_EQ(scalar(db, "SELECT chrome_profile_id FROM connection_sources WHERE is_primary = 1"),
            "b");
  // The old flag is cleared even though no source matches the new name, and the call still
  // succeeds. Callers that need a primary must name an existing source. The sum is 0 and not NULL
  // because both source rows remain.
  ASSERT_TRUE(local_state::set_primary_source(db, id, "zzz"));
  EXPECT_EQ(scalar(db, "SELECT SUM(is_primary) FROM connection_sources"), "0");
}

TEST(EnsureDeclared, adds_only_when_the_platform_has_no_connection) {
  TempHome home;
  auto db = open_store();
  ASSERT_TRUE(local_state::ensure_declared(db, "whatsapp", "local", "WhatsApp"));
  ASSERT_TRUE(local_state::ensure_declared(db, "whatsapp", "local", "WhatsApp"));
  // Reads as count 1, method "local", label "WhatsApp", status "pending".
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) || method || label || status FROM connections"),
            "1localWhatsApppending");
  // A disconnected connection still counts as present, so declaring again does not bring back one
  // that was removed.
  exec(db, "UPDATE connections SET status = 'disconnected'");
  ASSERT_TRUE(local_state::ensure_declared(db, "whatsapp", "local", "WhatsApp"));
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM connections"), "1");
}

TEST(EnsureDeclaredForSource, respects_served_and_waiting_connections) {
  TempHome home;
  auto db = open_store();
  ASSERT_TRUE(local_state::ensure_declared_for_source(db, "x", "extension", "X", "p1"));
  // A pending connection without sources waits already, whatever the profile.
  ASSERT_TRUE(local_state::ensure_declared_for_source(db, "x", "extension", "X", "p2"));
  ASSERT_TRUE(local_state::ensure_declared_for_source(db, "x", "extension", "X", std::nullopt));
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM connections"), "1");
  // Declaring for p1 does not attach p1: the new connection has no source, which is why it goes on
  // waiting for any profile.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM connection_sources"), "0");

  // The profile's only source belongs to a disconnected connection: a new one is declared.
  exec(db, "UPDATE connections SET status = 'disconnected', external_id = 'e'");
  exec(db,
       "INSERT INTO connection_sources (connection_id, chrome_profile_id) "
       "SELECT id, 'p1' FROM connections");
  ASSERT_TRUE(local_state::ensure_declared_for_source(db, "x", "extension", "X", "p1"));
  // Here a disconnected connection does not count, in contrast to ensure_declared.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM connections WHERE status = 'pending'"), "1");
  // A live connection served by the profile is enough.
  exec(db, "UPDATE connections SET status = 'active' WHERE status = 'disconnected'");
  // The pending row has to go first; as a waiting connection it would satisfy the call by itself
  // and hide the check on the profile's source.
  exec(db, "DELETE FROM connections WHERE status = 'pending'");
  ASSERT_TRUE(local_state::ensure_declared_for_source(db, "x", "extension", "X", "p1"));
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM connections"), "1");
}

TEST(EnsureLocalConnection, finds_refreshes_and_reactivates) {
  TempHome home;
  auto db = open_store();
  auto first =
      local_state::ensure_local_connection(db, "email", "a@b.c", "Gmail", "a@b.c", "email:a@b.c");
  ASSERT_TRUE(first) << first.error();
  // Spoils the fields the second call has to restore, while display_name 'Kept' stands for a value
  // it must leave alone.
  exec(db, "UPDATE connection_sources SET last_fetched = NULL, account_id = 'old'");
  exec(db, "UPDATE connections SET status = 'disconnected', enabled = 0, display_name = 'Kept'");
  auto second =
      local_state::ensure_local_connection(db, "email", "a@b.c", "Gmail", "new", "email:a@b.c");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*first, *second);
  // The row is active and enabled again, but 'Kept' and the first handle survive: the second
  // call's "Gmail" and "new" do not replace values already there.
  EXPECT_EQ(scalar(db,
                   "SELECT COUNT(*) || method || status || enabled || display_name || handle "
                   "FROM connections"),
            "1localactive1Kepta@b.c");
  EXPECT_EQ(scalar(db,
                   "SELECT COUNT(*) || chrome_profile_id || account_id || is_primary || "
                   "(last_fetched IS NOT NULL) FROM connection_sources"),
            "1localemail:a@b.c11");
}

TEST(EmailConnections, active_addresses_leave_out_disconnected_disabled_and_empty) {
  TempHome home;
  auto db = open_store();
  for (const char* address : {"on@x", "off@x", "disabled@x"})
    ASSERT_TRUE(
        local_state::ensure_local_connection(db, "email", address, "Gmail", address, address));
  // This active row has no external_id, so there is no address to report for it.
  exec(db,
       "INSERT INTO connections (id, platform, status) VALUES ('conn_none', 'email', 'active')");
  ASSERT_TRUE(local_state::disconnect_email_connection(db, "off@x"));
  ASSERT_TRUE(local_state::disconnect_email_connection(db, "nobody@x"));
  exec(db, "UPDATE connections SET enabled = 0 WHERE external_id = 'disabled@x'");
  auto addresses = local_state::active_email_addresses(db);
  ASSERT_TRUE(addresses) << addresses.error();
  EXPECT_EQ(*addresses, std::vector<std::string>{"on@x"});
  // Disconnecting by address changes the status and leaves enabled at 1, whereas remove_connection
  // clears both. An unknown address, as above, is accepted silently.
  EXPECT_EQ(scalar(db, "SELECT enabled FROM connections WHERE external_id = 'off@x'"), "1");
}

// A missing row is an error here, not an empty value, and the text puts the failed step before the
// database's reason.
TEST(LoadConnection, unknown_id_reports_no_rows) {
  TempHome home;
  auto db = open_store();
  auto missing = local_state::load_connection(db, "conn_x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to load connection: Query returned no rows");
}

}  // namespace
