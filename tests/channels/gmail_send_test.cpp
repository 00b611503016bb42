/*
 * Checks how a stored reply action becomes an e-mail: resolving picks the inbox, recipient,
 * subject and draft mode from the store, and executing hands these with a separate body to the
 * fake client. Resolving comes first and reads the store as it is at that moment, so tests change
 * rows or settings before it. Some tests skip it and give the sender a request built by hand, to
 * check recipients, answers and the time limit alone.
 */
#include "channels/gmail_send.h"

#include <gtest/gtest.h>

#include "store/connections.h"
#include "store/settings.h"
#include "support/fake_gog.h"
#include "support/temp_home.h"

namespace {

using testing_support::exec;
using testing_support::FakeGog;
using Calls = std::vector<std::vector<std::string>>;

// Each test starts from the same seeded store. The members are built before the constructor body
// runs, so `db` is open when the rows go in.
class GmailSend : public testing::Test {
 protected:
  GmailSend() {
    // Each row serves one case: c-old is disconnected, c-off is disabled, c-slack is on another
    // platform. In T-home the newest message is the user's own. In T-twice, m4 is newer than m5 by
    // timestamp although its id and its place come first, so choosing by id or insertion order
    // would give a different sender. T-none has no account, and its sender starts with a dash.
    exec(db, R"(
      INSERT INTO connections (id, platform, status, enabled, method, external_id) VALUES
        ('c-work', 'email', 'active', 1, 'local', 'work@example.com'),
        ('c-home', 'email', 'active', 1, 'local', 'home@example.com'),
        ('c-old', 'email', 'disconnected', 1, 'local', 'old@example.com'),
        ('c-off', 'email', 'active', 0, 'local', 'off@example.com'),
        ('c-slack', 'slack', 'active', 1, 'extension', 'slack-user');
      INSERT INTO conversations (platform, conversation_id, account_id, subject, name) VALUES
        ('email', 'T-home', 'email:home@example.com', 'Lunch', 'Lunch'),
        ('email', 'T-twice', 'email:email:home@example.com', NULL, 'Team'),
        ('email', 'T-old', 'email:old@example.com', NULL, NULL),
        ('email', 'T-none', NULL, '  RE: Lunch', NULL);
      INSERT INTO messages (platform, conversation_id, message_id, sender_id, is_from_me, timestamp) VALUES
        ('email', 'T-home', 'm1', 'bob@example.com', 0, '2024-01-01T10:00:00.000Z'),
        ('email', 'T-home', 'm2', 'carol@example.com', 0, '2024-01-01T11:00:00.000Z'),
        ('email', 'T-home', 'm3', 'home@example.com', 1, '2024-01-01T12:00:00.000Z'),
        ('email', 'T-twice', 'm4', '', 0, '2024-01-01T10:00:00.000Z'),
        ('email', 'T-twice', 'm5', 'dave@example.com', 0, '2024-01-01T09:00:00.000Z'),
        ('email', 'T-old', 'm6', 'old@example.com', 1, '2024-01-01T10:00:00.000Z'),
        ('email', 'T-none', 'm7', '-oops@example.com', 0, '2024-01-01T10:00:00.000Z');
    )");
  }
  // The source platform is "gmail" while the rows say "email"; resolving has to bridge the two.
  // `payload` is only filler here, as the body is passed to the executing call.
  local_state::Action action(std::optional<std::string> thread,
                             std::optional<std::string> from = std::nullopt,
                             std::optional<std::string> replied = std::nullopt) {
    local_state::Action a;
    a.id = "act_1";
    a.type = "reply";
    a.source_platform = "gmail";
    a.target_ref = std::move(thread);
    a.from_connection_id = std::move(from);
    a.source_message_id = std::move(replied);
    a.payload = "Sounds good";
    return a;
  }
  // "inbox -> recipient | subject", or the error.
  std::string resolved(const local_state::Action& a) {
    // Folds the result into one line of text, so a table can hold successes and errors alike.
    auto send = actions::resolve_gmail_send(db, a);
    if (!send) return send.error();
    return send->inbox + " -> " + send->recipient + " | " + send->subject;
  }

