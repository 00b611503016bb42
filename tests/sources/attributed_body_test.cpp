/*
 * Feeds hand-made byte strings to the reader that takes a message's text out of an attributed
 * body. The reader looks for the first NSString marker, then for a '+' behind it, and takes the
 * length that follows. Where that length gives no usable text, some cases go on to a later '+',
 * and others end in an empty string.
 */
#include "sources/attributed_body.h"

#include <gtest/gtest.h>

#include <string>

#include "fixtures/chat_db.h"

namespace {

using namespace std::string_literals;

// The s suffix here and in the table keeps zero bytes, at which a plain literal would be cut off.
std::string body(const std::string& after_marker) {
  return "\x04\x0bstreamtyped NSString"s + after_marker;
}

TEST(AttributedBody, reads_the_text_behind_the_first_usable_length) {
  const std::string long_text(300, 'a');
  const std::string longer_text(70000, 'b');
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  // A length below 0x80 is the byte itself; 0x81 puts two length bytes after it and 0x82 four,
  // lowest first. So 2c 01 is 0x012C = 300, and 70 11 01 00 is 0x11170 = 70000. In "0x81 read as
  // one byte", the bytes 05 and 'H' make 0x4805 = 18437, far past the end. Some literals are split
  // before "abc" because those letters would be read as part of the hex escape.
  const Case cases[] = {
      {"one length byte", body("\x01\x94+\x05Hello"), "Hello"},
      {"0x81 with 16 bits", body("+\x81\x05\x00Hello"s), "Hello"},
      {"0x81 with a 300-byte text", body("+\x81\x2c\x01" + long_text + "\x86"), long_text},
      {"0x82 with 32 bits", body("+\x82\x70\x11\x01\x00"s + longer_text), longer_text},
      {"the fixture's own encoding", fixtures::attributed_body(long_text), long_text},
      {"0x81 read as one byte would cut the text", body("+\x81\x05Hello"), ""},
      {"0x81 without its two length bytes", body("+\x81\x05"), ""},
      {"0x82 without its four length bytes", body("+\x82\x05\x00\x00"s), ""},
      {"a length past the end",
       body("+\x7f"
            "abc"),
       ""},
      {"a 16-bit length past the end",
       body("+\x81\xff\xff"
            "abc"),
       ""},
      {"a zero length, then a later +",
       body("+\x00+\x03"
            "abc"s),
       "abc"},
      {"invalid UTF-8, then a later +", body("+\x02\xff\xfe+\x02ok"), "ok"},
      {"white space only, then a later +", body("+\x03   +\x02hi"), "hi"},
      {"trimmed at both ends", body("+\x06 \xc2\xa0Hi\n"), "Hi"},
      {"+ as the last byte", body("\x01\x02+"), ""},
      {"no +", body("\x01\x02\x03"), ""},
      {"nothing after the marker", body(""), ""},
      {"no marker", "streamtyped +\x05Hello", ""},
      {"shorter than the marker", "+\x02hi", ""},
      {"a + before the marker is not read", "+\x02noNSString+\x03yes", "yes"},
      {"only the first marker starts the search", body("+\x03onexNSString+\x03two"), "one"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(imessage::text_from_attributed_body(c.bytes), c.text) << c.name;
}

}  // namespace
