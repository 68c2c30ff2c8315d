#include "platform/time.h"

#include <date/date.h>
#include <fmt/format.h>

#include "platform/text.h"

namespace platform {

SysTime Now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

int64_t UnixMillis(SysTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

int64_t NowUnixMillis() { return UnixMillis(Now()); }

int64_t NowUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
}

int64_t NowUnixNanos() { return Now().time_since_epoch().count(); }

SysTime FromUnixSeconds(int64_t seconds) {
  return SysTime(std::chrono::seconds(seconds));
}

SysTime FromUnixMillis(int64_t millis) { return SysTime(std::chrono::milliseconds(millis)); }

namespace {

bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

Result<SysTime> ParseRFC3339(std::string_view s) {
  auto fail = [&](std::string_view what) {
    return Error::New(fmt::format("parsing time {}: {}", Quote(s), what));
  };
  int year, month, day, hour, minute, second;
  if (!Digits(s, 0, 4, &year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, &month) ||
      s[7] != '-' || !Digits(s, 8, 2, &day) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, &hour) || s[13] != ':' || !Digits(s, 14, 2, &minute) || s[16] != ':' ||
      !Digits(s, 17, 2, &second)) {
    return fail("not in the form 2006-01-02T15:04:05Z07:00");
  }
  if (month < 1 || month > 12) return fail("month out of range");
  date::year_month_day ymd{date::year(year), date::month(static_cast<unsigned>(month)),
                           date::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t n = pos - start;
    if (n == 0) return fail("missing fraction digits");
    for (size_t i = 0; i < 9; ++i) {
      nanos = nanos * 10 + (i < n ? s[start + i] - '0' : 0);
    }
  }
  if (pos >= s.size()) return fail("missing time zone offset");
  int64_t offset_seconds = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, &om)) {
      return fail("bad time zone offset");
    }
    if (oh > 23 || om > 59) return fail("time zone offset out of range");
    offset_seconds = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return fail("bad time zone offset");
  }
  if (pos != s.size()) return fail("extra text after the time");
  auto days = date::sys_days(ymd);
  SysTime t = SysTime(days.time_since_epoch()) + std::chrono::hours(hour) +
              std::chrono::minutes(minute) + std::chrono::seconds(second) +
              std::chrono::nanoseconds(nanos) - std::chrono::seconds(offset_seconds);
  return t;
}

namespace {

std::string FormatUTC(SysTime t, bool with_fraction) {
  auto secs = date::floor<std::chrono::seconds>(t);
  auto frac = (t - secs).count();
  auto days = date::floor<date::days>(secs);
  date::year_month_day ymd(days);
  date::hh_mm_ss<std::chrono::seconds> hms(secs - days);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (with_fraction && frac > 0) {
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  out += "Z";
  return out;
}

}  // namespace

std::string FormatRFC3339UTC(SysTime t) { return FormatUTC(t, false); }
std::string FormatRFC3339NanoUTC(SysTime t) { return FormatUTC(t, true); }

}  // namespace platform
