/*
 * Drives actions through approval and through the executor, and checks both the row each one
 * leaves and what reached the outside: a fake osascript, a fake Gmail client or the browser's
 * outbox folder. A test adds an action, then either calls approve_action or marks the row approved
 * in SQL and runs a pass, which acts only while the auto-send setting is "true". The steps of a
 * test share one store, one home folder and the send guard's memory of earlier sends, so many of
 * them age those sends and delete old traces before the next step.
 */
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "app/action_approval.h"
#include "app/action_sending.h"
#include "app/approved_actions.h"
#include "app/periodic_sync.h"
#include "bridge/browser_sends.h"
#include "bridge/extension_commands.h"
#include "bridge/host_files.h"
#include "bridge/outbox.h"
#include "fakes/fake_osascript.h"
#include "fixtures/chat_db.h"
#include "fixtures/gmail_thread.h"
#include "platform/process.h"
#include "sources/imessage.h"
#include "sources/imessage_send.h"
#include "store/settings.h"
#include "support/app_fixture.h"
#include "support/eventually.h"
#include "support/fake_gog.h"
#include "support/test_extension.h"
#include "util/files.h"
#include "util/time.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::exec;
using testing_support::scalar;
using testing_support::TestExtension;

// The guid of the chat with ROWID 12. Actions name that chat by the row number; the Messages
// script must be given this guid.
constexpr const char* kGuid = "iMessage;-;+15550000012";

// The constructor's body uses `db` and `gog`, declared at the end of the class: members are built
// before the body runs. `osascript` and `gog` keep their files in the test's own home folder.
class ActionPipeline : public testing_support::AppFixture {
 protected:
  ActionPipeline() {
    options.actions.period = std::chrono::hours(1);  // passes run only when a test asks
    fixtures::ChatDb chat_db(imessage::chat_db_path());
    chat_db.exec(std::string("INSERT INTO chat (ROWID, guid, chat_identifier) VALUES (12, '") +
                 kGuid + "', '+15550000012')");
    fixtures::seed_gmail_thread(db);
    // Both browser connections belong to the profile "Work", so their commands compete for one
    // outbox. The 'acme' hint has to come back in the Slack command as its workspaceHint.
    exec(db, R"(
      INSERT INTO connections (id, platform, status, enabled, method, external_id, workspace_hint) VALUES
        ('c-ig', 'instagram', 'active', 1, 'extension', 'me', NULL),
        ('c-slack', 'slack', 'active', 1, 'extension', 'me', 'acme');
      INSERT INTO connection_sources (connection_id, chrome_profile_id, is_primary) VALUES
        ('c-ig', 'Work', 1), ('c-slack', 'Work', 1);
      INSERT INTO conversations (platform, conversation_id, account_id, subject, name, connection_id) VALUES
        ('slack', 'D1', NULL, NULL, 'Ann', 'c-slack');
    )");
    // The id in this answer is what a finished Gmail action shows as its result, "done|sent-1|-".
    gog.answer("send", {{"id", "sent-1"}});
  }

  // Adds through the command the application offers, so the row starts as "proposed". Without a
  // type it becomes a reply.
  std::string add(util::Json fields) {
    if (!fields.contains("actionType")) fields["actionType"] = "reply";
    return value("add_action", fields)["id"].get<std::string>();
  }
  // Joins status, result and error, with "-" for NULL, so one comparison also shows that nothing
  // was written to the other two: a fresh action reads "proposed|-|-".
  std::string status(const std::string& id) {
    return scalar(db,
                  "SELECT status || '|' || IFNULL(result, '-') || '|' || IFNULL(error, '-') "
                  "FROM actions WHERE id = '" +
                      id + "'");
  }
  // Writes the row directly and so sends nothing, unlike approve_action. This is how a test leaves
  // an approved action for the executor to find.
  void set_status(const std::string& id, const std::string& to) {
    exec(db, "UPDATE actions SET status = '" + to + "' WHERE id = '" + id + "'");
  }
  // Moves every earlier send out of the send guard's reach.
  void age_sends() {
    // `created_at` moves relative to itself, which keeps the actions in their order of creation;
    // `updated_at` is set from the current time.
    exec(db,
         "UPDATE actions SET updated_at = datetime('now', '-2 days'), "
         "created_at = datetime(created_at, '-2 days')");
  }
  void set(const std::string& key, const std::string& value) {
    exec(db,
         "INSERT OR REPLACE INTO settings (key, value) VALUES ('" + key + "', '" + value + "')");
  }
  // The profile's pending command without its time stamp and attempt, which every command
  // carries; null when there is none.
  util::Json outbox(const std::string& profile = "Work") {
    auto text = util::files::read_text(native_messaging::outbox::command_path(profile),
                                       util::files::FileKind::document);
    if (!text) return nullptr;
    util::Json command = util::Json::parse(*text);
    const std::string* queued_at = util::string_member(command, "_queuedAt");
    // The stamp cannot be predicted, so it is checked for being a readable time here and then
    // removed, which lets the tests compare the remaining command exactly.
    EXPECT_TRUE(queued_at && util::time::parse_rfc3339(*queued_at)) << *text;
    command.erase("_queuedAt");
    command.erase("attemptId");
    return command;
  }
  // Where the action's command stands in the outbox.
  native_messaging::outbox::Place place(const std::string& id) {
    return native_messaging::outbox::place_of(
        [&id](const util::Json& command) { return command.value("actionId", "") == id; });
  }
  // One round of the executor on the calling thread. Tests that need a race call it from a thread
  // of their own.
  void pass() { app::execute_approved_actions(application, backoff); }
  // The same object goes into each pass of a test, so the waits after a refusal carry over from
  // one pass to the next.
  app::RefusalBackoff backoff;
  std::string slack_send(const std::string& target, const std::string& text) {
    return add({{"actionType", "send"},
                {"sourcePlatform", "slack"},
                {"targetRef", target},
                {"payload", text}});
  }
  // The frame that tells a host which profile its browser belongs to.
  static util::Json hello(const std::string& profile) { return {{"_profile", {{"id", profile}}}}; }

