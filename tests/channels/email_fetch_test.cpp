#include "channels/email_fetch.h"

#include <gtest/gtest.h>

#include "support/fake_gog.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "util/time.h"

namespace {

using testing_support::FakeGog;
using Calls = std::vector<std::vector<std::string>>;

// What the client answers for one message.
struct MessageFixture {
  std::string from = "Ann <ann@example.com>";
  std::optional<std::string> internal_date = "1700000000000";
  std::vector<std::string> labels;
  std::string body = "Hello";
  std::string to = "me@example.com";
  std::string cc;
  std::optional<std::string> thread_id;
  // Stays null unless a test sets it, and json() then leaves the payload key out.
  util::Json payload;

  util::Json json() const {
    util::Json message = {{"snippet", "the snippet"}, {"labelIds", labels}};
    // Unset values are left out instead of being written as null, so the tests exercise truly
    // absent keys.
    if (internal_date) message["internalDate"] = *internal_date;
    if (thread_id) message["threadId"] = *thread_id;
    if (!payload.is_null()) message["payload"] = payload;
    return {{"body", body},
            {"headers", {{"from", from}, {"to", to}, {"cc", cc}, {"subject", "Lunch"}}},
            {"message", message}};
  }
};

class EmailFetch : public testing::Test {
 protected:
  // The count is a Json value so that a test can pass something other than a number, and a null
  // subject leaves that key out.
  util::Json thread(const std::string& id, util::Json count, const char* subject = "Lunch") {
    util::Json entry = {{"id", id}, {"messageCount", count}};
    if (subject) entry["subject"] = subject;
    return entry;
  }
  void search(const std::vector<util::Json>& threads) {
    gog.answer("search", {{"threads", threads}});
  }
  void thread_listing(const std::string& id, const std::vector<std::string>& messages) {
    util::Json list = util::Json::array();
    for (const std::string& m : messages) list.push_back({{"id", m}});
    gog.answer("thread-" + id, {{"thread", {{"messages", list}}}});
  }
  void message(const std::string& id, const MessageFixture& fixture = {}) {
    gog.answer("message-" + id, fixture.json());
  }
  util::Result<std::vector<email::Conversation>> fetch(
      const std::unordered_set<std::string>& known = {}) {
    return email::fetch_email_conversations("Me@Example.com", 3, 50, known);
  }
  // The one conversation of a fetch of one thread of the given messages.
  email::Conversation single_thread(
      const std::vector<std::pair<std::string, MessageFixture>>& messages) {
    search({thread("T", static_cast<int>(messages.size()))});
    std::vector<std::string> ids;
    for (const auto& [id, fixture] : messages) {
      ids.push_back(id);
      message(id, fixture);
    }
    thread_listing("T", ids);
    // A thread with a count of 1 is not listed; its message is requested by the thread's own id.
    // The fixture is therefore registered under "T" as well, and the message comes back with the
    // id T.
    if (messages.size() == 1) message("T", messages[0].second);
    auto conversations = fetch();
    EXPECT_TRUE(conversations && conversations->size() == 1)
        << (conversations ? "" : conversations.error());
    // The expectation above does not stop the test, so a failed fetch returns an empty
    // conversation instead of reading a missing element.
    return conversations && !conversations->empty() ? conversations->front()
                                                    : email::Conversation{};
  }

