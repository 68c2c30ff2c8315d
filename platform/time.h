// Wall-clock time: Unix milliseconds and RFC 3339.
#ifndef VARNOC_PLATFORM_TIME_H_
#define VARNOC_PLATFORM_TIME_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

SysTime Now();
int64_t NowUnixMillis();
int64_t NowUnixSeconds();
int64_t NowUnixNanos();
int64_t UnixMillis(SysTime t);
SysTime FromUnixSeconds(int64_t seconds);
SysTime FromUnixMillis(int64_t millis);

// Parses "2006-01-02T15:04:05Z", with an optional fraction of up to nine
// digits and an offset "Z", "z" or "+07:00"/"-07:00"; the "T" may be "t".
// The error reads "parsing time %q: <what is wrong>".
Result<SysTime> ParseRFC3339(std::string_view text);

// "2006-01-02T15:04:05Z" in UTC (whole seconds).
std::string FormatRFC3339UTC(SysTime t);
// As above with the fraction of the second, trailing zeros removed
// ("2006-01-02T15:04:05.5Z").
std::string FormatRFC3339NanoUTC(SysTime t);

}  // namespace platform

#endif  // VARNOC_PLATFORM_TIME_H_