  local_state::Connection db = testing_support::open_store();
  fakes::FakeOsascript osascript{home.path() / "bin"};
  testing_support::FakeGog gog{home.path() / "gog"};
};

TEST_F(ActionPipeline, approval_takes_the_branch_of_the_type_and_platform) {
  struct Case {
    util::Json fields;
    // Whether the command answers without an error, which is not whether the action succeeded: the
    // linkedin case is answered normally and its row still ends as "failed".
    bool ok;
    std::string answer;   // the error, or the written "status|result|error"
    std::string reached;  // "osascript", "gog", "outbox" or ""
    // Null where no command may be left. The "ID" inside an expected command is replaced by the
    // action's real id before comparing.
    util::Json outbox = nullptr;
  };
  // The upper-case "REPLY" is approved and goes nowhere, just like a task, because types are
  // matched by exact spelling. The follow cases show that the user name may come from the payload,
  // and that the platform is refused before a missing target matters.
  const std::vector<Case> cases = {
      {{{"actionType", "task"}}, true, "approved|-|-", ""},
      {{{"actionType", "REPLY"},
        {"sourcePlatform", "imessage"},
        {"targetRef", "12"},
        {"payload", "hi"}},
       true,
       "approved|-|-",
       ""},
      {{{"sourcePlatform", "imessage"}, {"targetRef", "12"}, {"payload", "hi there"}},
       true,
       "done|-|-",
       "osascript"},
      {{{"sourcePlatform", "email"}, {"targetRef", "T1"}, {"payload", "Sounds good"}},
       true,
       "done|sent-1|-",
       "gog"},
      {{{"sourcePlatform", "gmail"}, {"targetRef", "T1"}, {"payload", "See you"}},
       true,
       "done|sent-1|-",
       "gog"},
      {{{"actionType", "send"},
        {"sourcePlatform", "slack"},
        {"targetRef", "D1"},
        {"payload", "yo"}},
       true,
       "executing|-|-",
       "outbox",
       {{"actionId", "ID"},
        {"conversationId", "D1"},
        {"platform", "slack"},
        {"text", "yo"},
        {"type", "send_message"},
        {"workspaceHint", "acme"}}},
      {{{"actionType", "delegate"},
        {"sourcePlatform", "linkedin"},
        {"targetRef", "L1"},
        {"payload", "x"}},
       true,
       "failed|-|No connected browser for linkedin",
       ""},
      {{{"actionType", "follow"}, {"sourcePlatform", "instagram"}, {"payload", "neo"}},
       true,
       "executing|-|-",
       "outbox",
       {{"actionId", "ID"},
        {"platform", "instagram"},
        {"type", "follow_user"},
        {"username", "neo"}}},
      {{{"actionType", "follow"}, {"sourcePlatform", "linkedin"}, {"targetRef", "neo"}},
       false,
       "follow is only supported for instagram",
       ""},
      {{{"actionType", "follow"}, {"sourcePlatform", "instagram"}},
       false,
       "Action missing platform/target to follow",
       ""},
      {{{"sourcePlatform", "imessage"}, {"targetRef", "12"}},
       false,
       "Action missing platform/target/payload to send",
       ""},
      // No bridge installed: the bridge's own start error, the status unchanged.
      {{{"sourcePlatform", "whatsapp"}, {"targetRef", "w1"}, {"payload", "hey"}},
       false,
       "whatsapp sidecar not built - ",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields.dump());
    // Several cases write to the same chat or thread; without this the send guard could refuse the
    // later ones as too soon.
    age_sends();
    // An old command would be taken for this case's own, and a new one would have to wait behind
    // it.
    fs::remove(native_messaging::outbox::command_path("Work"));
    // The fake records its arguments here; with the record gone, `last_args` is empty until the
    // next run.
    fs::remove_all(home.path() / "bin" / "osascript.argc");
    // The Gmail fake's calls add up over the cases, so each case compares with the count before
    // it.
    const size_t gog_calls = gog.calls().size();
    const std::string id = add(c.fields);
    auto answer = call("approve_action", {{"id", id}, {"approve", true}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->ok, c.ok) << answer->json;
    if (c.ok)
      EXPECT_EQ(status(id), c.answer);
    else
      EXPECT_TRUE(util::Json::parse(answer->json).get<std::string>().starts_with(c.answer))
          << answer->json;
    if (!c.ok) {
      // An approval answered with an error must leave the action open to another try.
      EXPECT_EQ(status(id), "proposed|-|-");
    }
    EXPECT_EQ(osascript.last_args().has_value(), c.reached == "osascript");
    if (c.reached == "osascript") {
      // The target "12" has been looked up in the chat database: the script receives the guid, not
      // the row number.
      EXPECT_EQ(*osascript.last_args(),
                (std::vector<std::string>{"-e", imessage_send::kSendScript, kGuid, "hi there"}));
    }
    EXPECT_EQ(gog.calls().size(), gog_calls + (c.reached == "gog" ? 1 : 0));
    if (c.reached == "gog") {
      const auto args = gog.calls().back();
      // The action names only the thread; the recipient has to come from the seeded conversation.
      EXPECT_NE(std::find(args.begin(), args.end(), "--to=bob@example.com"), args.end());
      EXPECT_NE(
          std::find(args.begin(), args.end(), "--body=" + c.fields["payload"].get<std::string>()),
          args.end());
    }
    util::Json expected = c.outbox;
    if (expected.is_object()) expected["actionId"] = id;
    EXPECT_EQ(outbox(), expected);
  }
}

TEST_F(ActionPipeline, an_outside_row_with_an_unknown_status_answers_as_no_action) {
  // A valid neighbour, so that the listing can be seen to drop the odd row alone rather than come
  // back empty or fail.
  const std::string good = add({{"sourcePlatform", "imessage"}, {"targetRef", "12"}});
  exec(db,
       "INSERT INTO actions (id, created_by, type, status) VALUES ('odd', 'agent', 'reply', "
       "'weird')");
  const util::Json listed = value("list_actions", {{"limit", 100}});
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["id"], good);
  // Approving and rejecting look the action up in different ways, hence the two texts. For a
  // rejection, the odd row is answered exactly like the id "nope", which has no row.
  EXPECT_EQ(error("approve_action", {{"id", "odd"}, {"approve", true}}), "No action odd");
  EXPECT_EQ(error("approve_action", {{"id", "odd"}, {"approve", false}}),
            "Failed to load action: Query returned no rows");
  EXPECT_EQ(error("approve_action", {{"id", "nope"}, {"approve", false}}),
            "Failed to load action: Query returned no rows");
  // Neither attempt may change a status that the application does not understand.
  EXPECT_EQ(scalar(db, "SELECT status FROM actions WHERE id = 'odd'"), "weird");
}

