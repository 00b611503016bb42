/*
 * Checks how the records exchanged with the intelligence program are written as JSON and how its
 * answers are read back. Writing is compared as exact text, because key order is part of the
 * result: to_input_text and to_ordered_json give a fixed order of their own, while the dumped
 * to_payload sorts its keys. Reading goes through the read functions, which give either a record
 * or an error text, so failing cases compare that text with its position. The tests share no state
 * and start no program.
 */
#include "channels/intelligence_records.h"

#include <gtest/gtest.h>

namespace intelligence {
namespace {

TEST(IntelligenceRecords, inputs_leave_absent_fields_out_in_both_written_forms) {
  DraftInput input;
  input.conversation.platform = "slack";
  input.conversation.conversation_id = "c1";
  input.conversation.name = "Ann";
  input.conversation.is_dm = true;
  // The nullopt field leaves no key behind, while the empty text is written as "", so a reader can
  // still tell absent from empty.
  input.conversation.messages = std::vector<MessageInput>{{std::nullopt, "", "t1"}};
  input.instruction = "";  // empty stays, absent context goes
  EXPECT_EQ(to_input_text(input),
            R"({"conversation":{"platform":"slack","conversationId":"c1","name":"Ann","isDm":true,)"
            R"("messages":[{"text":"","timestamp":"t1"}]},"instruction":""})");
  // The content is the same as above with sorted keys: conversationId now comes first and platform
  // last inside the conversation.
  EXPECT_EQ(util::dump_compact(to_payload(input)),
            R"({"conversation":{"conversationId":"c1","isDm":true,)"
            R"("messages":[{"text":"","timestamp":"t1"}],"name":"Ann","platform":"slack"},)"
            R"("instruction":""})");

  // The brace lists fill the records by position, so reordering fields in them would shift these
  // values without a compile error wherever the types agree.
  MatchPersonInput match{{"Ann", std::nullopt, "@ann", std::nullopt},
                         {{0, "Ann Lee", std::vector<std::string>{"a@x"}, std::nullopt,
                           std::vector<std::string>{"x:ann"}}}};
  EXPECT_EQ(to_input_text(match),
            R"({"person":{"name":"Ann","handle":"@ann"},)"
            R"("candidates":[{"id":0,"name":"Ann Lee","emails":["a@x"],"socials":["x:ann"]}]})");
  // A list that is merely empty is still written, as [], unlike an absent optional field.
  EXPECT_EQ(to_input_text(TriageInput{}), R"({"conversations":[]})");
}

TEST(IntelligenceRecords, the_reader_is_strict_about_listed_fields) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: read
  };
  // Unlisted keys are skipped even when repeated with different types, and an array is read by
  // position. Columns count from 1: in the case without a reply, column 37 is the closing brace,
  // and in the last case column 51 is the stray x.
  const Case cases[] = {
      {R"({"conversationId":"c","platform":"p","reply":"r"})", nullptr},
      {R"({"reply":"r","extra":{"x":[1]},"platform":"p","conversationId":"c","extra":2})", nullptr},
      {R"(["c","p","r"])", nullptr},
      {" \n{\"conversationId\":\"c\",\"platform\":\"p\",\"reply\":\"r\"}\n ", nullptr},
      {R"({"conversationId":"c","platform":"p","reply":"r","reply":"s"})",
       "duplicate field `reply` at line 1 column 60"},
      {R"({"conversationId":"c","platform":"p"})", "missing field `reply` at line 1 column 37"},
      {R"({"conversationId":"c","platform":"p","reply":null})",
       "invalid type: null, expected a string at line 1 column 49"},
      {R"(["c","p"])",
       "invalid length 2, expected struct DraftOutput with 3 elements at line 1 column 9"},
      {R"("text")",
       "invalid type: string \"text\", expected struct DraftOutput at line 1 column 6"},
      {"", "parse error at line 1, column 1"},
      {R"({"conversationId":"c","platform":"p","reply":"r"} x)",
       "parse error at line 1, column 51"},
  };
  for (const Case& c : cases) {
    auto read = read_draft_output(c.text);
    if (!c.error) {
      ASSERT_TRUE(read) << c.text << ": " << read.error();
      EXPECT_EQ(read->conversation_id, "c");
      EXPECT_EQ(read->reply, "r");
    } else {
      ASSERT_FALSE(read) << c.text;
      // Only the start is compared, since a parse error may go on with further detail after the
      // position.
      EXPECT_EQ(read.error().substr(0, std::string(c.error).size()), c.error) << read.error();
    }
  }
}

TEST(IntelligenceRecords, integers_are_whole_numbers_and_nested_records_are_read_alike) {
  auto match = read_match_person_output(R"({"candidateId":-2,"confidence":85,"reason":"r"})");
  ASSERT_TRUE(match) << match.error();
  EXPECT_EQ(match->candidate_id, -2);
  // The written form decides, not the value: 2.0 and 1e2 are whole numbers in value and are
  // refused all the same.
  for (const char* bad : {R"({"candidateId":2.0,"confidence":1,"reason":"r"})",
                          R"({"candidateId":2,"confidence":0.85,"reason":"r"})",
                          R"({"candidateId":1e2,"confidence":1,"reason":"r"})"})
    EXPECT_NE(read_match_person_output(bad).error().find("invalid type: floating point"),
              std::string::npos)
        << bad;
  // The number is 2^63, one above the largest signed 64-bit value. Column 35 is the comma behind
  // its 19 digits.
  EXPECT_EQ(
      read_match_person_output(R"({"candidateId":9223372036854775808,"confidence":1,"reason":"r"})")
          .error(),
      "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 35");

  // The closing brace is left off so that each use below can end the entry with its own tail.
  const std::string entry =
      R"({"conversationId":"c","platform":"p","priority":"high","summary":"s")";
  auto briefing = read_briefing_output(R"({"headline":"h","attentionCount":1,"actionItems":["a"],)"
                                       R"("triaged":[)" +
                                       entry + R"(,"suggestedAction":"x"}]})");
  ASSERT_TRUE(briefing) << briefing.error();
  ASSERT_EQ(briefing->triaged.size(), 1u);
  EXPECT_EQ(briefing->triaged[0].suggested_action, "x");
  EXPECT_EQ(util::dump_compact(to_ordered_json(*briefing)),
            R"({"headline":"h","attentionCount":1,"actionItems":["a"],"triaged":[)"
            R"({"conversationId":"c","platform":"p","priority":"high","summary":"s",)"
            R"("suggestedAction":"x"}]})");
  // The first tail leaves suggestedAction out and the second sets it to null. Both must fail, but
  // with different texts, hence the two accepted patterns.
  for (const std::string& tail :
       {std::string("}]}"), std::string(R"(,"suggestedAction":null}]})")}) {
    auto broken = read_briefing_output(
        R"({"headline":"h","attentionCount":1,"actionItems":[],"triaged":[)" + entry + tail);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().find("suggestedAction") != std::string::npos ||
                broken.error().find("invalid type: null") != std::string::npos)
        << broken.error();
  }
}

}  // namespace
}  // namespace intelligence
