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
  EXPECT_EQ(parse_json_or_error(nested(kMaxJsonDepth + 1)).error(), "nested deeper than 512 levels");
  EXPECT_EQ(parse_json_or_error(R"({"a":)" + std::string(100000, '{')).error(), kTooDeepReason);
  auto broken = parse_json_or_error("[1,");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find("parse error"), std::string::npos) << broken.error();
  EXPECT_EQ(parse_json_or_error(R"({"a":[1]})").value(), Json::parse(R"({"a":[1]})"));
}

}  // namespace
}  // namespace util