TEST_F(ActionPipeline, approval_refusals_leave_the_status_as_it_was) {
  util::Json reply = {{"sourcePlatform", "imessage"}, {"targetRef", "12"}, {"payload", "one"}};
  const std::string first = add(reply);
  EXPECT_TRUE(value("approve_action", {{"id", first}, {"approve", true}}).is_object());
  reply["payload"] = "two";
  const std::string second = add(reply);
  // The first reply to the chat has just gone out, so a second one straight after it meets the
  // send guard.
  EXPECT_EQ(error("approve_action", {{"id", second}, {"approve", true}}),
            local_state::kTooSoonRefusal);
  EXPECT_EQ(status(second), "proposed|-|-");

  // An outbox that cannot be written: its error is the answer.
  age_sends();
  // The folder has to go first, since the next step puts a plain file at its path. With a file
  // there, no command can be written below it.
  fs::remove_all(native_messaging::outbox::outbox_dir());
  { std::ofstream(native_messaging::outbox::outbox_dir()) << "not a folder"; }
  const std::string browser = add({{"actionType", "send"},
                                   {"sourcePlatform", "slack"},
                                   {"targetRef", "D1"},
                                   {"payload", "yo"}});
  EXPECT_FALSE(error("approve_action", {{"id", browser}, {"approve", true}}).empty());
  EXPECT_EQ(status(browser), "proposed|-|-");

  // A channel failure puts back the status found.
  osascript.plays(1, "execution error: boom (-1)");
  const std::string failing =
      add({{"sourcePlatform", "imessage"}, {"targetRef", "12"}, {"payload", "f"}});
  // Starts from "rejected" rather than the usual "proposed", so that an approval which always put
  // back "proposed" would be caught.
  set_status(failing, "rejected");
  EXPECT_FALSE(error("approve_action", {{"id", failing}, {"approve", true}}).empty());
  EXPECT_EQ(status(failing), "rejected|-|-");

  // A send too long for the browser is refused where it is approved, naming the limit, and never
  // queued; the executor fails it with the same text.
  fs::remove(native_messaging::outbox::outbox_dir());
  age_sends();
  // 2 << 20 is 2,097,152 characters, twice the limit of 1,048,576 that the refusal names. Only the
  // first two digits of the refused size are compared below.
  const std::string big = slack_send("D1", std::string(2 << 20, 'x'));
  const std::string refused = error("approve_action", {{"id", big}, {"approve", true}});
  EXPECT_TRUE(refused.starts_with("Too long for the browser: 20")) << refused;
  EXPECT_NE(refused.find("at most 1048576"), std::string::npos);
  EXPECT_EQ(status(big), "proposed|-|-");
  EXPECT_EQ(place(big), native_messaging::outbox::Place::nowhere);
  set("agent_autosend_enabled", "true");
  // The same action now goes through the executor, whose error must equal the text the approval
  // answered with.
  set_status(big, "approved");
  pass();
  EXPECT_EQ(status(big), "failed|-|" + refused);
  EXPECT_EQ(place(big), native_messaging::outbox::Place::nowhere);
}

