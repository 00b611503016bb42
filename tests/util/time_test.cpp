#include "util/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

using namespace std::chrono;

TEST(LocalTime, carries_the_zone_offset_and_the_fewest_exact_fraction_digits) {
  const auto at = sys_days(year{2024} / 1 / 31) + hours(9) + minutes(5);
  struct Case {
    const char* zone;
    util::time::TimePoint at;
    const char* text;
    const char* stamp;
  };
  const Case cases[] = {
      {"UTC0", at, "2024-01-31T09:05:00+00:00", "20240131-090500"},
      {"ZZZ-2", at + milliseconds(500), "2024-01-31T11:05:00.500+02:00", "20240131-110500"},
      {"ZZZ+5:30", at + microseconds(7), "2024-01-31T03:35:00.000007-05:30", "20240131-033500"},
      {"ZZZ+10", at + nanoseconds(1), "2024-01-30T23:05:00.000000001-10:00", "20240130-230500"},
  };
  for (const Case& c : cases) {
    setenv("TZ", c.zone, 1);
    tzset();
    EXPECT_EQ(util::time::rfc3339_local(c.at), c.text) << c.zone;
    EXPECT_EQ(util::time::local_file_stamp(c.at), c.stamp) << c.zone;
  }
}

}  // namespace
