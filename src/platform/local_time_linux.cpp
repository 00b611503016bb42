/*
 * Asks localtime_r for the offset in force at the clamped whole second.
 */
#include <algorithm>
#include <chrono>
#include <ctime>

#include "platform/local_time.h"

namespace platform {

long local_utc_offset(util::time::TimePoint at) {
  using namespace std::chrono;
  at = std::clamp(at, util::time::earliest_readable(), util::time::latest_readable());
  // Rounds down: half a second before 1970 gives -1, not 0.
  const auto whole = static_cast<std::time_t>(floor<seconds>(at).time_since_epoch().count());
  std::tm local{};
  if (!::localtime_r(&whole, &local)) return 0;
  return local.tm_gmtoff;
}

}  // namespace platform