  // Declared before gog, whose initializer takes its path from home.
  testing_support::TempHome home;
  testing_support::LogCapture log;
  FakeGog gog{home.path() / "gog"};
};

TEST_F(EmailFetch, the_call_plan_skips_known_messages_before_any_message_call) {
  // T1 has one message and is fetched directly. T2 has three and is listed first, after which M2b
  // is skipped as known. T3 is known by its thread id and costs no call. The two entries without a
  // usable id are passed over. T4's count is no number and T5 has none, so both are treated like
  // single messages.
  gog.answer("search", {{"threads",
                         {thread("T1", 1),
                          thread("T2", 3),
                          thread("T3", 1),
                          {{"id", ""}},
                          {{"subject", "no id"}},
                          thread("T4", "many"),
                          {{"id", "T5"}}}}});
  thread_listing("T2", {"M2a", "M2b", "M2c"});
  for (const char* id : {"T1", "M2a", "M2c", "T4", "T5"}) message(id);

  // The two zeros are raised to 1, which shows in the search call as newer_than:1d and --max 1.
  auto conversations = email::fetch_email_conversations("Me@Example.com", 0, 0, {"M2b", "T3"});
  ASSERT_TRUE(conversations) << conversations.error();
  const std::vector<std::string> head = {"-a", "Me@Example.com", "-j", "gmail"};
  auto call = [&](std::vector<std::string> tail) {
    std::vector<std::string> args = head;
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
  };
  // The list is compared in full, so an additional, missing or reordered call fails the test.
  EXPECT_EQ(
      gog.calls(),
      (Calls{call({"search", "newer_than:1d", "--max", "1"}),
             call({"get", "T1", "--format", "full"}), call({"thread", "get", "T2"}),
             call({"get", "M2a", "--format", "full"}), call({"get", "M2c", "--format", "full"}),
             call({"get", "T4", "--format", "full"}), call({"get", "T5", "--format", "full"})}));
  // T1, T2, T4 and T5 remain; T3 yields no conversation because its one message is known.
  ASSERT_EQ(conversations->size(), 4u);
  EXPECT_EQ((*conversations)[1].conversation_id, "T2");
  EXPECT_EQ((*conversations)[1].messages.size(), 2u);
  EXPECT_EQ((*conversations)[0].account_id, "email:me@example.com");
}

TEST_F(EmailFetch, a_thread_of_known_messages_costs_at_most_its_thread_call) {
  search({thread("T1", 2)});
  thread_listing("T1", {"M1", "M2"});
  auto conversations = fetch({"M1", "M2"});
  ASSERT_TRUE(conversations);
  EXPECT_TRUE(conversations->empty());
  // The search and the thread listing are the two calls. The messages' ids are learned from the
  // listing, so that call cannot be saved.
  EXPECT_EQ(gog.calls().size(), 2u);
}

TEST_F(EmailFetch,
       a_failing_search_or_thread_call_fails_the_fetch_and_a_failing_message_call_only_drops_it) {
  // The client's error output is trimmed before it is joined to the exit status, so the newline
  // does not reach the error text.
  gog.fail("search", 1, "quota\n");
  EXPECT_EQ(fetch().error(), "gog exited with exit status: 1: quota");

  // T1 loses one of its two messages, which is logged, whereas the failed listing of T3 discards
  // the whole fetch, including the messages already read.
  search({thread("T1", 2), thread("T2", 2), thread("T3", 2)});
  thread_listing("T1", {"M1", "M1b"});
  message("M1");
  gog.fail("message-M1b", 4, "gone");
  thread_listing("T2", {"M2"});
  message("M2");
  gog.fail("thread-T3", 2, "  rate limited  ");
  EXPECT_EQ(fetch().error(), "gog exited with exit status: 2: rate limited");
  // This count has to be taken before the next fetch, because M1b still fails there.
  EXPECT_EQ(log.count("email: failed to fetch message M1b: gog exited with exit status: 4: gone"),
            1u);

  gog.answer("thread-T3", {{"thread", {{"messages", util::Json::array()}}}});
  auto conversations = fetch();
  ASSERT_TRUE(conversations) << conversations.error();
  // T3 now lists no messages and gives no conversation, so T1 and T2 are left, T1 with M1 alone.
  ASSERT_EQ(conversations->size(), 2u);
  EXPECT_EQ((*conversations)[0].messages.size(), 1u);

  // A search reply without a threads key means no mail, not an error.
  gog.answer("search", util::Json::object());
  EXPECT_TRUE(fetch()->empty());
}

TEST(InternalDate, milliseconds_since_1970_become_utc_with_three_fraction_digits) {
  // One sign followed by digits is accepted, and the digits must fill the whole text. Times before
  // 1970 round down to the second: -1 is second -1 plus 999 milliseconds, hence 23:59:59.999. The
  // value 9223372036854775807 fits in 64 bits and is still refused, as is its negative.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"1700000000123", "2023-11-14T22:13:20.123Z"},
      {"0", "1970-01-01T00:00:00.000Z"},
      {"+5", "1970-01-01T00:00:00.005Z"},
      {"-1", "1969-12-31T23:59:59.999Z"},
      {"-86400001", "1969-12-30T23:59:59.999Z"},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"+-5", std::nullopt},
      {" 5", std::nullopt},
      {"5.0", std::nullopt},
      {"12a", std::nullopt},
      {"9223372036854775808", std::nullopt},  // overflow
      {"9223372036854775807", std::nullopt},  // beyond the clock
      {"-9223372036854775807", std::nullopt},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(email::timestamp_from_internal_date(text), expected) << '"' << text << '"';
}

