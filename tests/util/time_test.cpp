/*
 * Checks how instants become text and are read back, at UTC and at other offsets, over the years
 * 0000 to 9999. Tables pair inputs with exact text, and the readable ones must survive a second
 * parse unchanged. The later tests take the two ends of that range as their reference points for
 * exact arithmetic and for what the writers do beyond them.
 */
#include "util/time.h"

#include <gtest/gtest.h>

#include <tuple>

namespace {

using namespace std::chrono;

TEST(TimeAtOffset, carries_the_offset_and_the_fewest_exact_fraction_digits) {
  const auto at = sys_days(year{2024} / 1 / 31) + hours(9) + minutes(5);
  struct Case {
    long offset;
    util::time::TimePoint at;
    const char* text;
    const char* stamp;
  };
  // Offsets are seconds east of UTC. With -(5 * 3600 + 1800), 09:05 becomes 03:35; with -10 hours
  // it becomes 23:05 on the previous day. Fractions appear in groups of three digits, or not at
  // all when zero, and the file stamp carries neither fraction nor offset.
  const Case cases[] = {
      {0, at, "2024-01-31T09:05:00+00:00", "20240131-090500"},
      {2 * 3600, at + milliseconds(500), "2024-01-31T11:05:00.500+02:00", "20240131-110500"},
      {-(5 * 3600 + 1800), at + microseconds(7), "2024-01-31T03:35:00.000007-05:30",
       "20240131-033500"},
      {-10 * 3600, at + nanoseconds(1), "2024-01-30T23:05:00.000000001-10:00", "20240130-230500"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(util::time::rfc3339_at_offset(c.at, c.offset), c.text) << c.offset;
    EXPECT_EQ(util::time::file_stamp_at_offset(c.at, c.offset), c.stamp) << c.offset;
  }
  const util::time::CivilTime civil = util::time::civil_time_at_offset(at, -10 * 3600);
  EXPECT_EQ(std::tie(civil.year, civil.month, civil.day, civil.hours, civil.minutes, civil.seconds),
            std::make_tuple(2024, 1u, 30u, 23u, 5u, 0u));
}

}  // namespace

namespace {

using util::time::parse_rfc3339;
using util::time::rfc3339;

TEST(Rfc3339, reads_and_writes_every_four_digit_year_exactly) {
  struct Case {
    const char* text;
    const char* written;  // nullptr: unreadable
  };
  // The limit applies to the instant in UTC, not to the year as written: 00:30 at +01:00 on the
  // first day of year 0 falls in the year before and is refused. A tenth fraction digit must not
  // round the last second up into year 10000.
  const Case cases[] = {
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00+00:00"},
      {"1600-01-01T00:00:00Z", "1600-01-01T00:00:00+00:00"},
      // Either side of what 64 bits of nanoseconds since 1970 can hold.
      {"1677-09-21T00:12:43.145224191Z", "1677-09-21T00:12:43.145224191+00:00"},
      {"1677-09-21T00:12:43.145224192Z", "1677-09-21T00:12:43.145224192+00:00"},
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00+00:00"},
      {"2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16.854775807+00:00"},
      {"2262-04-12T00:00:00Z", "2262-04-12T00:00:00+00:00"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999+00:00"},
      {"9999-12-31T23:59:59.9999999999Z", "9999-12-31T23:59:59.999999999+00:00"},
      {"10000-01-01T00:00:00Z", nullptr},
      // Offsets that carry the instant across a year boundary, also past either end.
      {"2024-12-31T23:30:00-01:00", "2025-01-01T00:30:00+00:00"},
      {"2025-01-01T00:30:00.5+01:00", "2024-12-31T23:30:00.500+00:00"},
      {"0001-01-01T00:30:00+01:00", "0000-12-31T23:30:00+00:00"},
      {"0000-01-01T00:30:00+01:00", nullptr},
      {"9998-12-31T23:30:00-01:00", "9999-01-01T00:30:00+00:00"},
      {"9999-12-31T23:30:00-01:00", nullptr},
      {"0000-02-29T12:00:00Z", "0000-02-29T12:00:00+00:00"},  // year 0 is a leap year
      {"1900-02-29T12:00:00Z", nullptr},
  };
  for (const Case& c : cases) {
    auto at = parse_rfc3339(c.text);
    if (!c.written) {
      EXPECT_FALSE(at) << c.text;
      // An unreadable text leaves no instant to dereference below.
      continue;
    }
    ASSERT_TRUE(at) << c.text;
    EXPECT_EQ(rfc3339(*at), c.written) << c.text;
    // Compares instants rather than text, so a writer that dropped nanoseconds would be caught.
    EXPECT_EQ(parse_rfc3339(rfc3339(*at)), at) << c.text;
  }
}

// The whole span is about 3.2e20 nanoseconds, beyond a signed 64-bit count, so the expected value
// is converted to the library's Duration before one nanosecond is taken off.
TEST(Rfc3339, comparisons_and_differences_are_exact_across_the_range) {
  auto first = *parse_rfc3339("0000-01-01T00:00:00Z");
  auto last = *parse_rfc3339("9999-12-31T23:59:59.999999999Z");
  EXPECT_EQ(first, util::time::earliest_readable());
  EXPECT_EQ(last, util::time::latest_readable());
  // 10,000 Gregorian years are 3,652,425 days.
  EXPECT_EQ(last - first, util::time::Duration(days(3652425)) - nanoseconds(1));
  EXPECT_LT(*parse_rfc3339("9999-12-31T23:59:59.999999998Z"), last);
  EXPECT_GT(*parse_rfc3339("0000-01-01T00:00:00.000000001Z"), first);
  // From 1600 to 1970 there are 370 years with 90 leap days: 135,140 days of 86,400 seconds,
  // negative because the earlier instant comes first.
  EXPECT_EQ(duration_cast<seconds>(*parse_rfc3339("1600-01-01T00:00:00Z") -
                                   *parse_rfc3339("1970-01-01T00:00:00Z"))
                .count(),
            -11676096000);
}

TEST(Rfc3339, writers_keep_to_the_readable_range) {
  auto last = util::time::latest_readable();
  auto first = util::time::earliest_readable();
  // An instant past the end is written as the last readable one.
  EXPECT_EQ(rfc3339(last + hours(1)), "9999-12-31T23:59:59.999999999+00:00");
  // Milliseconds are cut, since rounding up would reach year 10000.
  EXPECT_EQ(util::time::rfc3339_millis(last), "9999-12-31T23:59:59.999Z");
  EXPECT_EQ(util::time::sqlite_datetime(first - days(400)), "0000-01-01 00:00:00");
  EXPECT_EQ(util::time::sqlite_datetime(last), "9999-12-31 23:59:59");
  // Text at an offset that would leave the four-digit years is written in UTC: same instant,
  // readable.
  const long east = 14 * 3600;
  const long west = -10 * 3600;
  EXPECT_EQ(util::time::rfc3339_at_offset(last, east), "9999-12-31T23:59:59.999999999+00:00");
  EXPECT_EQ(util::time::rfc3339_at_offset(first, east), "0000-01-01T14:00:00+14:00");
  // Ten hours earlier would be in the year before 0000, hence the UTC form.
  EXPECT_EQ(util::time::rfc3339_at_offset(first, west), "0000-01-01T00:00:00+00:00");
  // The local time lands exactly on the first readable moment, which still counts as inside, so
  // the offset is applied; a fall back to UTC would give 100000 as the time part.
  EXPECT_EQ(util::time::file_stamp_at_offset(first + hours(10), west), "00000101-000000");
}

}  // namespace
