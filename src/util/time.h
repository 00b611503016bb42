// Times as the system writes them: SQLite's datetime('now') text, RFC 3339 in UTC, and a clock
// that tests can set.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace util::time {

using TimePoint = std::chrono::system_clock::time_point;

// The current time: the system clock, or the time a test fixed with set_now_for_tests.
TimePoint now();
// Fixes now() at `at`; nothing returns it to the system clock.
void set_now_for_tests(std::optional<TimePoint> at);

// "2024-01-31 09:05:00": what SQLite's datetime('now') writes (UTC, whole seconds).
std::string sqlite_datetime(TimePoint at);
// "2024-01-31T09:05:00.123Z": UTC with milliseconds and "Z".
std::string rfc3339_millis(TimePoint at);
// "2024-01-31T09:05:00+00:00", with 3, 6 or 9 fraction digits when the time has a fraction at
// that precision.
std::string rfc3339(TimePoint at);
// The same form in the local time zone, with its numeric offset ("+02:00", "-05:30"; never "Z").
std::string rfc3339_local(TimePoint at);
// "20240131-090500": the local date and time for file names.
std::string local_file_stamp(TimePoint at);

// Parses RFC 3339 date-time text with a "Z" or numeric offset ("T", "t" or a blank between date
// and time; any number of fraction digits). Nothing when the text is not such a time.
std::optional<TimePoint> parse_rfc3339(std::string_view text);

// Seconds from 1970 to 2001-01-01 00:00:00 UTC, where Apple's epoch begins.
inline constexpr int64_t kAppleEpochOffsetSeconds = 978307200;

// The instant `nanos` nanoseconds after Apple's epoch. Nothing for a value that is not a whole
// number of seconds before the epoch (its remainder is negative) or that a TimePoint cannot hold.
std::optional<TimePoint> from_apple_nanos(int64_t nanos);
// The current time as nanoseconds after Apple's epoch, whole seconds only.
int64_t apple_nanos_now_whole_seconds();

}  // namespace util::time