TEST_F(EmailFetch, messages_sort_by_time_and_one_without_a_date_takes_the_current_time) {
  util::time::set_now_for_tests(util::time::parse_rfc3339("2030-01-01T00:00:00.5Z"));
  MessageFixture late, early, same, undated;
  late.internal_date = "2000";
  early.internal_date = "1000";
  same.internal_date = "1000";
  undated.internal_date = std::nullopt;
  auto conversation = single_thread({{"A", undated}, {"B", late}, {"C", early}, {"D", same}});
  // The clock is shared by the whole process, so it is released before the checks, where a failed
  // assertion could leave the test early.
  util::time::set_now_for_tests(std::nullopt);
  std::vector<std::string> order;
  for (const auto& m : conversation.messages) order.push_back(m.id + " " + m.timestamp);
  // C and D have the same time and keep their listed order, so the sort has to be stable. A was
  // listed first but moves to the end, because the fixed clock is later than the given dates.
  EXPECT_EQ(order,
            (std::vector<std::string>{"C 1970-01-01T00:00:01.000Z", "D 1970-01-01T00:00:01.000Z",
                                      "B 1970-01-01T00:00:02.000Z", "A 2030-01-01T00:00:00.500Z"}));
  EXPECT_EQ(conversation.last_activity_at, "2030-01-01T00:00:00.500Z");
  ASSERT_TRUE(conversation.last_message);
  EXPECT_EQ(conversation.last_message->id, "A");
}

TEST(ParseAddress, name_and_lower_cased_address) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"  Ann Lee <Ann.Lee@Example.COM> ", "Ann Lee", "ann.lee@example.com"},
      {"<Bob@Example.com>", "bob@example.com", "bob@example.com"},
      {"\"Lee, Ann\" <ann@example.com>", "Lee, Ann", "ann@example.com"},
      {"\"\" <ann@example.com>", "ann@example.com", "ann@example.com"},
      {"Carl@Example.com", "carl@example.com", "carl@example.com"},
      {"\"Quoted@Example.com\"", "quoted@example.com", "quoted@example.com"},
      {"a > b <c@d.e>", "a > b", "c@d.e"},
      {"broken> <", "broken> <", "broken> <"},
      {"", "", ""},
  };
  for (const auto& [text, name, address] : cases) {
    email::Address parsed = email::parse_address(text);
    EXPECT_EQ(parsed.name, name) << text;
    EXPECT_EQ(parsed.address, address) << text;
  }
}

TEST_F(EmailFetch, senders_bodies_labels_and_participants) {
  MessageFixture first, second, third;
  first.from = "\"Lee, Ann\" <Ann@Example.com>";
  first.to = "\"Lee, Ann\" <ann@example.com>, ME@example.com";
  first.cc = " , Dan <dan@example.com>";
  first.labels = {"INBOX", "UNREAD"};
  // A body of nothing but whitespace is replaced by the snippet, while the second message's body
  // keeps its outer blanks.
  first.body = " \n\t ";
  second.from = "Someone Else <other@example.com>";
  // The SENT label alone marks this message as the user's own, since its sender is another
  // address. The third has no such label and is recognized by its From address, whatever its case.
  second.labels = {"SENT"};
  second.body = "  kept as it is \n";
  second.thread_id = "T-own";
  third.from = "Me <me@EXAMPLE.com>";
  third.to = "Ann Again <ANN@example.com>";
  // Both spellings on one message add one to the unread count, which gives 2 together with the
  // first message.
  third.labels = {"UNREAD", "unread"};
  // One millisecond after the default date keeps this message last; the other two share that date
  // and stay as listed.
  third.internal_date = "1700000000001";
  auto conversation = single_thread({{"M1", first}, {"M2", second}, {"M3", third}});
  ASSERT_EQ(conversation.messages.size(), 3u);
  const auto& [m1, m2, m3] =
      std::tie(conversation.messages[0], conversation.messages[1], conversation.messages[2]);
  EXPECT_EQ(m1.sender_id, "ann@example.com");
  EXPECT_EQ(m1.sender_name, "Lee, Ann");
  EXPECT_EQ(m1.text, "the snippet");
  EXPECT_FALSE(m1.is_from_me);
  // Without a threadId in the reply, the message's own id takes its place.
  EXPECT_EQ(m1.thread_id, "M1");
  EXPECT_EQ(m2.text, "  kept as it is \n");
  EXPECT_TRUE(m2.is_from_me);
  EXPECT_EQ(m2.thread_id, "T-own");
  EXPECT_TRUE(m3.is_from_me);
  EXPECT_EQ(conversation.unread_count, 2u);

  std::vector<std::string> participants;
  for (const auto& p : conversation.participants)
    participants.push_back(p.id + "|" + p.name + "|" + p.email.value_or("-"));
  // People are collected message by message from From, To and Cc, and merged by address. The first
  // name seen stays, so "Ann Again" does not replace "Lee, Ann". The blank entry before Dan's
  // comma is dropped.
  EXPECT_EQ(participants, (std::vector<std::string>{
                              "ann@example.com|Lee, Ann|ann@example.com",
                              "lee|lee|lee",  // the To value is cut at the quoted comma
                              "me@example.com|me@example.com|me@example.com",
                              "dan@example.com|Dan|dan@example.com",
                              "other@example.com|Someone Else|other@example.com",
                          }));
}

