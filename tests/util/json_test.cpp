#include "util/json.h"

#include <gtest/gtest.h>

namespace util {
namespace {

std::string nested(int depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(Json, outside_text_may_nest_up_to_the_limit_and_no_deeper) {
  EXPECT_TRUE(parse_json(nested(kMaxJsonDepth)));
  EXPECT_FALSE(parse_json(nested(kMaxJsonDepth + 1)));
  EXPECT_FALSE(parse_json(nested(100000)));
  EXPECT_FALSE(parse_json(std::string(100000, '{')));
  // Brackets inside strings, escaped quotes included, are text and never count.
  EXPECT_TRUE(parse_json("[\"" + std::string(2000, '[') + "\\\"" + std::string(2000, '{') + "\"]"));
  EXPECT_FALSE(parse_json("[1,"));
}

TEST(Json, a_refused_text_says_why) {
  EXPECT_EQ(parse_json_or_error(nested(kMaxJsonDepth + 1)).error(),
            "nested deeper than 512 levels");
  EXPECT_EQ(parse_json_or_error(R"({"a":)" + std::string(100000, '{')).error(), kTooDeepReason);
  auto broken = parse_json_or_error("[1,");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find("parse error"), std::string::npos) << broken.error();
  EXPECT_EQ(parse_json_or_error(R"({"a":[1]})").value(), Json::parse(R"({"a":[1]})"));
}

// Within the depth limit, text from outside reads as the JSON library reads it: the same value,
// or the library's description of the fault without its tag, for every kind of text outside
// programs send and every fault the library describes.
TEST(Json, a_text_within_the_depth_limit_reads_as_the_library_reads_it) {
  const char* const texts[] = {
      R"({"a":[1,-2,3.5e2,true,false,null],"b":{"c":"\n\t\"\\\/\b\f\r"}})",
      R"( ["x\u00e9\ud83d\ude00\u0000y"] )",
      "[\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\"]",
      R"({"k":1,"k":{"k":[]}})",
      R"([18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809])",
      R"([-0,0.0,-0.0,1E-2,5e-324,1e-400,0.1e1,123456789012345678901234567890])",
      "\xef\xbb\xbf{}",
      // Refused, each for its own fault.
      "",
      "[1,]",
      "{\"a\" 1}",
      "01",
      "1.",
      "-",
      ".5",
      "tru",
      "[1] x",
      "1e400",
      "\"\t\"",
      R"(["\udc00"])",
      R"(["\ud800"])",
      R"(["\ud800\u0041"])",
      R"(["\x"])",
      R"(["\u12g4"])",
      "[\"\xc0\x80\"]",
      "[\"\xed\xa0\x80\"]",
      "[\"\xf4\x90\x80\x80\"]",
      "[\"\xe2\x82\"]",
  };
  for (std::string_view text : texts) {
    auto answered = parse_json_or_error(text);
    try {
      const Json expected = Json::parse(text);
      ASSERT_TRUE(answered) << text << ": " << answered.error();
      EXPECT_EQ(*answered, expected) << text;
      EXPECT_EQ(answered->dump(), expected.dump()) << text;
    } catch (const Json::exception& e) {
      ASSERT_FALSE(answered) << text;
      EXPECT_EQ(answered.error(), json_error_message(e)) << text;
    }
  }
}

// Numbers keep the kind the general parser gives them: non-negative integers unsigned, negative
// ones signed, and whatever does not fit 64 bits a float.
TEST(Json, numbers_keep_their_kind) {
  auto read = parse_json(
      R"([0,7,-0,-7,18446744073709551615,18446744073709551616,-9223372036854775809,1.0])");
  ASSERT_TRUE(read);
  const Json& n = *read;
  EXPECT_TRUE(n[0].is_number_unsigned() && n[1].is_number_unsigned() && n[4].is_number_unsigned());
  EXPECT_TRUE(n[2].is_number_integer() && !n[2].is_number_unsigned());
  EXPECT_TRUE(n[3].is_number_integer() && !n[3].is_number_unsigned());
  EXPECT_TRUE(n[5].is_number_float() && n[6].is_number_float() && n[7].is_number_float());
  EXPECT_EQ(n[4].get<uint64_t>(), 18446744073709551615u);
}

