/*
 * Runs the e-mail connect, sync, disconnect and client commands by name against a fake `gog`
 * client whose answers are set up per account, then checks the answer text, the recorded client
 * calls and the rows left in the store. A test first places the client's answers, then calls a
 * command, then reads the store through its own connection. The payload test builds its document
 * without a client, and the closing test repeats a connect through a shell running as a process of
 * its own.
 */
#include "channels/email_sync.h"

#include <thread>

#include "fixtures/store_openings.h"
#include "support/app_fixture.h"
#include "support/eventually.h"
#include "support/fake_gog.h"
#include "support/test_shell_process.h"
#include "util/time.h"

namespace {

using testing_support::exec;
using testing_support::FakeGog;
using testing_support::scalar;

// Answers a search of `account` with one thread per entry of `threads` (its id and its number of
// messages, "ID-1", "ID-2", ...), each message from Ann.
void serve_inbox(FakeGog& gog, const std::string& account,
                 const std::vector<std::pair<std::string, int>>& threads) {
  // The answers form three levels: "search" names the threads, "thread-ID" names the messages of a
  // thread, and "message-ID" holds one message.
  util::Json listed = util::Json::array();
  for (const auto& [thread, count] : threads) {
    listed.push_back({{"id", thread}, {"messageCount", count}, {"subject", "About " + thread}});
    util::Json messages = util::Json::array();
    for (int i = 1; i <= count; ++i) {
      // A thread with one message uses the thread's id as the message id: {"T1", 2} gives T1-1 and
      // T1-2, while {"T2", 1} gives T2. The call counts expected further down depend on this.
      std::string id = count == 1 ? thread : thread + "-" + std::to_string(i);
      messages.push_back({{"id", id}});
      // `internalDate` is in milliseconds since the epoch, so each message is one millisecond
      // newer than the one before it in its thread.
      gog.answer(
          "message-" + id,
          {{"body", "Message " + id},
           {"headers",
            {{"from", "Ann <ann@example.com>"}, {"to", account}, {"subject", "About " + thread}}},
           {"message",
            {{"internalDate", std::to_string(1700000000000 + i)}, {"labelIds", {"INBOX"}}}}},
          account);
    }
    gog.answer("thread-" + thread, {{"thread", {{"messages", messages}}}}, account);
  }
  // An empty `threads` still answers the search, with an empty list, so an inbox without mail
  // syncs without an error. Serving the same account again replaces its listing.
  gog.answer("search", {{"threads", listed}}, account);
}

// The accounts named by "-a" in the recorded calls, in order.
std::vector<std::string> accounts_called(const FakeGog& gog) {
  // Calls that do not begin with "-a", such as listing the accounts, are left out.
  std::vector<std::string> accounts;
  for (const auto& call : gog.calls())
    if (call.size() > 1 && call[0] == "-a") accounts.push_back(call[1]);
  return accounts;
}

// The store connection and the fake client are built anew for each test. `home` belongs to the
// base class, so it exists before `gog` takes its folder from it.
class EmailSync : public testing_support::AppFixture {
 protected:
  // Writes the connection row directly, so no sync runs and `email_enabled` stays unset, unlike
  // after `connect_email`.
  void inbox(const std::string& id, const std::string& address,
             const std::string& status = "active") {
    exec(db, "INSERT INTO connections (id, platform, status, method, external_id) VALUES ('" + id +
                 "', 'email', '" + status + "', 'local', '" + address + "')");
  }
  // A key that was never written reads as "no row", which differs from a stored "false".
  std::string setting(const std::string& key) {
    return scalar(db, "SELECT value FROM settings WHERE key = '" + key + "'");
  }

