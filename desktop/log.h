// The program's standard log: one line per entry on standard error, led by
// the local date and time ("2026/01/02 15:04:05 config: ignoring ...").
#ifndef VARNOC_DESKTOP_LOG_H_
#define VARNOC_DESKTOP_LOG_H_

#include <functional>
#include <string_view>

namespace desktop {

// Writes one line; safe from any thread.
void LogLine(std::string_view text);

// Where a part of the program sends its log lines; tests collect them.
using LogFunc = std::function<void(std::string_view)>;

}  // namespace desktop

#endif  // VARNOC_DESKTOP_LOG_H_
