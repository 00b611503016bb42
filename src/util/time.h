// Times as the system writes them: SQLite's datetime('now') text, RFC 3339 in UTC, and a clock
// that tests can set.
//
// A `TimePoint` counts nanoseconds since 1970 in 128 bits, so every instant of the years 0000 to
// 9999 is held exactly and every comparison and difference between two of them is exact (64 bits
// of nanoseconds reach only the years 1677 to 2262). It is a std::chrono time point: the usual
// arithmetic with std::chrono durations works on it, and `duration_cast` gives a difference in
// the unit wanted.
#pragma once

#include <chrono>
#include <compare>
#include <concepts>
#include <cstdint>
#include <iosfwd>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace util::time {

// A signed 128-bit count: the representation of `Duration`. Any integer converts to it; it
// converts back to an integer (or a floating-point number) only explicitly.
class WideCount {
 public:
  constexpr WideCount() = default;
  template <std::integral I>
  constexpr WideCount(I value) : value_(value) {}

  template <class T>
  requires std::is_arithmetic_v<T>
  explicit constexpr operator T() const { return static_cast<T>(value_); }

  constexpr WideCount& operator+=(WideCount o) {
    return *this = from(wrap(value_) + wrap(o.value_));
  }
  constexpr WideCount& operator-=(WideCount o) {
    return *this = from(wrap(value_) - wrap(o.value_));
  }
  constexpr WideCount& operator*=(WideCount o) {
    return *this = from(wrap(value_) * wrap(o.value_));
  }
  constexpr WideCount& operator/=(WideCount o) {
    value_ /= o.value_;
    return *this;
  }
  constexpr WideCount& operator%=(WideCount o) {
    value_ %= o.value_;
    return *this;
  }
  constexpr WideCount& operator++() { return *this += 1; }
  constexpr WideCount& operator--() { return *this -= 1; }
  friend constexpr WideCount operator+(WideCount a, WideCount b) { return a += b; }
  friend constexpr WideCount operator-(WideCount a, WideCount b) { return a -= b; }
  friend constexpr WideCount operator*(WideCount a, WideCount b) { return a *= b; }
  friend constexpr WideCount operator/(WideCount a, WideCount b) { return a /= b; }
  friend constexpr WideCount operator%(WideCount a, WideCount b) { return a %= b; }
  constexpr WideCount operator+() const { return *this; }
  constexpr WideCount operator-() const { return WideCount() - *this; }
  friend constexpr bool operator==(WideCount, WideCount) = default;
  friend constexpr auto operator<=>(WideCount, WideCount) = default;

  static constexpr WideCount max() { return from(~Unsigned(0) >> 1); }
  static constexpr WideCount lowest() { return -max() - 1; }

 private:
  __extension__ using Signed = __int128;
  __extension__ using Unsigned = unsigned __int128;
  // Sums and products go through the unsigned type: they never leave the range for times, and
  // this keeps the sanitizers' overflow checks to the 64-bit values that reach the type.
  static constexpr Unsigned wrap(Signed v) { return static_cast<Unsigned>(v); }
  static constexpr WideCount from(Unsigned v) {
    WideCount out;
    out.value_ = static_cast<Signed>(v);
    return out;
  }

  Signed value_ = 0;
};

// Decimal digits, with "-" before a negative count.
std::ostream& operator<<(std::ostream& out, WideCount count);

using Duration = std::chrono::duration<WideCount, std::nano>;
using TimePoint = std::chrono::time_point<std::chrono::system_clock, Duration>;

// The instants RFC 3339 text can name with a four-digit year: 0000-01-01T00:00:00Z up to
// 9999-12-31T23:59:59.999999999Z.
TimePoint earliest_readable();
TimePoint latest_readable();

// The current time: the system clock, or the time a test fixed with set_now_for_tests.
TimePoint now();
// Fixes now() at `at`; nothing returns it to the system clock.
void set_now_for_tests(std::optional<TimePoint> at);

// The writers below cover the years 0000 to 9999; a time outside them is written as the nearest
// end of that range. What they write is always readable by parse_rfc3339.

// "2024-01-31 09:05:00": what SQLite's datetime('now') writes (UTC, whole seconds).
std::string sqlite_datetime(TimePoint at);
// "2024-01-31T09:05:00.123Z": UTC with milliseconds and "Z".
std::string rfc3339_millis(TimePoint at);
// "2024-01-31T09:05:00+00:00", with 3, 6 or 9 fraction digits when the time has a fraction at
// that precision.
std::string rfc3339(TimePoint at);
// The writers "at offset" write the time on a clock `utc_offset` seconds east of UTC (the local
// time zone's comes from platform::local_utc_offset); in UTC within hours of either end of the
// range, where that clock's date would leave it, so the text stays readable and names the same
// instant.
// The same form with its numeric offset ("+02:00", "-05:30"; never "Z").
std::string rfc3339_at_offset(TimePoint at, long utc_offset);
// "20240131-090500": the date and time for file names.
std::string file_stamp_at_offset(TimePoint at, long utc_offset);
// The date and time, as archives date their members (month and day from 1).
struct CivilTime {
  int year;
  unsigned month, day, hours, minutes, seconds;
};
CivilTime civil_time_at_offset(TimePoint at, long utc_offset);

// Parses RFC 3339 date-time text with a "Z" or numeric offset ("T", "t" or a blank between date
// and time; any number of fraction digits, read to the nanosecond). Nothing when the text is not
// such a time, or when the instant it names, taken to UTC, lies outside the years 0000 to 9999.
std::optional<TimePoint> parse_rfc3339(std::string_view text);

// Seconds from 1970 to 2001-01-01 00:00:00 UTC, where Apple's epoch begins.
inline constexpr int64_t kAppleEpochOffsetSeconds = 978307200;

// The instant `nanos` nanoseconds after Apple's epoch. Nothing for a value that is not a whole
// number of seconds before the epoch (its remainder is negative) or that lies past 64 bits of
// nanoseconds since 1970 (the reader treats such a time as unreadable).
std::optional<TimePoint> from_apple_nanos(int64_t nanos);
// The current time as nanoseconds after Apple's epoch, whole seconds only.
int64_t apple_nanos_now_whole_seconds();

}  // namespace util::time

// A wide count mixed with a floating-point number computes in the floating-point type, as the
// built-in integers do (std::chrono::duration_cast to a floating-point duration relies on it).
template <std::floating_point F>
struct std::common_type<util::time::WideCount, F> {
  using type = F;
};
template <std::floating_point F>
struct std::common_type<F, util::time::WideCount> {
  using type = F;
};

template <>
struct std::numeric_limits<util::time::WideCount> : std::numeric_limits<long long> {
  static constexpr int digits = 127;
  static constexpr int digits10 = 38;
  static constexpr util::time::WideCount min() noexcept { return lowest(); }
  static constexpr util::time::WideCount lowest() noexcept {
    return util::time::WideCount::lowest();
  }
  static constexpr util::time::WideCount max() noexcept { return util::time::WideCount::max(); }
};