// An approved send whose command the outbox refuses for good is failed once with the refusal's
// text: pass after pass it is not claimed again, and it keeps the one attempt it had.
TEST_F(ActionPipeline, a_command_the_outbox_refuses_for_good_fails_its_send_once) {
  // Each case breaks the outbox in its own way through `refuse` and names the conversation whose
  // send then meets the break.
  struct Case {
    const char* what;
    std::function<void()> refuse;
    const char* target;
  } cases[] = {
      {"the queue's folder is a file",
       [&] {
         // Puts a plain file where the queue's folder belongs. An ASSERT in here leaves only the
         // lambda, not the test.
         ASSERT_TRUE(util::files::create_dirs(native_messaging::outbox::outbox_dir()));
         ASSERT_TRUE(util::files::write_atomic(native_messaging::outbox::queue_root(), "x"));
       },
       "D1"},
      {"a profile id over the limit",
       [&] {
         // Sets up a whole route of its own, from connection to profile to conversation, so that
         // only sends to 'D-long' meet the profile id of 2,000 characters.
         exec(db,
              "INSERT INTO connections (id, platform, status, enabled, method, external_id) "
              "VALUES ('c-long', 'slack', 'active', 1, 'extension', 'long'); "
              "INSERT INTO connection_sources (connection_id, chrome_profile_id, is_primary) "
              "VALUES ('c-long', '" +
                  std::string(2000, 'p') +
                  "', 1); "
                  "INSERT INTO conversations (platform, conversation_id, name, connection_id) "
                  "VALUES ('slack', 'D-long', 'Long', 'c-long')");
       },
       "D-long"},
  };
  set("agent_autosend_enabled", "true");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.refuse();
    age_sends();
    // The text differs from case to case, so no send repeats an earlier one.
    const std::string id = slack_send(c.target, std::string("refused ") + c.what);
    set_status(id, "approved");
    pass();
    const std::string failed = status(id);
    EXPECT_TRUE(failed.starts_with("failed|-|")) << failed;
    // The row must hold some text after the last bar; its wording is left open, since the two
    // cases fail for different reasons.
    EXPECT_GT(failed.size(), std::string("failed|-|").size()) << "the refusal is told";
    // A row claimed again would get a further attempt or another error, and both are compared
    // below.
    for (int more = 0; more < 5; ++more) pass();
    EXPECT_EQ(status(id), failed);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM action_attempts WHERE action_id = '" + id + "'"),
              "1");
    // Clears the file or folder this case left, so that the next case fails for its own reason
    // only.
    fs::remove_all(native_messaging::outbox::queue_root());
  }
}

// A queue with no place left refuses for now: the send keeps its one attempt and is tried again
// after a wait that doubles from 5 s up to 5 minutes, not on every pass.
TEST_F(ActionPipeline, a_command_the_outbox_refuses_for_now_is_tried_again_after_a_growing_wait) {
  // The profile's queue folder has the name its command file carries after "cmd-".
  const fs::path slot = native_messaging::outbox::command_path("Work");
  // A command file "cmd-X.json" has the stem "cmd-X"; cutting the first four characters leaves
  // "X", the name of the queue's folder.
  const fs::path queue = native_messaging::outbox::queue_root() /
                         slot.stem().string().substr(std::string("cmd-").size());
  ASSERT_TRUE(util::files::create_dirs(native_messaging::outbox::outbox_dir()));
  ASSERT_TRUE(util::files::create_dirs(queue));
  // Fills the profile's command slot, so that a new command has to go to the queue. The very high
  // number of the file written next leaves no place behind it there.
  ASSERT_TRUE(util::files::write_atomic(slot, R"({"type":"waiting"})"));
  ASSERT_TRUE(
      util::files::write_atomic(queue / "09999999999999999999.json", R"({"type":"waiting"})"));
  set("agent_autosend_enabled", "true");
  const std::string id = slack_send("D1", "queued later");
  set_status(id, "approved");
  // The start of the log line a refusal leaves; counting it tells how often the executor really
  // tried, which the row does not show.
  const std::string tried = "approved action " + id + ":";
  const auto start = util::time::now();
  // Refusals fall at 0, 5, 15, 35, 75, 155, 315, 615 and 915 s, so the waits are 5, 10, 20, 40,
  // 80, 160 and then 300 s twice, where doubling would have given 320. Pairs such as 4 s and 5 s
  // check that a pass just before the due time does nothing.
  struct Pass {
    std::chrono::seconds at;  // after the first refusal
    size_t tries;             // refusals so far
  } passes[] = {{0s, 1},   {0s, 1},   {4s, 1},   {5s, 2},   {14s, 2},  {15s, 3},
                {34s, 3},  {35s, 4},  {75s, 5},  {155s, 6}, {314s, 6}, {315s, 7},
                {614s, 7}, {615s, 8}, {914s, 8}, {915s, 9}};
  for (const Pass& p : passes) {
    // The clock is set, not waited for, and counted from `start`, so each row of the table is
    // exact.
    util::time::set_now_for_tests(start + p.at);
    pass();
    EXPECT_EQ(log.count(tried), p.tries) << "pass at " << p.at.count() << " s";
    // After each refusal the action is back at "approved" with no error, ready for the next due
    // pass.
    EXPECT_EQ(status(id), "approved|-|-");
  }
  // Nine tries, one attempt: a refusal for now must not use up a new one.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM action_attempts WHERE action_id = '" + id + "'"), "1");

  // Once the queue has room, the next due pass hands the command over with the same attempt.
  fs::remove_all(queue);
  fs::remove(slot);
  // The last refusal was at 915 s and the wait stays at 300 s, so 1,215 s is the first moment the
  // send is due again.
  util::time::set_now_for_tests(start + 1215s);
  pass();
  // Hands the clock back to the system; the time set above would otherwise stay fixed for the
  // whole process.
  util::time::set_now_for_tests(std::nullopt);
  EXPECT_EQ(status(id), "executing|-|-");
  EXPECT_EQ(outbox()["actionId"], id);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM action_attempts WHERE action_id = '" + id + "'"), "1");
}

