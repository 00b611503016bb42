#include "util/time.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;
using util::time::TimePoint;

TimePoint at(int64_t seconds, int64_t nanos = 0) {
  return TimePoint(duration_cast<system_clock::duration>(std::chrono::seconds(seconds) +
                                                         std::chrono::nanoseconds(nanos)));
}

// 2024-02-29T23:59:07 UTC: a leap day, to catch calendar arithmetic.
constexpr int64_t kLeapDay = 1709251147;

TEST(Time, formats) {
  struct Case {
    int64_t nanos;
    const char* rfc3339;
    const char* millis;
  } cases[] = {
      {0, "2024-02-29T23:59:07+00:00", "2024-02-29T23:59:07.000Z"},
      {120'000'000, "2024-02-29T23:59:07.120+00:00", "2024-02-29T23:59:07.120Z"},
      {120'500'000, "2024-02-29T23:59:07.120500+00:00", "2024-02-29T23:59:07.120Z"},
      {1, "2024-02-29T23:59:07.000000001+00:00", "2024-02-29T23:59:07.000Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::time::rfc3339(at(kLeapDay, c.nanos)), c.rfc3339);
    EXPECT_EQ(util::time::rfc3339_millis(at(kLeapDay, c.nanos)), c.millis);
  }
  EXPECT_EQ(util::time::sqlite_datetime(at(kLeapDay, 999'000'000)), "2024-02-29 23:59:07");
  EXPECT_EQ(util::time::sqlite_datetime(at(0)), "1970-01-01 00:00:00");
}

TEST(Time, parses_rfc3339_and_refuses_other_text) {
  struct Case {
    const char* text;
    std::optional<TimePoint> expected;
  } cases[] = {
      {"2024-02-29T23:59:07Z", at(kLeapDay)},
      {"2024-02-29t23:59:07.5z", at(kLeapDay, 500'000'000)},
      {"2024-02-29 23:59:07.123456789+00:00", at(kLeapDay, 123'456'789)},
      {"2024-03-01T01:29:07+01:30", at(kLeapDay)},
      {"2024-02-29T18:59:07-05:00", at(kLeapDay)},
      {"2024-02-29T23:59:07", std::nullopt},
      {"2024-02-30T00:00:00Z", std::nullopt},
      {"2024-02-29T24:00:00Z", std::nullopt},
      {"2024-02-29T23:59:07.Z", std::nullopt},
      {"2024-02-29T23:59:07Z ", std::nullopt},
      {"24-02-29T23:59:07Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(util::time::parse_rfc3339(c.text), c.expected) << c.text;
}

TEST(Time, clock_can_be_fixed_by_tests) {
  util::time::set_now_for_tests(at(kLeapDay));
  EXPECT_EQ(util::time::now(), at(kLeapDay));
  util::time::set_now_for_tests(std::nullopt);
  EXPECT_GT(util::time::now(), at(kLeapDay));
}

}  // namespace
