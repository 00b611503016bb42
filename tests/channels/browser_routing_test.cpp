/*
 * Checks which browser profile is chosen for an action and which workspace hint a conversation
 * yields, using rows written straight into a fresh store. The fixture's helpers insert
 * connections, their sources and conversations, and route() then returns a profile name or an
 * error text. The cases go from the most specific choice to the least: a named sender, then the
 * connection recorded for a conversation, then whatever the platform's active connections allow.
 * Rows must be inserted before the lookup, since both lookups read the store when they are called.
 */
#include "channels/browser_routing.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace actions {
namespace {

using testing_support::exec;
using testing_support::TempHome;

class BrowserRouting : public testing::Test {
 protected:
  BrowserRouting() : db_(testing_support::open_store()) {}

  void connection(const std::string& id, const std::string& platform, const std::string& status,
                  const std::string& method = "extension", const char* hint = nullptr) {
    exec(db_, "INSERT INTO connections (id, platform, status, method, workspace_hint) VALUES ('" +
                  id + "', '" + platform + "', '" + status + "', '" + method + "', " +
                  (hint ? "'" + std::string(hint) + "'" : "NULL") + ")");
  }
  void source(const std::string& connection_id, const std::string& profile, bool primary) {
    exec(db_,
         "INSERT INTO connection_sources (connection_id, chrome_profile_id, is_primary) "
         "VALUES ('" +
             connection_id + "', '" + profile + "', " + (primary ? "1" : "0") + ")");
  }
  // A null connection_id is stored as SQL NULL: the conversation exists but names no connection,
  // which leaves the choice to the platform's connections.
  void conversation(const std::string& platform, const std::string& id, const char* connection_id) {
    exec(db_, "INSERT INTO conversations (platform, conversation_id, connection_id) VALUES ('" +
                  platform + "', '" + id + "', " +
                  (connection_id ? "'" + std::string(connection_id) + "'" : "NULL") + ")");
  }
  // The sender comes before the conversation in the argument list, so a test that wants the
  // conversation alone has to pass nullopt for from.
  util::Result<std::string> route(const std::string& platform,
                                  std::optional<std::string> from = std::nullopt,
                                  std::optional<std::string> conversation = std::nullopt) {
    return extension_profile_for_action(db_, platform, from, conversation);
  }

  // Members are built in declaration order, so the temporary home is in place before db_ is
  // opened, and it outlives db_ on teardown.
  TempHome home_;
  local_state::Connection db_;
};

// Each rejected connection fails on one point: c_pending has the right platform and a source but
// is not active, while c_other is active with a source but belongs to another platform.
TEST_F(BrowserRouting, sender_connection_must_be_active_and_of_the_platform) {
  connection("c_active", "slack", "active");
  source("c_active", "Work", true);
  connection("c_pending", "slack", "pending");
  source("c_pending", "Home", true);
  connection("c_other", "linkedin", "active");
  source("c_other", "Home", true);

  EXPECT_EQ(route("slack", "c_active").value(), "Work");
  EXPECT_EQ(route("slack", "c_pending").error(),
            "No connected browser for slack sender account c_pending");
  EXPECT_EQ(route("slack", "c_other").error(),
            "No connected browser for slack sender account c_other");
}

// The non-primary source is inserted first, so taking the first row would give "Second". The other
// active slack connection, c2, shows that the conversation settles a choice that would be
// ambiguous by platform.
TEST_F(BrowserRouting, conversation_connection_picks_its_primary_source) {
  connection("c1", "slack", "active");
  source("c1", "Second", false);
  source("c1", "Primary", true);
  connection("c2", "slack", "active");
  source("c2", "Elsewhere", true);
  conversation("slack", "D1", "c1");
  EXPECT_EQ(route("slack", std::nullopt, "D1").value(), "Primary");
}

TEST_F(BrowserRouting, without_sender_the_platform_decides) {
  struct Case {
    const char* name;
    std::vector<std::tuple<std::string, std::string, std::string, std::string>> connections;
    // A plain string becomes a successful result and util::fail an error, so one comparison checks
    // either outcome.
    util::Result<std::string> expected;
  };
  // connection id, status, method, profile ("" for no source)
  std::vector<Case> cases = {
      {"one active extension connection", {{"c1", "active", "extension", "Work"}}, "Work"},
      {"two active extension connections",
       {{"c1", "active", "extension", "Work"}, {"c2", "active", "extension", "Home"}},
       util::fail("instagram has multiple active sender accounts; choose fromConnectionId")},
      {"no active connection",
       {{"c1", "pending", "extension", "Work"}},
       util::fail("No connected browser for instagram")},
      {"only this machine",
       {{"c1", "active", "local", "local"}},
       util::fail("No connected browser for instagram")},
      {"an active connection without a source",
       {{"c1", "active", "extension", ""}},
       util::fail("No connected browser for instagram")},
  };
  for (const auto& c : cases) {
    // The cases share one store and reuse the id c1, so rows left from the previous case would
    // distort the next one.
    exec(db_, "DELETE FROM connections; DELETE FROM connection_sources; DELETE FROM conversations");
    for (const auto& [id, status, method, profile] : c.connections) {
      connection(id, "instagram", status, method);
      if (!profile.empty()) source(id, profile, true);
    }
    // T1 has no connection, so asking with it and asking without a conversation must end in the
    // same answer.
    conversation("instagram", "T1", nullptr);
    EXPECT_EQ(route("instagram", std::nullopt, "T1"), c.expected) << c.name;
    EXPECT_EQ(route("instagram"), c.expected) << c.name << " (a follow)";
  }
}

// Both platforms have a conversation D1 whose connection carries the same hint, so the differing
// answers come from the platform. D2 has no connection, and "missing" has no row.
TEST_F(BrowserRouting, workspace_hint_only_for_slack) {
  connection("c1", "slack", "active", "extension", "acme.slack.com");
  connection("c2", "linkedin", "active", "extension", "acme.slack.com");
  conversation("slack", "D1", "c1");
  conversation("linkedin", "D1", "c2");
  conversation("slack", "D2", nullptr);
  EXPECT_EQ(workspace_hint_for(db_, "slack", "D1"), "acme.slack.com");
  EXPECT_EQ(workspace_hint_for(db_, "linkedin", "D1"), std::nullopt);
  EXPECT_EQ(workspace_hint_for(db_, "slack", "D2"), std::nullopt);
  EXPECT_EQ(workspace_hint_for(db_, "slack", "missing"), std::nullopt);
}

TEST_F(BrowserRouting, a_store_error_is_answered_with_its_text) {
  exec(db_, "DROP TABLE connection_sources");
  auto routed = route("slack", "c1");
  ASSERT_FALSE(routed);
  EXPECT_NE(routed.error().find("no such table"), std::string::npos) << routed.error();
  EXPECT_EQ(workspace_hint_for(db_, "slack", "D1"), std::nullopt);
}

}  // namespace
}  // namespace actions
