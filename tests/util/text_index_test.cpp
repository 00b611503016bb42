#include "util/text_index.h"

#include <gtest/gtest.h>

#include <string>

namespace util {
namespace {

// Through many growths of the table, texts that share prefixes and lengths, and the empty text:
// each keeps the number it was first given, and a text never added is not found.
TEST(TextIndex, texts_keep_their_numbers_as_the_index_grows) {
  TextIndex index;
  const auto text = [](int i) { return "person:" + std::to_string(i); };
  EXPECT_EQ(index.add(""), 0u);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(index.add(text(i)), static_cast<size_t>(i) + 1);
  EXPECT_EQ(index.size(), 5001u);
  EXPECT_EQ(index.add("person:17"), 18u);
  EXPECT_EQ(index.find(""), 0u);
  for (int i = 0; i < 5000; ++i) {
    ASSERT_EQ(index.find(text(i)), static_cast<size_t>(i) + 1);
    ASSERT_EQ(index.text(static_cast<size_t>(i) + 1), text(i));
  }
  EXPECT_FALSE(index.find("person:5000"));
  EXPECT_FALSE(index.find("person:"));
  EXPECT_FALSE(index.find(std::string("person:1\0", 9)));
}

}  // namespace
}  // namespace util