  local_state::Connection db = testing_support::open_store();
  FakeGog gog{home.path() / "gog"};
};

TEST_F(EmailSync, connecting_uses_the_trimmed_lower_cased_address_everywhere_and_syncs_at_once) {
  serve_inbox(gog, "me@example.com", {{"T1", 2}, {"T2", 1}});
  EXPECT_EQ(value("connect_email", {{"address", "  Me@Example.COM \n"}}),
            "Synced 2 new email thread(s) (3 message(s)) across 1 inbox(es)");
  // Five calls: one search, one thread call for T1, and the messages T1-1, T1-2 and T2. T2 has a
  // single message under its own id, so no thread call is made for it.
  EXPECT_EQ(accounts_called(gog), std::vector<std::string>(5, "me@example.com"));
  EXPECT_EQ(scalar(db,
                   "SELECT external_id || '|' || display_name || '|' || label || '|' || method || "
                   "'|' || status "
                   "FROM connections WHERE platform = 'email'"),
            "me@example.com|me@example.com|Gmail|local|active");
  // The account id is the cleaned address behind "email:", and the conversations must carry the
  // same one.
  EXPECT_EQ(scalar(db, "SELECT chrome_profile_id || '|' || account_id FROM connection_sources"),
            "local|email:me@example.com");
  EXPECT_EQ(
      scalar(
          db,
          "SELECT group_concat(DISTINCT account_id) FROM conversations WHERE platform = 'email'"),
      "email:me@example.com");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM messages WHERE platform = 'email'"), "3");
  EXPECT_EQ(setting("email_enabled"), "true");

  // Nothing new: the messages are known, so only the search and the thread call run again.
  const size_t before = gog.calls().size();
  EXPECT_EQ(value("sync_email"), "Synced 0 new email thread(s) (0 message(s)) across 1 inbox(es)");
  EXPECT_EQ(gog.calls().size() - before, 2u);
  // Syncing again must not add a second row for the same inbox.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM connections"), "1");
}

TEST_F(EmailSync, no_address_and_no_inbox_answer_without_running_the_client) {
  EXPECT_EQ(error("connect_email", {{"address", " \t "}}), "No address provided");
  // A disconnected row counts as no inbox, so the sync answers before it needs the client.
  inbox("e1", "gone@example.com", "disconnected");
  EXPECT_EQ(value("sync_email"), "No email inboxes connected");
  EXPECT_TRUE(gog.calls().empty());
  EXPECT_EQ(setting("email_enabled"), "no row");
}

TEST_F(EmailSync, a_failing_second_inbox_keeps_the_first_one_and_answers_the_error) {
  inbox("e1", "first@example.com");
  inbox("e2", "second@example.com");
  serve_inbox(gog, "first@example.com", {{"F1", 1}});
  // The failure is tied to the second account, so the search of the first still succeeds. The line
  // end of the error output is trimmed in the answer.
  gog.fail("search", 1, "second@example.com is not logged in\n", "second@example.com");
  EXPECT_EQ(error("sync_email"),
            "gog exited with exit status: 1: second@example.com is not logged in");
  // The command as a whole answers an error, yet what the first inbox brought in stays stored.
  EXPECT_EQ(scalar(db, "SELECT group_concat(conversation_id) FROM conversations"), "F1");
}

TEST_F(EmailSync, a_given_address_is_fetched_and_handed_to_the_ingest_even_when_not_connected) {
  // No connection row is inserted, so the address can only come from the argument. The two calls
  // are the search and the single message O1.
  serve_inbox(gog, "other@example.com", {{"O1", 1}});
  EXPECT_EQ(value("sync_email", {{"address", "other@example.com"}}),
            "Synced 1 new email thread(s) (1 message(s)) across 1 inbox(es)");
  EXPECT_EQ(accounts_called(gog), std::vector<std::string>(2, "other@example.com"));
}

TEST_F(EmailSync, disconnecting_the_last_active_inbox_switches_gmail_off) {
  serve_inbox(gog, "a@example.com", {{"A1", 1}});
  serve_inbox(gog, "b@example.com", {});
  value("connect_email", {{"address", "a@example.com"}});
  value("connect_email", {{"address", "b@example.com"}});
  // The address is trimmed and lower-cased here too; otherwise it would not match the stored row.
  EXPECT_TRUE(value("disconnect_email", {{"address", " A@Example.com "}}).is_null());
  EXPECT_EQ(setting("email_enabled"), "true");
  EXPECT_EQ(scalar(db, "SELECT status FROM connections WHERE external_id = 'a@example.com'"),
            "disconnected");
  value("disconnect_email", {{"address", "b@example.com"}});
  EXPECT_EQ(setting("email_enabled"), "false");
  // Disconnecting changes the status and the setting but keeps the mail already synced, here the
  // thread A1.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM conversations WHERE platform = 'email'"), "1");
  // Connecting again makes the inbox active once more.
  value("connect_email", {{"address", "a@example.com"}});
  EXPECT_EQ(scalar(db, "SELECT status FROM connections WHERE external_id = 'a@example.com'"),
            "active");
}

TEST_F(EmailSync, the_client_commands_answer_its_accounts_and_where_it_is) {
  // Listing accounts carries no "-a", so this answer is set without an account.
  gog.answer("accounts", {{"accounts", {{{"email", "me@example.com"}, {"services", {"gmail"}}}}}});
  auto accounts = call("gog_auth_list");
  ASSERT_TRUE(accounts && accounts->ok);
  // The client's "email" key comes back as "address".
  EXPECT_EQ(accounts->json, R"([{"address":"me@example.com","services":["gmail"]}])");
  auto status = call("gog_status");
  ASSERT_TRUE(status && status->ok);
  EXPECT_EQ(status->json,
            util::dump_compact(util::Json{{"installed", true},
                                          {"path", testing_support::fake_gog_path().string()}}));
  gog.fail("accounts", 2, "no keyring");
  EXPECT_EQ(error("gog_auth_list"), "gog exited with exit status: 2: no keyring");
}

TEST(EmailPayload, one_account_the_conversations_and_the_fetch_time) {
  // Freezes the clock so that the fetch time in the document can be compared exactly.
  util::time::set_now_for_tests(util::time::parse_rfc3339("2024-05-01T10:00:00.250Z"));
  email::Conversation conversation;
  conversation.conversation_id = "T1";
  conversation.account_id = "email:me@example.com";
  util::Json document = email::email_payload_json(" Me@Example.com", {conversation});
  // Released before the first check, so the tests that follow do not run on the frozen time.
  util::time::set_now_for_tests(std::nullopt);
  EXPECT_EQ(document["_profile"], (util::Json{{"id", "email"}, {"name", "email"}}));
  const util::Json& platform = document["platforms"]["email"];
  // The address is passed on exactly as given, leading space and capitals included; this function
  // does no trimming for the name fields.
  EXPECT_EQ(platform["accounts"],
            util::Json::parse(R"([{"displayName":" Me@Example.com","id":"email:me@example.com",
      "platform":"email","platformUserId":" Me@Example.com","username":" Me@Example.com"}])"));
  EXPECT_EQ(platform["conversations"], util::Json::array({email::to_json(conversation)}));
  EXPECT_EQ(platform["enabled"], true);
  EXPECT_EQ(platform["lastFetched"], "2024-05-01T10:00:00.250+00:00");
  // The two sizes pin the whole shape: a key added to the document or to its platform entry fails
  // here.
  EXPECT_EQ(document.size(), 2u);
  EXPECT_EQ(platform.size(), 4u);
}

