// The RFC 3339 reader and the writers. A time that reads is written back and must read as the
// same instant; any instant at all, far outside the years 0000 to 9999 included, is written
// without fault as readable text.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "fuzz_support.h"
#include "platform/local_time.h"
#include "util/time.h"

namespace {

using namespace std::chrono;
namespace t = util::time;

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A zone with a fractional offset west of UTC, so the local writers shift every field.
  ::setenv("TZ", "ZZZ+5:30", 1);
  ::tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (auto at = t::parse_rfc3339(fuzzing::text_of(data, size))) {
    check(*at >= t::earliest_readable() && *at <= t::latest_readable());
    check(t::parse_rfc3339(t::rfc3339(*at)) == at);
    auto millis = t::parse_rfc3339(t::rfc3339_millis(*at));
    check(millis && *millis <= *at && *at - *millis < milliseconds(1));
    check(t::parse_rfc3339(t::rfc3339_at_offset(*at, platform::local_utc_offset(*at))) == at);
    check(t::sqlite_datetime(*at).size() == 19 &&
          t::file_stamp_at_offset(*at, platform::local_utc_offset(*at)).size() == 15);
  }
  if (size >= 16) {
    int64_t whole, nanos;
    std::memcpy(&whole, data, 8);
    std::memcpy(&nanos, data + 8, 8);
    t::TimePoint any = t::TimePoint(seconds(whole)) + nanoseconds(nanos);
    check(t::parse_rfc3339(t::rfc3339(any)).has_value());
    check(t::parse_rfc3339(t::rfc3339_millis(any)).has_value());
    check(t::parse_rfc3339(t::rfc3339_at_offset(any, platform::local_utc_offset(any))).has_value());
    check(t::sqlite_datetime(any).size() == 19);
  }
  return 0;
}