TEST_F(ActionPipeline, a_send_under_way_or_done_is_not_carried_out_again) {
  const std::string direct =
      add({{"sourcePlatform", "imessage"}, {"targetRef", "12"}, {"payload", "hi"}});
  const std::string browser = add({{"actionType", "send"},
                                   {"sourcePlatform", "slack"},
                                   {"targetRef", "D1"},
                                   {"payload", "yo"}});
  ASSERT_TRUE(value("approve_action", {{"id", direct}, {"approve", true}}).is_object());
  age_sends();
  ASSERT_TRUE(value("approve_action", {{"id", browser}, {"approve", true}}).is_object());
  ASSERT_EQ(status(direct), "done|-|-");
  ASSERT_EQ(status(browser), "executing|-|-");
  // Both channels' traces are removed, so anything found at the end would come from a second send.
  fs::remove(home.path() / "bin" / "osascript.argc");
  fs::remove(native_messaging::outbox::command_path("Work"));
  // Ages the sends so that a refusal can come only from the action's own status and not from the
  // send guard.
  age_sends();
  EXPECT_EQ(error("approve_action", {{"id", direct}, {"approve", true}}),
            "Action " + direct + " was already sent");
  EXPECT_EQ(error("approve_action", {{"id", browser}, {"approve", true}}),
            "Action " + browser + " is being sent right now");
  EXPECT_FALSE(osascript.last_args());
  EXPECT_TRUE(outbox().is_null());
  EXPECT_EQ(status(direct), "done|-|-");
  EXPECT_EQ(status(browser), "executing|-|-");
}

TEST_F(ActionPipeline, a_gmail_send_whose_client_leaves_a_helper_running_is_done_and_sent_once) {
  // The client ends while a helper it started lives on and may keep the client's output open.
  gog.leave_helper("send", 70);
  const std::string id =
      add({{"sourcePlatform", "gmail"}, {"targetRef", "T1"}, {"payload", "See you"}});
  // From the client's last steps on, the approval waits for nothing but the client's end, not
  // for the helper's outputs (their collection would take 3 s).
  testing_support::HelperLeft helper(gog, "send");
  auto answer = call("approve_action", {{"id", id}, {"approve", true}});
  // Taken before any check, so that only the approval's own time is measured.
  const auto returned = std::chrono::steady_clock::now();
  const auto left = helper.at();
  ASSERT_TRUE(left) << "the client left no helper";
  // Two seconds lie below the 3 s that collecting the helper's outputs would take, so an approval
  // that waits for them fails here.
  EXPECT_LT(returned - *left, 2s);
  ASSERT_TRUE(answer && answer->ok) << (answer ? answer->json : "unknown");
  EXPECT_EQ(status(id), "done|sent-1|-");
  // The leftover helper must not be taken for a failure that calls for another send.
  EXPECT_EQ(gog.calls().size(), 1u);
}