// A fetch under way while the store is reset brings back nothing it read: neither the
// conversations nor the people of an inbox that is no longer connected.
TEST_F(EmailSync, a_reset_during_a_fetch_leaves_nothing_of_it_in_the_store) {
  serve_inbox(gog, "me@example.com", {{"T1", 1}});
  value("connect_email", {{"address", "me@example.com"}});
  // Proves that the first sync stored people, so the zero counts at the end show a real removal.
  ASSERT_NE(scalar(db, "SELECT COUNT(*) FROM people"), "0");

  serve_inbox(gog, "me@example.com", {{"T1", 1}, {"T2", 1}});
  // Holds the client on message T2 for two seconds, which leaves time to reset the store in the
  // middle of the fetch.
  gog.fixture("message-T2.sleep", "2", "me@example.com");
  // Starts as a failure, so a sync that never assigns its result cannot pass for a success.
  util::Result<std::string> synced = util::fail("not run");
  std::thread fetch(
      [&] { synced = email::sync_email(fixtures::process_openings(), std::nullopt); });
  // The pid file shows that the client has started on T2. Resetting before that could come ahead
  // of the fetch and would test nothing.
  const auto fetching = gog.folder() / "me@example.com" / "message-T2.pid";
  EXPECT_TRUE(testing_support::eventually([&] { return std::filesystem::exists(fetching); }));
  EXPECT_EQ(value("reset_store")["ok"], true);
  // The thread writes `synced` by reference, so it must have ended before the result is read.
  fetch.join();
  EXPECT_TRUE(synced) << synced.error();
  // The sync itself reports success; only its data is dropped, since the inbox it read for no
  // longer has a connection.
  for (const char* table : {"people", "person_handles", "person_identifiers", "conversations",
                            "messages", "connections"})
    EXPECT_EQ(scalar(db, std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
}

TEST(EmailInTestShell, a_connected_inbox_reaches_the_store_of_the_running_shell) {
  testing_support::TempHome home;
  FakeGog gog(home.path() / "gog");
  // Both messages belong to one thread, so the shell reports two messages but lists a single
  // conversation.
  serve_inbox(gog, "me@example.com", {{"T1", 2}});
  std::filesystem::create_directories(home.path() / "user");
  auto shell = testing_support::TestShellProcess::start(home.path().string(),
                                                        (home.path() / "user").string());
  ASSERT_TRUE(shell);
  // The shell wraps the command's answer in an object with "ok" and "value", so the text is
  // checked inside it.
  auto connected = shell->invoke("connect_email", {{"address", "Me@Example.com"}});
  EXPECT_EQ(
      connected,
      (util::Json{{"ok", true},
                  {"value", "Synced 1 new email thread(s) (2 message(s)) across 1 inbox(es)"}}));
  auto listed = shell->invoke("db_list_conversations", {{"platform", "email"}});
  ASSERT_EQ(listed["ok"], true) << listed.dump();
  ASSERT_EQ(listed["value"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["value"][0]["conversationId"], "T1") << listed.dump();
  EXPECT_EQ(shell->stop(), 0);
}

}  // namespace