TEST_F(EmailFetch, an_empty_from_gives_an_empty_sender_and_no_participant_for_it) {
  MessageFixture anonymous;
  anonymous.from = "";
  anonymous.to = "";
  auto conversation = single_thread({{"M1", anonymous}});
  ASSERT_EQ(conversation.messages.size(), 1u);
  EXPECT_EQ(conversation.messages[0].sender_id, "");
  EXPECT_EQ(conversation.messages[0].sender_name, "");
  EXPECT_TRUE(conversation.participants.empty());
}

TEST_F(EmailFetch, attachments_come_in_pre_order_of_the_part_tree) {
  MessageFixture with_files;
  // The walk visits a part before its children: top.pdf, the unnamed container, deep.png inside
  // it, then second.txt. A part with an empty filename is no attachment, but its children are
  // still visited. The size 18446744073709551615 exceeds a signed 64-bit integer and is left out,
  // as is the mimeType that is no string.
  with_files.payload = {
      {"filename", "top.pdf"},
      {"mimeType", "application/pdf"},
      {"body", {{"size", 1200}, {"attachmentId", "att-top"}}},
      {"parts",
       {{{"filename", ""},
         {"parts", {{{"filename", "deep.png"}, {"body", {{"size", 18446744073709551615u}}}}}}},
        {{"filename", "second.txt"}, {"mimeType", 7}}}}};
  auto conversation = single_thread({{"M1", with_files}});
  ASSERT_EQ(conversation.messages.size(), 1u);
  util::Json attachments = util::Json::array();
  for (const auto& a : conversation.messages[0].attachments)
    attachments.push_back(email::to_json(a));
  EXPECT_EQ(attachments, util::Json::parse(R"([
    {"attachmentId":"att-top","mime":"application/pdf","name":"top.pdf","size":1200,"type":"file"},
    {"name":"deep.png","type":"file"},
    {"name":"second.txt","type":"file"}])"));
}

TEST_F(EmailFetch, the_json_form_leaves_absent_keys_out) {
  search({thread("T", 1, nullptr)});
  MessageFixture plain;
  plain.internal_date = "1700000000123";
  message("T", plain);
  auto conversations = fetch();
  ASSERT_TRUE(conversations && conversations->size() == 1u);
  // The same text is expected twice, as lastMessage and as the one element of messages. Empty
  // values such as cc and labels are written out, whereas a message without attachments has no
  // attachments key.
  const char* expected_message =
      R"({"id":"T","isFromMe":false,"platformMeta":{"cc":"","from":"Ann <ann@example.com>","labels":[],)"
      R"("snippet":"the snippet","subject":"Lunch","to":"me@example.com"},"senderId":"ann@example.com",)"
      R"("senderName":"Ann","text":"Hello","threadId":"T","timestamp":"2023-11-14T22:13:20.123Z","type":"email"})";
  EXPECT_EQ(
      util::dump_compact(email::to_json(conversations->front())),
      std::string(
          R"({"accountId":"email:me@example.com","conversationId":"T","conversationType":"email",)") +
          R"("lastActivityAt":"2023-11-14T22:13:20.123Z","lastMessage":)" + expected_message +
          R"(,"messages":[)" + expected_message +
          R"(],"participants":[{"email":"ann@example.com","id":"ann@example.com","name":"Ann"},)"
          R"({"email":"me@example.com","id":"me@example.com","name":"me@example.com"}],)"
          R"("platform":"email","unreadCount":0})");
}

}  // namespace
