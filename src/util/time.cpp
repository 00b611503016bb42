/*
 * Turns instants into text or calendar fields and reads text back into instants. The writers bring
 * an instant into the years 0000 to 9999, shift it where an offset is asked for, split it into
 * UTC-style fields and put the digits into fixed places. The parser goes the other way with small
 * readers that move one shared position through the text, and checks the range only once the
 * offset is taken off. The current time comes from the system clock unless a fixed one is set;
 * both accesses to that setting take the same mutex.
 */
#include "util/time.h"

#include <algorithm>
#include <mutex>
#include <ostream>

#include <fmt/format.h>

namespace util::time {

namespace {
using namespace std::chrono;

// Held for the reading and the writing of `fixed_now`, so a thread asking for the time cannot see
// the optional half changed.
std::mutex fixed_now_mutex;
std::optional<TimePoint> fixed_now;

constexpr sys_days kFirstDay = year(0) / January / 1;
constexpr sys_days kDayAfterLast = year(10000) / January / 1;

TimePoint clamped(TimePoint at) {
  return std::clamp(at, earliest_readable(), latest_readable());
}

// The calendar fields of an instant, taken to the readable range first.
struct Fields {
  year_month_day date;
  int hours, minutes, seconds;
  int64_t nanos;
};

Fields split(TimePoint at) {
  at = clamped(at);
  // Floor rounds down on both sides of 1970, so the remainder is never negative: -1 ns gives the
  // whole second -1 and 999,999,999 ns, which is 1969-12-31T23:59:59.999999999.
  auto whole = floor<seconds>(at);
  auto day = floor<days>(whole);
  hh_mm_ss<seconds> clock(whole - day);
  return {year_month_day(day), static_cast<int>(clock.hours().count()),
          static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()),
          static_cast<int64_t>((at - whole).count())};
}

// `value` (not negative) as `width` decimal digits, written from `out` on.
void put_digits(char* out, int width, int64_t value) {
  // Fills from the right, so short values get leading zeros (7 in width 2 becomes "07") and digits
  // beyond `width` are dropped.
  for (int i = width - 1; i >= 0; --i, value /= 10) out[i] = static_cast<char>('0' + value % 10);
}

// Written digit by digit: many records carry a time, and a formatting call per field costs more
// than the rest of the text.
std::string date_and_time(const Fields& f, char separator) {
  // The separators stand in place already; the offsets below are those of the digit groups in this
  // template.
  std::string text = "0000-00-00T00:00:00";
  put_digits(&text[0], 4, static_cast<int>(f.date.year()));
  put_digits(&text[5], 2, static_cast<unsigned>(f.date.month()));
  put_digits(&text[8], 2, static_cast<unsigned>(f.date.day()));
  text[10] = separator;
  put_digits(&text[11], 2, f.hours);
  put_digits(&text[14], 2, f.minutes);
  put_digits(&text[17], 2, f.seconds);
  return text;
}

// Reads exactly `count` digits. `pos` and `out` change only on success.
bool read_digits(std::string_view text, size_t& pos, size_t count, int& out) {
  if (pos + count > text.size()) return false;
  int value = 0;
  for (size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  out = value;
  return true;
}

bool expect(std::string_view text, size_t& pos, char wanted) {
  if (pos >= text.size() || text[pos] != wanted) return false;
  ++pos;
  return true;
}

// `utc_offset`, or 0 where the date and time at that offset would leave the four-digit years.
long readable_offset(TimePoint at, long utc_offset) {
  at = clamped(at);
  // For example, 9999-12-31T23:30:00Z at offset 3600 would fall in the year 10000, so the answer
  // is 0 and the text is written in UTC.
  TimePoint shifted = at + seconds(utc_offset);
  if (shifted < earliest_readable() || shifted > latest_readable()) return 0;
  return utc_offset;
}

// `at` written in the time zone `offset` seconds east of UTC, with that offset.
std::string rfc3339_with_offset(TimePoint at, long offset) {
  // Clamped before the shift, as readable_offset does, so that both judge the same instant.
  Fields f = split(clamped(at) + seconds(offset));
  std::string fraction;
  // A whole second gets no fraction. Otherwise the shortest of 3, 6 or 9 digits that loses nothing
  // is used: 120,000,000 ns gives ".120", while 1,500 ns needs ".000001500".
  if (f.nanos == 0) {
  } else if (f.nanos % 1'000'000 == 0) {
    fraction = fmt::format(".{:03}", f.nanos / 1'000'000);
  } else if (f.nanos % 1'000 == 0) {
    fraction = fmt::format(".{:06}", f.nanos / 1'000);
  } else {
    fraction = fmt::format(".{:09}", f.nanos);
  }
  // The sign is written apart from the size: -19800 gives 330 minutes, hence "-05:30".
  long offset_minutes = (offset < 0 ? -offset : offset) / 60;
  return date_and_time(f, 'T') + fraction +
         fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', offset_minutes / 60,
                     offset_minutes % 60);
}
}  // namespace

std::ostream& operator<<(std::ostream& out, WideCount count) {
  bool negative = count < 0;
  std::string digits;
  // Runs at least once, so that zero prints "0". Each digit is negated rather than the whole
  // count, because the lowest value has no positive counterpart.
  do {
    WideCount digit = count % 10;
    digits.insert(digits.begin(),
                  static_cast<char>('0' + static_cast<int>(negative ? -digit : digit)));
    count /= 10;
  } while (count != 0);
  return out << (negative ? "-" : "") << digits;
}

TimePoint earliest_readable() {
  return TimePoint(kFirstDay);
}
TimePoint latest_readable() {
  return TimePoint(kDayAfterLast) - nanoseconds(1);
}

TimePoint now() {
  std::lock_guard lock(fixed_now_mutex);
  return fixed_now ? *fixed_now : TimePoint(system_clock::now());
}

void set_now_for_tests(std::optional<TimePoint> at) {
  std::lock_guard lock(fixed_now_mutex);
  fixed_now = at;
}

std::string sqlite_datetime(TimePoint at) {
  return date_and_time(split(at), ' ');
}

std::string rfc3339_millis(TimePoint at) {
  Fields f = split(at);
  // The date and time take 19 characters and the point is at index 19, so the milliseconds start
  // at 20. Finer digits are cut off, not rounded, so 999,999,999 ns writes "999" and never carries
  // into the seconds.
  std::string text = date_and_time(f, 'T') + ".000Z";
  put_digits(&text[20], 3, f.nanos / 1'000'000);
  return text;
}

std::string rfc3339(TimePoint at) {
  return rfc3339_with_offset(at, 0);
}

std::string rfc3339_at_offset(TimePoint at, long utc_offset) {
  return rfc3339_with_offset(at, readable_offset(at, utc_offset));
}

std::string file_stamp_at_offset(TimePoint at, long utc_offset) {
  const CivilTime c = civil_time_at_offset(at, utc_offset);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", c.year, c.month, c.day, c.hours, c.minutes,
                     c.seconds);
}