// An argument vector ends each value at its first NUL, so such a text would go out cut short.
TEST_F(ActionPipeline, text_that_cannot_travel_whole_is_refused_before_anything_runs) {
  // char(0) puts the NUL into the stored text. One row carries it in the subject and one in the
  // sender, which a reply turns into its recipient.
  exec(db, R"(
    INSERT INTO conversations (platform, conversation_id, account_id, subject, name, connection_id) VALUES
      ('email', 'T-subject', 'email:home@example.com', 'Lunch' || char(0) || 'Bcc: x@example.com', NULL, 'c-mail'),
      ('email', 'T-sender', 'email:home@example.com', 'Plans', NULL, 'c-mail');
    INSERT INTO messages (platform, conversation_id, message_id, sender_id, is_from_me, timestamp) VALUES
      ('email', 'T-subject', 'm2', 'bob@example.com', 0, '2024-01-01T10:00:00.000Z'),
      ('email', 'T-sender', 'm3', 'bob@example.com' || char(0) || 'eve@example.com', 0, '2024-01-01T10:00:00.000Z');
  )");
  // The length is given because a string built from the bare literal would stop at the NUL. The 53
  // characters are 20 before it, the NUL itself and 32 after.
  const std::string cut("Yes, see you at noon\0 -- but only if it does not rain", 53);
  struct Case {
    util::Json fields;
    std::string error;
  };
  // Each case puts the NUL into a different value. The last is refused as no ROWID at all: read
  // only up to its NUL it would be "12", an existing chat.
  const std::vector<Case> cases = {
      {{{"sourcePlatform", "gmail"}, {"targetRef", "T1"}, {"payload", cut}},
       "message text contains a NUL character"},
      {{{"sourcePlatform", "gmail"}, {"targetRef", "T-subject"}, {"payload", "ok"}},
       "subject contains a NUL character"},
      {{{"sourcePlatform", "gmail"}, {"targetRef", "T-sender"}, {"payload", "ok"}},
       "recipient contains a NUL character"},
      {{{"sourcePlatform", "gmail"},
        {"targetRef", std::string("T1\0x", 4)},
        {"sourceMessageId", "m1"},
        {"payload", "ok"}},
       "thread id contains a NUL character"},
      {{{"sourcePlatform", "imessage"}, {"targetRef", "12"}, {"payload", cut}},
       "message text contains a NUL character"},
      {{{"sourcePlatform", "imessage"}, {"targetRef", std::string("12\0", 3)}, {"payload", "ok"}},
       "iMessage conversation id is not a chat ROWID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const std::string id = add(c.fields);
    EXPECT_EQ(error("approve_action", {{"id", id}, {"approve", true}}), c.error);
    EXPECT_EQ(status(id), "proposed|-|-");
  }
  // Checked once for all cases: neither client was started, not even for a moment.
  EXPECT_TRUE(gog.calls().empty());
  EXPECT_FALSE(osascript.last_args());

  // The executor writes the refusal as the action's error; still nothing runs.
  set("agent_autosend_enabled", "true");
  const std::string approved =
      add({{"sourcePlatform", "gmail"}, {"targetRef", "T1"}, {"payload", cut}});
  set_status(approved, "approved");
  pass();
  EXPECT_EQ(status(approved), "failed|-|message text contains a NUL character");
  EXPECT_TRUE(gog.calls().empty());
}

TEST_F(ActionPipeline, a_subject_with_line_breaks_reaches_the_client_as_one_line) {
  // The subject holds the three kinds of line break: CR LF, LF alone and CR alone. Each has to
  // become one blank, so the CR LF pair must not leave two.
  exec(db, R"(
    INSERT INTO conversations (platform, conversation_id, account_id, subject, name, connection_id) VALUES
      ('email', 'T-lines', 'email:home@example.com',
       'Lunch' || char(13, 10) || 'Bcc: x@example.com' || char(10) || 'X: y' || char(13) || 'end', NULL, 'c-mail');
    INSERT INTO messages (platform, conversation_id, message_id, sender_id, is_from_me, timestamp) VALUES
      ('email', 'T-lines', 'm4', 'bob@example.com', 0, '2024-01-01T10:00:00.000Z');
  )");
  const std::string id =
      add({{"sourcePlatform", "gmail"}, {"targetRef", "T-lines"}, {"payload", "Two\nlines"}});
  ASSERT_TRUE(value("approve_action", {{"id", id}, {"approve", true}}).is_object());
  ASSERT_EQ(gog.calls().size(), 1u);
  const auto args = gog.calls().back();
  EXPECT_NE(std::find(args.begin(), args.end(), "--subject=Re: Lunch Bcc: x@example.com X: y end"),
            args.end());
  // The body is the user's own text and keeps its line break.
  EXPECT_NE(std::find(args.begin(), args.end(), "--body=Two\nlines"), args.end());
}

TEST_F(ActionPipeline, only_the_newest_thousand_can_be_approved_and_any_id_can_be_rejected) {
  // Makes 1,001 actions a minute apart, numbered from the oldest. Number 1 therefore falls just
  // outside the newest thousand, and number 2 is the last one inside.
  exec(db, R"(
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1001)
    INSERT INTO actions (id, created_by, type, status, created_at, updated_at)
    SELECT printf('act_%012d', i), 'user', 'task', 'proposed',
           datetime('2024-01-01', '+' || i || ' minutes'), datetime('now') FROM n;
  )");
  const std::string oldest = "act_000000000001";
  // Approval looks only among the newest thousand and takes the oldest for missing; the rejection
  // after it finds the same row by its id.
  EXPECT_EQ(error("approve_action", {{"id", oldest}, {"approve", true}}), "No action " + oldest);
  EXPECT_EQ(value("approve_action", {{"id", oldest}, {"approve", false}})["status"], "rejected");
  EXPECT_EQ(value("approve_action", {{"id", "act_000000000002"}, {"approve", true}})["status"],
            "approved");
  EXPECT_EQ(error("approve_action", {{"id", "act_nothing"}, {"approve", false}}),
            "Failed to load action: Query returned no rows");
}

TEST_F(ActionPipeline, the_executor_runs_only_while_auto_send_is_exactly_true) {
  // A follow on this platform always fails once it is tried, so the change from "approved" to
  // "failed" shows that the executor ran, with no channel involved.
  const std::string follow =
      add({{"actionType", "follow"}, {"sourcePlatform", "x"}, {"targetRef", "neo"}});
  set_status(follow, "approved");
  // The empty string stands for a setting that was never written. "True" shows that the comparison
  // minds upper and lower case.
  for (const char* setting : {"", "false", "True"}) {
    SCOPED_TRACE(setting);
    if (*setting) set("agent_autosend_enabled", setting);
    pass();
    EXPECT_EQ(status(follow), "approved|-|-");
  }
  set("agent_autosend_enabled", "true");
  pass();
  EXPECT_EQ(status(follow), "failed|-|follow is only supported for instagram");
}

TEST_F(ActionPipeline, the_executor_takes_the_twenty_newest_approved_and_skips_incomplete_sends) {
  set("agent_autosend_enabled", "true");
  const std::string send =
      add({{"sourcePlatform", "imessage"}, {"targetRef", "12"}, {"payload", "hi"}});
  // Has no payload, so there is nothing to send.
  const std::string empty = add({{"sourcePlatform", "imessage"}, {"targetRef", "12"}});
  // Puts both replies an hour back, which makes the tasks added next the newer ones.
  exec(db, "UPDATE actions SET status = 'approved', created_at = datetime('now', '-1 hour')");
  // Twenty tasks fill the executor's whole batch, so the older send is not even looked at in the
  // first pass.
  for (int i = 0; i < 20; ++i) set_status(add({{"actionType", "task"}}), "approved");
  pass();
  EXPECT_EQ(status(send), "approved|-|-");
  EXPECT_FALSE(osascript.last_args());
  // With two tasks done, 18 approved ones remain, which leaves room in the batch for exactly the
  // two replies.
  exec(db,
       "UPDATE actions SET status = 'done' WHERE type = 'task' AND rowid IN "
       "(SELECT rowid FROM actions WHERE type = 'task' LIMIT 2)");
  pass();
  EXPECT_EQ(status(send), "done|-|-");
  // An incomplete send is left as it is, neither failed nor claimed.
  EXPECT_EQ(status(empty), "approved|-|-");
  EXPECT_TRUE(osascript.last_args());
}

