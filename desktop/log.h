// Where a part of the desktop program sends its log lines: the standard log
// (platform::LogLine) unless a test collects them.
#ifndef VARNOC_DESKTOP_LOG_H_
#define VARNOC_DESKTOP_LOG_H_

#include <functional>
#include <string_view>

#include "platform/log.h"

namespace desktop {

using LogFunc = std::function<void(std::string_view)>;

// Writes one line through `log`, or to the standard log when it is empty.
inline void LogTo(const LogFunc& log, std::string_view line) {
  if (log) {
    log(line);
  } else {
    platform::LogLine(line);
  }
}

}  // namespace desktop

#endif  // VARNOC_DESKTOP_LOG_H_