CivilTime civil_time_at_offset(TimePoint at, long utc_offset) {
  Fields f = split(clamped(at) + seconds(readable_offset(at, utc_offset)));
  return {static_cast<int>(f.date.year()),     static_cast<unsigned>(f.date.month()),
          static_cast<unsigned>(f.date.day()), static_cast<unsigned>(f.hours),
          static_cast<unsigned>(f.minutes),    static_cast<unsigned>(f.seconds)};
}

std::optional<TimePoint> parse_rfc3339(std::string_view text) {
  size_t pos = 0;
  int y, mo, d, h, mi, s;
  if (!read_digits(text, pos, 4, y) || !expect(text, pos, '-') || !read_digits(text, pos, 2, mo) ||
      !expect(text, pos, '-') || !read_digits(text, pos, 2, d))
    return std::nullopt;
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' '))
    return std::nullopt;
  ++pos;
  if (!read_digits(text, pos, 2, h) || !expect(text, pos, ':') || !read_digits(text, pos, 2, mi) ||
      !expect(text, pos, ':') || !read_digits(text, pos, 2, s))
    return std::nullopt;
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The first digit counts 100,000,000 ns and the ninth 1 ns; after that the scale is 0, so
    // further digits are read but add nothing.
    int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    // A point must be followed by at least one digit.
    if (pos == start) return std::nullopt;
  }
  int offset_minutes = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!read_digits(text, pos, 2, oh) || !expect(text, pos, ':') ||
        !read_digits(text, pos, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // Minutes east of UTC: "-05:30" gives -330. It is subtracted below, which moves that clock's
    // time 330 minutes later to reach UTC.
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  // Text left over after the offset makes the whole input invalid.
  if (pos != text.size()) return std::nullopt;

  year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // A leap second (":60") is accepted and read as the last second of its minute.
  if (!date.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  // Whole seconds first (64 bits hold them for any year), then the wide type for the fraction.
  sys_seconds whole =
      sys_days(date) + hours(h) + minutes(mi) + seconds(s > 59 ? 59 : s) - minutes(offset_minutes);
  TimePoint at = TimePoint(whole) + nanoseconds(nanos);
  // Checked after the offset is taken off: "0000-01-01T00:00:00+01:00" has a valid date but names
  // an instant an hour before the range.
  if (at < earliest_readable() || at > latest_readable()) return std::nullopt;
  return at;
}

std::optional<TimePoint> from_apple_nanos(int64_t nanos) {
  constexpr int64_t kBillion = 1'000'000'000;
  const int64_t remainder = nanos % kBillion;  // carries the sign of `nanos`
  // -1,500,000,000 leaves -500,000,000 and is refused, while -2,000,000,000 leaves 0 and is read
  // as two seconds before the epoch.
  if (remainder < 0) return std::nullopt;
  const int64_t since_1970 = nanos / kBillion + kAppleEpochOffsetSeconds;
  int64_t total = 0;
  if (__builtin_mul_overflow(since_1970, kBillion, &total) ||
      __builtin_add_overflow(total, remainder, &total))
    return std::nullopt;
  // The system clock's tick may be longer than a nanosecond; digits finer than its tick are lost
  // here.
  return TimePoint(duration_cast<system_clock::duration>(nanoseconds(total)));
}

int64_t apple_nanos_now_whole_seconds() {
  const int64_t since_1970 = duration_cast<seconds>(now().time_since_epoch()).count();
  return (since_1970 - kAppleEpochOffsetSeconds) * 1'000'000'000;
}

}  // namespace util::time
