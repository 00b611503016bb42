#include "util/time.h"

#include <atomic>
#include <cstdint>
#include <ctime>

#include <fmt/format.h>

namespace util::time {

namespace {
using namespace std::chrono;

constexpr int64_t kSystemClock = INT64_MIN;
std::atomic<int64_t> fixed_now_ns{kSystemClock};

struct Fields {
  year_month_day date;
  hh_mm_ss<nanoseconds> clock;
};

Fields split(TimePoint at) {
  auto ns = time_point_cast<nanoseconds>(at);
  auto day = floor<days>(ns);
  return {year_month_day(day), hh_mm_ss<nanoseconds>(ns - day)};
}

std::string date_and_time(const Fields& f, char separator) {
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", static_cast<int>(f.date.year()),
                     static_cast<unsigned>(f.date.month()), static_cast<unsigned>(f.date.day()),
                     separator, f.clock.hours().count(), f.clock.minutes().count(),
                     f.clock.seconds().count());
}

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
}  // namespace

TimePoint now() {
  int64_t fixed = fixed_now_ns.load();
  if (fixed == kSystemClock) return system_clock::now();
  return TimePoint(duration_cast<system_clock::duration>(nanoseconds(fixed)));
}

void set_now_for_tests(std::optional<TimePoint> at) {
  fixed_now_ns.store(at ? duration_cast<nanoseconds>(at->time_since_epoch()).count() : kSystemClock);
}

std::string sqlite_datetime(TimePoint at) { return date_and_time(split(at), ' '); }

std::string rfc3339_millis(TimePoint at) {
  Fields f = split(at);
  return fmt::format("{}.{:03}Z", date_and_time(f, 'T'), f.clock.subseconds().count() / 1'000'000);
}

namespace {
// The local time zone's offset from UTC at `at`, in seconds east.
long local_offset_seconds(TimePoint at) {
  std::time_t seconds = system_clock::to_time_t(at);
  std::tm local{};
  if (!::localtime_r(&seconds, &local)) return 0;
  return local.tm_gmtoff;
}

// `at` written in the time zone `offset` seconds east of UTC, with that offset.
std::string rfc3339_at_offset(TimePoint at, long offset) {
  Fields f = split(at + seconds(offset));
  int64_t nanos = f.clock.subseconds().count();
  std::string fraction;
  if (nanos == 0) {
  } else if (nanos % 1'000'000 == 0) {
    fraction = fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    fraction = fmt::format(".{:06}", nanos / 1'000);
  } else {
    fraction = fmt::format(".{:09}", nanos);
  }
  long offset_minutes = (offset < 0 ? -offset : offset) / 60;
  return date_and_time(f, 'T') + fraction +
         fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', offset_minutes / 60, offset_minutes % 60);
}
}  // namespace

std::string rfc3339(TimePoint at) { return rfc3339_at_offset(at, 0); }

std::string rfc3339_local(TimePoint at) { return rfc3339_at_offset(at, local_offset_seconds(at)); }

std::string local_file_stamp(TimePoint at) {
  Fields f = split(at + seconds(local_offset_seconds(at)));
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", static_cast<int>(f.date.year()),
                     static_cast<unsigned>(f.date.month()), static_cast<unsigned>(f.date.day()),
                     f.clock.hours().count(), f.clock.minutes().count(), f.clock.seconds().count());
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
    int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int offset_minutes = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!read_digits(text, pos, 2, oh) || !expect(text, pos, ':') || !read_digits(text, pos, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // A leap second (":60") is accepted and read as the last second of its minute.
  if (!date.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  auto at = sys_days(date) + hours(h) + minutes(mi) + seconds(s > 59 ? 59 : s) + nanoseconds(nanos) -
            minutes(offset_minutes);
  return TimePoint(duration_cast<system_clock::duration>(at.time_since_epoch()));
}

std::optional<TimePoint> from_apple_nanos(int64_t nanos) {
  constexpr int64_t kBillion = 1'000'000'000;
  const int64_t remainder = nanos % kBillion;  // carries the sign of `nanos`
  if (remainder < 0) return std::nullopt;
  const int64_t since_1970 = nanos / kBillion + kAppleEpochOffsetSeconds;
  int64_t total = 0;
  if (__builtin_mul_overflow(since_1970, kBillion, &total) ||
      __builtin_add_overflow(total, remainder, &total))
    return std::nullopt;
  return TimePoint(duration_cast<system_clock::duration>(nanoseconds(total)));
}

int64_t apple_nanos_now_whole_seconds() {
  const int64_t since_1970 = duration_cast<seconds>(now().time_since_epoch()).count();
  return (since_1970 - kAppleEpochOffsetSeconds) * 1'000'000'000;
}

}  // namespace util::time
