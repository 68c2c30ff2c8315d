/*
 * Writes each log line to stderr in one flushed write behind a local-time stamp, with one
 * process-wide lock so that lines from different threads do not mix.
 */
#include "desktop/log.h"

#include <time.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace desktop {

void LogLine(std::string_view text) {
  static std::mutex mu;
  time_t now = ::time(nullptr);
  struct tm local;
  ::localtime_r(&now, &local);
  char stamp[32];
  ::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string line = std::string(stamp) + " " + std::string(text) + "\n";
  std::lock_guard<std::mutex> hold(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace desktop
