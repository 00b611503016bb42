// The local time zone, as the system's time zone rules give it.
#pragma once

#include "util/time.h"

namespace platform {

// The local time zone's offset from UTC at `at` (taken to the readable range), in seconds east;
// 0 where the system cannot tell it. For the util::time writers "at offset".
long local_utc_offset(util::time::TimePoint at);

}  // namespace platform
