/*
 * Checks the steps that turn one stored notification into the values shown to a user: its texts,
 * its id, the name and source of its application and its delivery time. The text tests build
 * property lists with the fixtures, encode them in both formats and compare a one-line rendering
 * of what the reader returns. The other tests call pure conversions with tables of inputs and
 * expected strings. Only the delivery time test touches shared state: it pins the clock and must
 * release it at its end.
 */
#include "sources/notification_record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fixtures/notification_db.h"
#include "util/time.h"

namespace {

using fixtures::PlistFormat;
using notifications::NotificationText;
using notifications::read_notification_text;
using std::nullopt;

// The text tests loop over both encodings, so a result that depends on the encoding shows up as a
// failure in just one of them.
const PlistFormat kFormats[] = {PlistFormat::binary, PlistFormat::xml};
const char* name(PlistFormat format) {
  return format == PlistFormat::binary ? "binary" : "xml";
}

// Flattens a result so that one string comparison covers all three parts. "skipped" means no text
// at all, "-" an absent part, and the brackets make leftover blanks visible: a record with only
// the body "Hi" gives "- - [Hi]".
std::string texts(const std::optional<NotificationText>& text) {
  if (!text) return "skipped";
  auto part = [](const std::optional<std::string>& value) {
    return value ? "[" + *value + "]" : "-";
  };
  return part(text->title) + " " + part(text->subtitle) + " " + part(text->body);
}

// {"req": <request>} with any request value.
std::string with_request(PlistFormat format, plist_t request) {
  // The dictionary takes ownership of the request, so freeing the root frees both and callers must
  // not free or reuse what they passed. A null request leaves "req" out altogether.
  plist_t root = plist_new_dict();
  if (request) plist_dict_set_item(root, "req", request);
  std::string encoded = fixtures::encode_plist(root, format);
  plist_free(root);
  return encoded;
}

// Blank parts count as absent after trimming, and a record whose three parts are all absent is
// skipped as a whole. Blanks inside a text are kept.
TEST(NotificationText, texts_come_from_req_trimmed_and_only_when_they_are_non_blank_strings) {
  struct Case {
    std::optional<std::string> title, subtitle, body;
    std::string expected;
  } cases[] = {
      {"Lunch", "Anna", "See you at 12", "[Lunch] [Anna] [See you at 12]"},
      {nullopt, nullopt, "  Hi \n", "- - [Hi]"},
      // Unicode white space (no-break space, em space, ideographic space) is trimmed as well.
      {"\u00a0Title\u2003", nullopt, "\u3000Body", "[Title] - [Body]"},
      {"inner  blanks stay", "", " ", "[inner  blanks stay] - -"},
      {" ", "\t", "\n", "skipped"},
      {nullopt, nullopt, nullopt, "skipped"},
      {"Grüße 👋", nullopt, nullopt, "[Grüße 👋] - -"},
  };
  for (PlistFormat format : kFormats)
    for (const Case& c : cases)
      EXPECT_EQ(texts(read_notification_text(
                    fixtures::notification_plist(format, c.title, c.subtitle, c.body))),
                c.expected)
          << name(format) << " " << c.expected;
}

TEST(NotificationText, records_without_a_req_dictionary_or_with_other_kinds_of_values) {
  for (PlistFormat format : kFormats) {
    SCOPED_TRACE(name(format));
    EXPECT_EQ(texts(read_notification_text(with_request(format, nullptr))), "skipped");  // no req
    EXPECT_EQ(texts(read_notification_text(with_request(format, plist_new_string("titl")))),
              "skipped");
    // A container of the wrong kind is tried as well as a plain string, because "req" must be a
    // dictionary and its text is not searched for elsewhere.
    plist_t list = plist_new_array();
    plist_array_append_item(list, plist_new_string("Hi"));
    EXPECT_EQ(texts(read_notification_text(with_request(format, list))), "skipped");

    // A title that is a number is absent; the body still carries the record.
    plist_t numeric = plist_new_dict();
    plist_dict_set_item(numeric, "titl", plist_new_uint(42));
    plist_dict_set_item(numeric, "body", plist_new_string("Body"));
    EXPECT_EQ(texts(read_notification_text(with_request(format, numeric))), "- - [Body]");
    plist_t only_numbers = plist_new_dict();
    // Neither value is a string node, so nothing is converted to text, although the two data bytes
    // would be readable as "ab". With no part left, the record is skipped.
    plist_dict_set_item(only_numbers, "titl", plist_new_bool(1));
    plist_dict_set_item(only_numbers, "subt", plist_new_data("ab", 2));
    EXPECT_EQ(texts(read_notification_text(with_request(format, only_numbers))), "skipped");

    // The root itself must be a dictionary.
    plist_t root = plist_new_array();
    // The inner dictionary holds a good title, which leaves the array around it as the reason for
    // the skip. Each container owns what was added to it, so the single free of the root releases
    // everything.
    plist_t request = plist_new_dict();
    plist_dict_set_item(request, "titl", plist_new_string("Hi"));
    plist_array_append_item(root, request);
    std::string encoded = fixtures::encode_plist(root, format);
    plist_free(root);
    EXPECT_EQ(texts(read_notification_text(encoded)), "skipped");
  }
}

TEST(NotificationText, data_that_does_not_parse_is_skipped) {
  const std::string binary =
      fixtures::notification_plist(PlistFormat::binary, "Hi", nullopt, nullopt);
  const std::string xml = fixtures::notification_plist(PlistFormat::xml, "Hi", nullopt, nullopt);
  // The run of zero bytes needs its explicit length: without it the string would end at the first
  // zero and merely repeat the empty case.
  const std::string cases[] = {
      "",
      "not a property list",
      std::string("\0\0\0\0\0\0\0\0\0\0", 10),
      "bplist00",
      binary.substr(0, binary.size() / 2),  // cut short
      binary.substr(0, binary.size() - 1),  // its trailer incomplete
      xml.substr(0, xml.size() / 2),
      "<?xml version=\"1.0\"?><plist><dict><key>req</key><dict><key>titl</key>",
      R"({"req": {"titl": "Hi"}})",
  };
  for (const std::string& data : cases)
    EXPECT_EQ(texts(read_notification_text(data)), "skipped") << data;
  // The whole forms still read, so the cuts above are what was refused.
  EXPECT_EQ(texts(read_notification_text(binary)), "[Hi] - -");
  EXPECT_EQ(texts(read_notification_text(xml)), "[Hi] - -");
}

// Each uuid byte becomes two lower-case hex digits, whatever the length, so one byte 0x0a gives
// "0a". An absent or empty uuid falls back to bundle, whole seconds and the title, or the body
// when there is no title. The subtitle is never used, so a record with only that ends in a bare
// "|". Seconds are cut toward zero and clamped to the signed 64-bit range.
TEST(NotificationId, a_uuid_gives_hex_digits_else_bundle_seconds_and_title_or_body) {
  const NotificationText title_and_body{"Title", nullopt, "Body"};
  const NotificationText body_only{nullopt, "Sub", "Body"};
  const NotificationText subtitle_only{nullopt, "Sub", nullopt};
  // The length is given because the first byte is zero and would otherwise end the string at once.
  const std::string uuid("\x00\x01\xab\xcd\xef\x10\x20\x30\x40\x50\x60\x70\x80\x90\xfe\xff", 16);
  struct Case {
    std::optional<std::string> uuid;
    double delivered;
    NotificationText text;
    std::string expected;
  } cases[] = {
      {uuid, 736000000.7, title_and_body, "0001abcdef102030405060708090feff"},
      {std::string("\x0a", 1), 1, title_and_body, "0a"},
      {nullopt, 736000000.7, title_and_body, "com.x.app|736000000|Title"},
      {std::string(), 736000000.7, body_only, "com.x.app|736000000|Body"},  // empty uuid
      {nullopt, -5.9, subtitle_only, "com.x.app|-5|"},                      // toward zero
      {nullopt, 1e300, body_only, "com.x.app|9223372036854775807|Body"},    // saturated
      {nullopt, -std::numeric_limits<double>::infinity(), body_only,
       "com.x.app|-9223372036854775808|Body"},
  };
  for (const Case& c : cases) {
    // The view points into the case, which outlives the call. An empty string still gives a view
    // that is present but has no bytes, which is a different input from nullopt.
    std::optional<std::string_view> view;
    if (c.uuid) view = *c.uuid;
    EXPECT_EQ(notifications::notification_id(view, "com.x.app", c.delivered, c.text), c.expected);
  }
}

// Both times are cut to 100, so each id is "com.x|100|Ping". Without a uuid, ids are therefore not
// unique within a second.
TEST(NotificationId, two_records_without_uuid_in_the_same_second_with_the_same_title_share_an_id) {
  const NotificationText text{"Ping", nullopt, nullopt};
  EXPECT_EQ(notifications::notification_id(nullopt, "com.x", 100.1, text),
            notifications::notification_id(nullopt, "com.x", 100.9, text));
}

// An id missing from the table gives the part after its last dot with the first character
// upper-cased: "com.example.fooBar" gives "fooBar", then "FooBar".
TEST(AppName, known_applications_continuity_and_the_last_part_of_the_bundle_id) {
  const std::pair<const char*, const char*> cases[] = {
      {"com.apple.MobileSMS", "Messages"},  // the table is matched after lower-casing
      {"COM.APPLE.MAIL", "Mail"},
      {"com.tinyspeck.slackmacgap", "Slack"},
      {"com.readdle.SmartEmail-Mac", "Spark"},
      {"com.example.fooBar", "FooBar"},   // the rest keeps its case
      {"com.example.", "com.example."},   // a trailing dot: the whole id
      {"com.example.ßtraße", "SStraße"},  // upper-casing may give more than one character
      {"com.example.éclair", "Éclair"},
      {"myapp", "Myapp"},  // no dot: the whole id
      {"", ""},
      {"com.apple.continuity.x", "iPhone"},
      {"com.apple.Continuity", "Continuity"},  // "continuity" is matched case-sensitively
  };
  for (const auto& [bundle, expected] : cases)
    EXPECT_EQ(notifications::app_name(bundle), expected) << bundle;
  // The source follows the same case-sensitive match as the name, so a capital C makes the record
  // one of the Mac itself.
  EXPECT_EQ(notifications::notification_source("com.apple.continuity.x"), "iphone");
  EXPECT_EQ(notifications::notification_source("com.apple.Continuity"), "mac");
  EXPECT_EQ(notifications::notification_source("com.apple.mail"), "mac");
}

// Times count from 2001, which is 978307200 seconds after 1970, hence the 1970 row. Fractions are
// cut toward zero: -1.5 becomes -1 and gives 23:59:59, where rounding down would give 23:59:58.
// NaN counts as zero.
TEST(DeliveredAt, seconds_since_2001_written_in_utc_with_zero_milliseconds) {
  const auto fixed = util::time::parse_rfc3339("2026-12-16T00:00:00Z");
  // Times out of range are written as the current time, so the clock has to stand still for those
  // rows to have a fixed answer.
  util::time::set_now_for_tests(fixed);
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, const char*> cases[] = {
      {0, "2001-01-01T00:00:00.000Z"},
      {736000000.999, "2024-04-28T12:26:40.000Z"},
      {-1.5, "2000-12-31T23:59:59.000Z"},
      {-978307200, "1970-01-01T00:00:00.000Z"},
      {std::nan(""), "2001-01-01T00:00:00.000Z"},
      // Outside what the time module can write: the current time.
      {1e300, "2026-12-16T00:00:00.000Z"},
      {inf, "2026-12-16T00:00:00.000Z"},
      {-inf, "2026-12-16T00:00:00.000Z"},
      {-1e12, "2026-12-16T00:00:00.000Z"},
  };
  for (const auto& [delivered, expected] : cases)
    EXPECT_EQ(notifications::delivered_at_text(delivered), expected) << delivered;
  // Gives later tests the real clock back. The loop uses EXPECT, which does not return early, so
  // this line is reached even after a mismatch.
  util::time::set_now_for_tests(std::nullopt);
}

}  // namespace
