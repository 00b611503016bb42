/*
 * Checks the text helpers on UTF-8 input and on single code points, comparing each result with an
 * exact literal. The tests share no state, so they can run in any order.
 */
#include "util/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Text, trims_unicode_white_space_only_at_the_ends) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\u00a0\u2003x\u3000\n", "x"},  // no-break, em and ideographic spaces
      {"\u200bx", "\u200bx"},          // zero-width space is not White_Space
      {" \t\r\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(util::text::trim_white_space(c.in), c.out) << c.in;
}

TEST(Text, lower_cases_with_the_default_full_mapping) {
  EXPECT_EQ(util::text::to_lower("Ada@Example.COM"), "ada@example.com");
  // The two capital sigmas lower differently: the first becomes σ, and the last, ending its word,
  // becomes ς. Mapping each code point without looking at its neighbours would fail here.
  EXPECT_EQ(util::text::to_lower("ÉCOLE ΣΟΦΟΣ"), "école σοφος");  // final sigma
  EXPECT_EQ(util::text::to_lower("İ"), "i\u0307");  // lengthens: one code point becomes two
}

TEST(Text, letters_and_digits_of_any_script) {
  // Ⅻ is a letter number and ² a superscript, so the class reaches beyond letters and decimal
  // digits.
  for (char32_t c : {U'a', U'Z', U'7', U'é', U'ж', U'中', U'٣', U'Ⅻ', U'²'})
    EXPECT_TRUE(util::text::is_alphanumeric(c)) << static_cast<uint32_t>(c);
  // U+0301 is a combining accent, which does not count by itself even though it can belong to a
  // letter.
  for (char32_t c : {U'-', U'_', U' ', U'/', U'.', U'😀', U'\u0301'})
    EXPECT_FALSE(util::text::is_alphanumeric(c)) << static_cast<uint32_t>(c);
}

TEST(Text, splits_at_runs_of_unicode_white_space) {
  using Words = std::vector<std::string_view>;
  EXPECT_EQ(util::text::split_white_space("  Ann\u00a0\u2003 Marie\tLee \n"),
            (Words{"Ann", "Marie", "Lee"}));
  EXPECT_EQ(util::text::split_white_space("one"), (Words{"one"}));
  EXPECT_EQ(util::text::split_white_space("a\u200bb"),
            (Words{"a\u200bb"}));  // zero-width space joins
  EXPECT_EQ(util::text::split_white_space(" \u3000 "), Words{});
}

TEST(Text, alphabetic_is_letters_of_any_script_without_digits) {
  // Ⅻ counts as alphabetic despite its numeric value, whereas ² passes only the alphanumeric test.
  for (char32_t c : {U'a', U'é', U'ж', U'中', U'Ⅻ'})
    EXPECT_TRUE(util::text::is_alphabetic(c)) << static_cast<uint32_t>(c);
  for (char32_t c : {U'7', U'٣', U'²', U'-', U'😀'})
    EXPECT_FALSE(util::text::is_alphabetic(c)) << static_cast<uint32_t>(c);
}

}  // namespace

namespace util::text {
namespace {
TEST(Text, a_cut_to_a_byte_length_never_splits_a_character) {
  // The limit counts bytes. Each character of 日本語 takes three, so 4 keeps one and 6 keeps two; é
  // takes two, so 1 leaves nothing. The invalid byte 0xff counts as one and is kept.
  struct Case {
    std::string_view text;
    size_t max;
    std::string_view cut;
  } cases[] = {{"abc", 2, "ab"},
               {"abc", 9, "abc"},
               {"日本語", 4, "日"},
               {"日本語", 6, "日本"},
               {"é", 1, ""},
               {"a\xff"
                "b",
                2, "a\xff"}};
  for (const Case& c : cases) EXPECT_EQ(cut_utf8(c.text, c.max), c.cut) << c.text << " " << c.max;
}
}  // namespace
}  // namespace util::text
