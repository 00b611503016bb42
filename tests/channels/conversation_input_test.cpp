/*
 * Checks how a loosely typed conversation document becomes the input for one conversation, how the
 * newest conversations are gathered across platforms, and how lookups report what is absent.
 * Fields of the wrong type are treated as missing and get a default or are left out, without an
 * error. Selection merges the platforms' lists, orders them by activity time as text and cuts the
 * result at a limit. Lookups return a result whose error text names the platform or conversation
 * that was asked for.
 */
#include "channels/conversation_input.h"

#include <gtest/gtest.h>

namespace intelligence {
namespace {

using util::Json;

// Comparing the compact text makes key order and the absence of a key part of the check.
std::string built(const std::string& platform, const Json& conversation) {
  return util::dump_compact(to_ordered_json(build_conversation_input(platform, conversation)));
}

TEST(ConversationInput, each_field_falls_back_as_the_document_allows) {
  struct Case {
    const char* platform;
    const char* conversation;
    const char* input;
  };
  // A string name is kept even when empty; otherwise the first participant's name is used, then
  // "Unknown". A boolean isDM decides isDm, and "yes" is ignored. Without it, three participants
  // make a slack conversation a group but leave a tinder one direct. An unreadCount of 2.5 or "2"
  // is dropped, while -3 is kept. A message's sender is its senderName, or its senderId if that is
  // missing, and an element that is no object still yields an empty text.
  const Case cases[] = {
      {"slack", R"({})",
       R"({"platform":"slack","conversationId":"","name":"Unknown","isDm":true})"},
      {"slack", R"(7)", R"({"platform":"slack","conversationId":"","name":"Unknown","isDm":true})"},
      {"slack", R"({"conversationId":5,"name":"","participants":[{"name":"P"}]})",
       R"({"platform":"slack","conversationId":"","name":"","isDm":true})"},
      {"slack", R"({"participants":[{"name":"P"},{},{}]})",
       R"({"platform":"slack","conversationId":"","name":"P","isDm":false})"},
      {"slack", R"({"participants":[{"name":3}],"isDM":"yes"})",
       R"({"platform":"slack","conversationId":"","name":"Unknown","isDm":true})"},
      {"slack", R"({"participants":{"name":"P"}})",
       R"({"platform":"slack","conversationId":"","name":"Unknown","isDm":true})"},
      {"imessage", R"({"isDM":false,"participants":[]})",
       R"({"platform":"imessage","conversationId":"","name":"Unknown","isDm":false})"},
      {"tinder", R"({"participants":[{},{},{}]})",
       R"({"platform":"tinder","conversationId":"","name":"Unknown","isDm":true})"},
      {"x", R"({"unreadCount":2.5,"lastMessage":{"text":7},"lastActivityAt":5})",
       R"({"platform":"x","conversationId":"","name":"Unknown","isDm":true})"},
      {"x", R"({"unreadCount":"2"})",
       R"({"platform":"x","conversationId":"","name":"Unknown","isDm":true})"},
      {"x",
       R"({"conversationId":"c","name":"N","unreadCount":-3,"lastMessage":{"text":"hi"},)"
       R"("lastActivityAt":"2024","messages":[{"senderId":"u1","text":"a","timestamp":"t"},)"
       R"({"senderName":null,"senderId":"u2"},{"senderName":"Ann","senderId":"u3","text":5},3]})",
       R"({"platform":"x","conversationId":"c","name":"N","isDm":true,"unreadCount":-3,)"
       R"("lastMessage":"hi","messages":[{"sender":"u1","text":"a","timestamp":"t"},{"text":""},)"
       R"({"sender":"Ann","text":""},{"text":""}],"lastActivityAt":"2024"})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(built(c.platform, Json::parse(c.conversation)), c.input) << c.conversation;
}

TEST(ConversationInput, the_newest_twenty_come_latest_first_with_ties_in_document_order) {
  // 25 conversations on two platforms: times, ties across and within platforms, empty and
  // missing times, and times written in another form (compared as text).
  Json slack = Json::array();
  Json email = Json::array();
  for (int i = 0; i < 11; ++i)
    slack.push_back({{"conversationId", "s" + std::to_string(i)},
                     {"lastActivityAt", "2024-01-" + std::to_string(10 + i)}});
  for (int i = 0; i < 11; ++i)
    email.push_back({{"conversationId", "e" + std::to_string(i)},
                     {"lastActivityAt", "2024-01-" + std::to_string(10 + i)}});
  slack.push_back({{"conversationId", "s-none"}});
  email.push_back({{"conversationId", "e-empty"}, {"lastActivityAt", ""}});
  email.push_back({{"conversationId", "e-none"}});
  // As text, "T" sorts above the "2" that starts the other times, so this entry counts as the
  // newest.
  slack.push_back({{"conversationId", "s-other-form"}, {"lastActivityAt", "Tue, 2 Jan"}});
  // The value under "x" is no list and adds nothing, so the total is 13 from slack plus 13 from
  // email.
  Json platforms = {{"slack", {{"conversations", slack}}},
                    {"email", {{"conversations", email}}},
                    {"x", {{"conversations", "not a list"}}}};
  auto inputs = newest_conversations(platforms, 20);
  std::vector<std::string> ids;
  for (const auto& input : inputs) ids.push_back(input.conversation_id);
  std::vector<std::string> expected = {"s-other-form"};
  // After s-other-form, the pairs e10, s10 down to e2, s2 bring the list to 19. Then e1 fills the
  // twentieth place, so the limit cuts a tie in half and s1 is left out.
  for (int i = 10; expected.size() < 20; --i) {  // a tie: "email" sorts before "slack"
    expected.push_back("e" + std::to_string(i));
    if (expected.size() < 20) expected.push_back("s" + std::to_string(i));
  }
  EXPECT_EQ(ids, expected);

  auto all = newest_conversations(platforms, 100);
  ASSERT_EQ(all.size(), 26u);
  // Places 0 to 22 hold the 23 entries with a time. An empty and a missing time rank equally, so
  // these last three stay in document order.
  EXPECT_EQ(all[23].conversation_id, "e-empty");
  EXPECT_EQ(all[24].conversation_id, "e-none");
  EXPECT_EQ(all[25].conversation_id, "s-none");
}

TEST(ConversationInput, lookups_name_what_is_missing) {
  // rfind with position 0 tests for a prefix, which leaves the parser's further detail open.
  EXPECT_EQ(document_platforms("{").error().rfind("Invalid JSON: parse error at line 1", 0), 0u);
  EXPECT_EQ(document_platforms(R"({"platforms":[]})").error(), "No platforms in data");
  EXPECT_EQ(document_platforms(R"([])").error(), "No platforms in data");
  // The numeric id 1 does not match the string "1", and of two conversations with the same id the
  // first is returned.
  Json platforms = Json::parse(
      R"({"slack":{"conversations":[{"conversationId":1},{"conversationId":"1","name":"first"},)"
      R"({"conversationId":"1","name":"second"}]},"email":{"conversations":[]},"x":{}})");
  EXPECT_EQ(find_conversation(platforms, "gmail", "1").error(), "Platform gmail not found");
  EXPECT_EQ(find_conversation(platforms, "email", "1").error(), "Conversation 1 not found");
  // A platform that is present but has no conversations list gives the conversation error, not the
  // platform error.
  EXPECT_EQ(find_conversation(platforms, "x", "1").error(), "Conversation 1 not found");
  EXPECT_EQ(find_conversation(platforms, "slack", "2").error(), "Conversation 2 not found");
  EXPECT_EQ(find_conversation(platforms, "slack", "1").value()["name"], "first");
}

}  // namespace
}  // namespace intelligence
