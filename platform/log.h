// The program's standard log: one line per call on standard error, prefixed
// with the local date and time ("2006/01/02 15:04:05 "), written with one
// write so that lines of concurrent tasks do not mix.
#ifndef VARNOC_PLATFORM_LOG_H_
#define VARNOC_PLATFORM_LOG_H_

#include <fmt/format.h>

#include <string_view>

namespace platform {

// Writes `line` (a line break is added when it has none).
void LogLine(std::string_view line);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace platform

#endif  // VARNOC_PLATFORM_LOG_H_