TEST_F(ActionPipeline, approval_and_the_executor_racing_on_one_action_send_it_once) {
  set("agent_autosend_enabled", "true");
  // A slow Messages send that counts its runs.
  const fs::path bin = home.path() / "bin";
  {
    // Takes the place of the fake. It adds a line for each run, and its sleep holds the send open
    // long enough for the other side to arrive in the middle of it.
    std::ofstream script(bin / "osascript");
    script << "#!/bin/sh\necho run >> '" << (bin / "runs").string() << "'\nsleep 0.2\n";
  }
  auto* whatsapp = application.state<app::WhatsAppState>();
  auto* state = application.state<app::AppState>();
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    age_sends();
    const std::string id = add({{"sourcePlatform", "imessage"},
                                {"targetRef", "12"},
                                {"payload", "r" + std::to_string(round)}});
    set_status(id, "approved");
    // The executor and the approval below both try to claim the same row. The approval's answer is
    // dropped because either side may win.
    std::thread executor([&] { pass(); });
    (void)app::approve_action(*state, *whatsapp, id, true);
    executor.join();
    // Read only after the join, when both sides have finished, so no claim is still open.
    EXPECT_EQ(status(id).substr(0, 5), "done|");
  }
  std::ifstream runs(bin / "runs");
  int count = 0;
  for (std::string line; std::getline(runs, line);) ++count;
  // One line for each round: a lost send would give fewer than eight, a double send more.
  EXPECT_EQ(count, kRounds);
}

