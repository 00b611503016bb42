#include "platform/local_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace {

using namespace std::chrono;

// Sets TZ for the test and gives the one before back after it.
class ZoneFor {
 public:
  ZoneFor() {
    if (const char* zone = std::getenv("TZ")) before_ = zone;
  }
  ~ZoneFor() {
    if (before_)
      setenv("TZ", before_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  void set(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  std::optional<std::string> before_;
};

TEST(LocalUtcOffset, is_the_zones_offset_east_at_that_instant) {
  const auto at = sys_days(year{2024} / 1 / 31) + hours(9) + minutes(5);
  const auto summer = sys_days(year{2024} / 7 / 1) + hours(12);
  struct Case {
    const char* zone;
    util::time::TimePoint at;
    long offset;
  } cases[] = {
      {"UTC0", at, 0},
      {"ZZZ-2", at, 2 * 3600},
      {"ZZZ+5:30", at, -(5 * 3600 + 1800)},
      // A zone with summer time: its offset depends on the instant.
      {"CET-1CEST,M3.5.0,M10.5.0/3", at, 3600},
      {"CET-1CEST,M3.5.0,M10.5.0/3", summer, 2 * 3600},
      // At the ends of the readable range the offset is still the zone's; the writers decide.
      {"ZZZ-14", util::time::latest_readable() + hours(1), 14 * 3600},
  };
  ZoneFor zone;
  for (const Case& c : cases) {
    zone.set(c.zone);
    EXPECT_EQ(platform::local_utc_offset(c.at), c.offset) << c.zone;
  }
  // Written at the local offset, the text names the same instant.
  zone.set("ZZZ+5:30");
  EXPECT_EQ(util::time::rfc3339_at_offset(at, platform::local_utc_offset(at)),
            "2024-01-31T03:35:00-05:30");
}

}  // namespace