// What a text would cost once parsed decides, not its size: conversation data of any size passes,
// and a text of empty values past the slack is refused before anything is built.
TEST(JsonInProportion, the_shape_of_a_text_decides_not_its_size) {
  auto repeated = [](std::string_view head, std::string_view item, size_t bytes) {
    std::string text(head);
    while (text.size() < bytes) text.append(item).append(",");
    text.back() = ']';
    return text + (head.starts_with("{") ? "}" : "");
  };
  const std::string message =
      R"({"id":"m-000123","senderId":"U0123ABC","text":"Are we still on for lunch tomorrow?",)"
      R"("timestamp":"2024-05-01T10:00:00Z","isFromMe":false})";
  struct Case {
    const char* what;
    std::string text;
    bool passes;
  } cases[] = {
      {"a small text of any shape", repeated("[", "{}", 20'000), true},
      {"messages, 8 MiB", repeated(R"({"messages":[)", message, 8 << 20), true},
      {"one long text, 8 MiB", "[\"" + std::string(8 << 20, 'a') + "\"]", true},
      {"empty objects, 8 MiB", repeated("[", "{}", 8 << 20), false},
      {"empty arrays, 8 MiB", repeated(R"({"a":[)", "[]", 8 << 20), false},
      {"short texts, 8 MiB", repeated("[", R"("")", 8 << 20), false},
      {"not JSON at all", std::string(8 << 20, '{'), true},
  };
  for (const Case& c : cases) {
    auto judged = json_in_proportion(c.text);
    EXPECT_EQ(bool(judged), c.passes) << c.what;
    if (!judged) {
      EXPECT_EQ(judged.error(), "JSON of " + std::to_string(c.text.size()) +
                                    " bytes that would take more than 10 times its size in memory")
          << c.what;
    }
  }
}

// The library's own dump of the same text, the form every document has had.
std::string dumped(std::string_view text) {
  return dump_compact(Json(std::string(text)));
}

std::string appended(std::string_view text) {
  std::string out = "prefix:";
  append_json_string(out, text);
  EXPECT_EQ(out.rfind("prefix:", 0), 0u);
  return out.substr(7);
}

TEST(JsonString, is_written_as_the_library_dumps_it) {
  struct Case {
    const char* name;
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"plain", "Hello, world / ~", R"("Hello, world / ~")"},
      {"quote and backslash", "say \"hi\" \\ back", R"("say \"hi\" \\ back")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls", std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"unicode", "caf\u00e9 \u65e5\u672c \U0001F600", "\"caf\u00e9 \u65e5\u672c \U0001F600\""},
      {"lone continuation", "a\x80z", "\"a\uFFFDz\""},
      {"overlong", "\xc0\xaf", "\"\uFFFD\uFFFD\""},
      {"surrogate", "\xed\xa0\x80", "\"\uFFFD\uFFFD\uFFFD\""},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\"\uFFFD\uFFFD\uFFFD\uFFFD\""},
      {"broken by ASCII", "\xe6\x97z", "\"\uFFFDz\""},
      {"broken by a lead", "\xf0\x9f\xe6\x97\xa5", "\"\uFFFD\u65e5\""},
      {"cut at the end", "ok\xf0\x9f\x98", "\"ok\uFFFD\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(appended(c.text), c.written) << c.name;
    EXPECT_EQ(appended(c.text), dumped(c.text)) << c.name;
  }
}

// Every text of one or two bytes, alone and between ASCII, and every start of a longer sequence
// from bytes at the edges of the UTF-8 ranges: the same bytes as the library's dump.
TEST(JsonString, every_short_byte_sequence_matches_the_library) {
  for (int a = 0; a < 256; ++a) {
    for (int b = -1; b < 256; ++b) {
      std::string text(1, static_cast<char>(a));
      if (b >= 0) text += static_cast<char>(b);
      ASSERT_EQ(appended(text), dumped(text)) << a << ' ' << b;
      const std::string framed = "x" + text + "y";
      ASSERT_EQ(appended(framed), dumped(framed)) << a << ' ' << b;
    }
  }
  const unsigned char edges[] = {0x00, 0x22, 0x41, 0x5c, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf,
                                 0xc0, 0xc2, 0xdf, 0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
  for (int lead = 0xc0; lead < 256; ++lead)
    for (unsigned char b : edges)
      for (unsigned char c : edges)
        for (unsigned char d : edges) {
          const std::string text{static_cast<char>(lead), static_cast<char>(b),
                                 static_cast<char>(c), static_cast<char>(d), 'z'};
          for (size_t length = 3; length <= text.size(); ++length)
            ASSERT_EQ(appended(text.substr(0, length)), dumped(text.substr(0, length)))
                << lead << ' ' << int(b) << ' ' << int(c) << ' ' << int(d) << ' ' << length;
        }
}

}  // namespace
}  // namespace util