TEST_F(ActionPipeline, a_status_write_failing_after_the_send_never_sends_again) {
  set("agent_autosend_enabled", "true");
  // Only the change to 'done' is refused. The claim before the send still succeeds, so the message
  // goes out and just the record of it fails.
  exec(db,
       "CREATE TRIGGER refuse_done BEFORE UPDATE OF status ON actions WHEN NEW.status = 'done' "
       "BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  const std::string id =
      add({{"sourcePlatform", "imessage"}, {"targetRef", "12"}, {"payload", "once"}});
  set_status(id, "approved");
  pass();
  ASSERT_TRUE(osascript.last_args());
  // With the old record deleted, arguments found after the next pass would prove a second send.
  fs::remove(home.path() / "bin" / "osascript.argc");
  age_sends();
  pass();
  EXPECT_FALSE(osascript.last_args());
  // The row stays at "executing", which the executor does not pick up. A missing record is
  // accepted here in place of a message sent twice.
  EXPECT_EQ(status(id), "executing|-|-");
}

// A browser that is closed: a Slack send waits for it. Nothing for the profile replaces it: a
// fetch, the periodic sync and a second send wait behind it (a sync replacing the fetch, as a
// newer command that carries no action does), and the host that starts relays them in order.
TEST_F(ActionPipeline, commands_for_a_profile_wait_behind_a_send_and_follow_it_in_order) {
  // Makes the profile known to the application although no host runs for it yet.
  native_messaging::touch_instance("Work", std::nullopt, std::nullopt, true);
  const std::string first = slack_send("D1", "one");
  EXPECT_EQ(value("approve_action", {{"id", first}, {"approve", true}})["status"], "executing");
  EXPECT_TRUE(value("request_conversation_fetch", {{"platform", "slack"}, {"conversationId", "D1"}})
                  .is_string());
  app::periodic_sync(application);
  age_sends();
  const std::string second = slack_send("D1", "two");
  EXPECT_EQ(value("approve_action", {{"id", second}, {"approve", true}})["status"], "executing");
  // The slot still holds the first send, so neither the fetch, the sync nor the second send has
  // replaced it.
  EXPECT_EQ(outbox()["actionId"], first);

  TestExtension browser;
  browser.send(hello("Work"));
  std::vector<std::string> relayed;
  // Ends after three commands, or earlier when nothing more arrives; the comparison below then
  // shows what is missing.
  while (auto frame = browser.receive()) {
    if ((*frame)["type"] == "send_message") {
      relayed.push_back((*frame)["actionId"]);
      // Answers each send as the browser would. The "m" given here becomes the result in
      // "done|m|-".
      browser.send({{"type", "send_result"},
                    {"actionId", (*frame)["actionId"]},
                    {"ok", true},
                    {"messageId", "m"}});
    } else {
      relayed.push_back((*frame)["type"]);
    }
    if (relayed.size() == 3) break;
  }
  // The fetch is absent because the sync took its place, while both sends kept theirs.
  EXPECT_EQ(relayed, (std::vector<std::string>{first, "sync_request", second}));
  // The host handles the answer in its own time, so the row is polled. The first send was answered
  // earlier and can then be read at once.
  EXPECT_TRUE(testing_support::eventually([&] { return status(second) == "done|m|-"; }))
      << status(second);
  EXPECT_EQ(status(first), "done|m|-");
}

// Rejected while the browser is closed: the waiting command is withdrawn, and two hosts that start
// for the profile relay only what is queued later.
TEST_F(ActionPipeline, a_send_rejected_while_it_waits_is_never_relayed) {
  const std::string id = slack_send("D1", "never");
  ASSERT_EQ(value("approve_action", {{"id", id}, {"approve", true}})["status"], "executing");
  EXPECT_EQ(value("approve_action", {{"id", id}, {"approve", false}})["status"], "rejected");
  TestExtension a;
  TestExtension b;
  for (auto* host : {&a, &b}) {
    host->send(hello("Work"));
    host->send({{"type", "ping"}});
    // The pong must be the first frame from each host: a withdrawn command still lying in the
    // outbox could have come before it.
    ASSERT_EQ(host->receive(), (util::Json{{"type", "pong"}}));
  }
  // Something queued after the rejection, to show that the hosts do relay and were not merely
  // silent.
  EXPECT_TRUE(value("ping_extension", {{"profileId", "Work"}}).is_string());
  std::optional<util::Json> frame;
  // Either host may take the command, so both are asked in turn, a tenth of a second each.
  ASSERT_TRUE(testing_support::eventually([&] {
    for (auto* host : {&a, &b})
      if ((frame = host->receive(std::chrono::milliseconds(100)))) return true;
    return false;
  }));
  EXPECT_EQ((*frame)["type"], "ping");
  EXPECT_EQ(status(id), "rejected|-|-");
}

// The user rejects while the executor hands approved sends to the browser: each reject answered
// "rejected" left no command behind, and each refused one left its command waiting.
TEST_F(ActionPipeline, a_reject_racing_the_executor_tells_the_truth) {
  set("agent_autosend_enabled", "true");
  // Who comes first is up to the scheduler, so the race is run 25 times and both outcomes are
  // accepted, as long as answer, row and outbox agree.
  for (int round = 0; round < 25; ++round) {
    age_sends();
    const std::string id = slack_send("D1", "race " + std::to_string(round));
    set_status(id, "approved");
    std::thread executor([&] { pass(); });
    auto answer = call("approve_action", {{"id", id}, {"approve", false}});
    executor.join();
    ASSERT_TRUE(answer);
    // Looked up after the join, since the executor may still be writing the command before that.
    const bool waiting = place(id) == native_messaging::outbox::Place::waiting;
    if (answer->ok) {
      EXPECT_EQ(status(id), "rejected|-|-") << round;
      EXPECT_FALSE(waiting) << round;
    } else {
      // A refused rejection means that the executor had claimed the send first, so its command has
      // to be there.
      EXPECT_EQ(status(id), "executing|-|-") << round;
      EXPECT_TRUE(waiting) << round;
    }
    (void)native_messaging::withdraw_action_command(id);
  }
}

// The user rejects each of many Gmail replies while the executor sends them: a reply answered
// "rejected" was never sent, and every other one was sent once and is "done".
TEST_F(ActionPipeline, a_reject_racing_direct_sends_tells_the_truth) {
  set("agent_autosend_enabled", "true");
  // Past the send guard's spacing for every send.
  util::time::set_now_for_tests(util::time::now() + std::chrono::hours(24 * 30));
  // More than the twenty a pass takes, so the rejections run against several passes.
  constexpr int kActions = 50;
  std::vector<std::string> ids;
  for (int i = 0; i < kActions; ++i) {
    ids.push_back(add({{"sourcePlatform", "gmail"},
                       {"targetRef", "T1"},
                       {"payload", "reply " + std::to_string(i)}}));
    set_status(ids.back(), "approved");
  }
  // Passes go on until no row is approved; each one ends up either rejected or sent, so the loop
  // ends. Until the join, only this thread uses `db`.
  std::thread executor([&] {
    while (scalar(db, "SELECT COUNT(*) FROM actions WHERE status = 'approved'") != "0") pass();
  });
  std::vector<bool> rejected;
  for (auto it = ids.begin(); it != ids.end(); ++it) {
    auto answer = call("approve_action", {{"id", *it}, {"approve", false}});
    // Kept by position, so that each answer can be compared with what became of the same reply.
    rejected.push_back(answer && answer->ok);
  }
  executor.join();
  util::time::set_now_for_tests(std::nullopt);
  // A multiset keeps repeats, so a reply sent twice counts as two. "--body=" has seven characters,
  // and the rest is the text, different for each reply.
  std::multiset<std::string> sent;
  for (const auto& args : gog.calls())
    for (const std::string& arg : args)
      if (arg.starts_with("--body=")) sent.insert(arg.substr(7));
  for (int i = 0; i < kActions; ++i) {
    const std::string text = "reply " + std::to_string(i);
    // Five characters are enough to tell the outcomes apart and leave out the result that follows
    // "done|".
    EXPECT_EQ(status(ids[i]).substr(0, 5), rejected[i] ? "rejec" : "done|") << i;
    EXPECT_EQ(sent.count(text), rejected[i] ? 0u : 1u) << i;
  }
}

// Rejecting a send that is going out would answer "rejected" for a message that then leaves.
TEST_F(ActionPipeline, a_rejection_while_the_send_goes_out_is_refused_and_the_send_ends_done) {
  // Keeps the fake client busy for a second, which gives the rejection time to arrive during the
  // send.
  gog.fixture("send.sleep", "1");
  const std::string id = add({{"sourcePlatform", "gmail"}, {"targetRef", "T1"}, {"payload", "Hi"}});
  std::thread approving([&] { (void)call("approve_action", {{"id", id}, {"approve", true}}); });
  // The pid file shows that the client has started. A rejection before that could still succeed,
  // and the test would check the wrong case.
  ASSERT_TRUE(testing_support::eventually([&] { return fs::exists(gog.folder() / "send.pid"); }));
  EXPECT_EQ(error("approve_action", {{"id", id}, {"approve", false}}),
            "Action " + id + " is being sent right now");
  approving.join();
  // The refused rejection must leave no mark: the send completes and records its result as usual.
  EXPECT_EQ(status(id), "done|sent-1|-");
}

}  // namespace