  testing_support::TempHome home;
  local_state::Connection db = testing_support::open_store();
  FakeGog gog{home.path() / "gog"};
};

TEST_F(
    GmailSend,
    the_sending_inbox_comes_from_an_active_named_connection_then_the_thread_then_the_first_inbox) {
  // The store imposes no order on the active inboxes: the fallback is whichever comes first.
  const std::string first_active = local_state::active_email_addresses(db)->at(0);
  const std::pair<local_state::Action, std::string> cases[] = {
      {action("T-home", "c-work"), "work@example.com"},
      {action("T-home", "c-old"), "home@example.com"},    // a disconnected inbox never sends
      {action("T-home", "c-off"), "home@example.com"},    // nor a switched-off one
      {action("T-home", "c-slack"), "home@example.com"},  // not an e-mail connection
      {action("T-home", "c-none"), "home@example.com"},
      {action("T-twice", std::nullopt, "m5"), "home@example.com"},  // every "email:" is removed
      // The replied message gives the recipient of a thread the store does not hold.
      {action("T-unknown", std::nullopt, "m1"), first_active},
      {action("T-none"), first_active},
  };
  for (const auto& [a, inbox] : cases) {
    auto send = actions::resolve_gmail_send(db, a);
    ASSERT_TRUE(send) << *a.target_ref << ": " << send.error();
    EXPECT_EQ(send->inbox, inbox) << *a.target_ref << " " << a.from_connection_id.value_or("-");
    EXPECT_EQ(send->thread_id, *a.target_ref);
  }
  // Takes away every fallback at once, so naming c-home no longer helps.
  exec(db, "UPDATE connections SET status = 'disconnected' WHERE platform = 'email'");
  // The thread's own inbox is disconnected now too, and no other is left.
  EXPECT_EQ(resolved(action("T-home", "c-home")),
            "could not resolve the sending inbox for this email");
  // No inbox is left at this point either, yet the missing thread is what gets reported, so that
  // check comes first.
  EXPECT_EQ(resolved(action(std::nullopt)), "gmail action missing target thread");
}

TEST_F(GmailSend, the_recipient_is_the_replied_sender_unless_that_is_the_user) {
  // A replied message from someone else decides the recipient: m1 gives bob although carol wrote
  // later. An own message (m3) or an unknown one falls back to the newest inbound message, m2 from
  // carol. If that newest sender is empty, resolving fails instead of going on to the older m5.
  // T-twice has no subject, so its name "Team" is used.
  const std::pair<local_state::Action, std::string> cases[] = {
      {action("T-home", std::nullopt, "m1"), "home@example.com -> bob@example.com | Re: Lunch"},
      {action("T-home", std::nullopt, "m3"),
       "home@example.com -> carol@example.com | Re: Lunch"},  // own message
      {action("T-home", std::nullopt, "m-none"),
       "home@example.com -> carol@example.com | Re: Lunch"},
      {action("T-home"), "home@example.com -> carol@example.com | Re: Lunch"},
      {action("T-twice", std::nullopt, "m4"),
       "could not resolve a reply recipient for this email"},  // empty sender
      {action("T-twice"),
       "could not resolve a reply recipient for this email"},  // newest inbound is empty
      {action("T-old", "c-work"),
       "could not resolve a reply recipient for this email"},  // only own messages
      {action("T-twice", std::nullopt, "m5"), "home@example.com -> dave@example.com | Re: Team"},
  };
  for (const auto& [a, expected] : cases)
    EXPECT_EQ(resolved(a), expected) << *a.target_ref << " " << a.source_message_id.value_or("-");
}

TEST_F(GmailSend, subjects_get_one_reply_prefix) {
  // An existing prefix counts in either case and after leading white space, and the stored text is
  // then kept as it is, outer spaces included. "Regards" has no colon after "Re", so it gets the
  // prefix. A blank subject gives "(no subject)" even though the row still has the name "Lunch":
  // only a NULL subject falls back to the name.
  const std::pair<const char*, const char*> cases[] = {
      {"Lunch", "Re: Lunch"},
      {"re:Lunch", "re:Lunch"},
      {"  RE: Lunch ", "  RE: Lunch "},
      {"Re: Lunch", "Re: Lunch"},
      {"Regards", "Re: Regards"},
      {" \t\n", "(no subject)"},
      {"\xe3\x80\x80Re: x", "\xe3\x80\x80Re: x"},  // an ideographic space before the prefix
  };
  for (const auto& [stored, subject] : cases) {
    exec(db, std::string("UPDATE conversations SET subject = '") + stored +
                 "' WHERE conversation_id = 'T-home'");
    EXPECT_EQ(actions::resolve_gmail_send(db, action("T-home"))->subject, subject)
        << '"' << stored << '"';
  }
  // With subject and name both NULL there is nothing to put a prefix on, so the placeholder stands
  // without "Re: ".
  exec(db, "UPDATE conversations SET subject = NULL, name = NULL WHERE conversation_id = 'T-home'");
  EXPECT_EQ(actions::resolve_gmail_send(db, action("T-home"))->subject, "(no subject)");
  // A message can exist without its conversation row; the recipient then still comes from the
  // message.
  exec(db,
       "INSERT INTO messages (platform, conversation_id, message_id, sender_id, is_from_me) "
       "VALUES ('email', 'T-lost', 'm9', 'eve@example.com', 0)");
  EXPECT_EQ(actions::resolve_gmail_send(db, action("T-lost"))->subject,
            "(no subject)");  // no conversation row
}

TEST_F(GmailSend, a_send_and_a_draft_pass_each_value_inside_its_flag) {
  gog.answer("send", {{"id", "sent-1"}});
  auto send = actions::resolve_gmail_send(db, action("T-home", std::nullopt, "m1"));
  ASSERT_TRUE(send);
  EXPECT_FALSE(send->draft_only);
  // The body starts like an option and spans two lines, to show that it stays a single argument.
  EXPECT_EQ(actions::gmail_execute_send(*send, "--body=x\nsecond line").value(),
            std::optional<std::string>("sent-1"));

  // The setting is read while resolving, so the request made above stays a send and only the next
  // one becomes a draft.
  ASSERT_TRUE(local_state::set_setting(db, "email_draft_only", "true"));
  // A draft's answer holds the id one level down, under "message".
  gog.answer("draft", {{"message", {{"id", "draft-msg"}}}});
  auto draft = actions::resolve_gmail_send(db, action("T-home"));
  ASSERT_TRUE(draft);
  EXPECT_TRUE(draft->draft_only);
  EXPECT_EQ(actions::gmail_execute_send(*draft, "Hi").value(),
            std::optional<std::string>("draft-msg"));

  // Flag and value share one argument, so a value that begins with dashes cannot be taken for
  // another option. The draft was resolved without a replied message, so it has no
  // "--reply-to-message-id", and its recipient is carol.
  EXPECT_EQ(
      gog.calls(),
      (Calls{{"-a", "home@example.com", "-j", "gmail", "send", "--to=bob@example.com",
              "--subject=Re: Lunch", "--body=--body=x\nsecond line", "--reply-to-message-id=m1",
              "--thread-id=T-home"},
             {"-a", "home@example.com", "-j", "gmail", "drafts", "create", "--to=carol@example.com",
              "--subject=Re: Lunch", "--body=Hi", "--thread-id=T-home"}}));
  // Only the exact text "true" turns drafts on; other spellings and an empty value mean a real
  // send.
  for (const char* value : {"TRUE", "yes", ""}) {
    ASSERT_TRUE(local_state::set_setting(db, "email_draft_only", value));
    EXPECT_FALSE(actions::resolve_gmail_send(db, action("T-home"))->draft_only) << value;
  }
}

TEST_F(GmailSend, a_recipient_that_is_no_address_never_reaches_the_client) {
  // Resolving does not judge the address: the request comes back complete, and the refusal happens
  // on execution.
  auto send = actions::resolve_gmail_send(db, action("T-none"));
  ASSERT_TRUE(send);
  EXPECT_EQ(send->subject, "  RE: Lunch");
  EXPECT_EQ(actions::gmail_execute_send(*send, "Hi").error(),
            "not a valid e-mail recipient: -oops@example.com");
  // Requests built by hand are checked as well, so the rule sits in the sending function and not
  // in the resolving step.
  for (const char* to : {"no-at-sign", "two@at@example.com", ""})
    EXPECT_EQ(email::send_reply({"me@example.com", to, "s", "b", std::nullopt, std::nullopt, false})
                  .error(),
              std::string("not a valid e-mail recipient: ") + to);
  // Neither way of sending started the client, so the refusal comes before any process is run.
  EXPECT_TRUE(gog.calls().empty());
}

TEST_F(GmailSend, the_sent_id_is_the_first_text_id_of_the_answer) {
  // "id" is tried before "messageId" and "message_id" before the nested "message.id", and a value
  // that is not text is passed over: {"id": 5, "messageId": "b"} gives "b".
  const std::pair<util::Json, std::optional<std::string>> cases[] = {
      {{{"id", "a"}, {"messageId", "b"}}, "a"},
      {{{"id", 5}, {"messageId", "b"}}, "b"},
      {{{"message_id", "c"}, {"message", {{"id", "d"}}}}, "c"},
      {{{"message", {{"id", "d"}}}}, "d"},
      {{{"message", {{"id", 9}}}}, std::nullopt},
      {util::Json::object(), std::nullopt},
      {util::Json::array({"id"}), std::nullopt},
  };
  const email::SendRequest request{
      "me@example.com", "bob@example.com", "s", "b", "T", std::nullopt, false};
  for (const auto& [answer, id] : cases) {
    gog.answer("send", answer);
    auto sent = email::send_reply(request);
    // An answer without a usable id is still a success with no id, because the client itself ended
    // well.
    ASSERT_TRUE(sent) << answer.dump() << ": " << sent.error();
    EXPECT_EQ(*sent, id) << answer.dump();
  }
  // The client ended by itself with an error, so the answer does not say that the mail may have
  // gone out.
  gog.fail("send", 1, "invalid thread");
  EXPECT_EQ(email::send_reply(request).error(), "gog exited with exit status: 1: invalid thread");
}

// A client that sent the message and then stopped answering: the user learns it may be out. The
// limit leaves a started client seconds to record its call before it is killed, on a busy machine
// too.
TEST_F(GmailSend, a_send_past_the_client_limit_says_it_may_have_gone_out) {
  // Far longer than the four-second limit below, so the client cannot finish and its prepared
  // answer is not used.
  gog.fixture("send.sleep", "30");
  gog.fixture("send.json", R"({"id":"late"})");
  const email::SendRequest request{
      "me@example.com", "bob@example.com", "s", "b", "T", std::nullopt, false};
  auto sent = email::send_reply(request, std::chrono::seconds(4));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "gog timed out after 4s — it may or may not have gone out");
  // Exactly one call: a send that timed out is not tried again, which could deliver the mail
  // twice.
  EXPECT_EQ(gog.calls().size(), 1u);
}

}  // namespace
