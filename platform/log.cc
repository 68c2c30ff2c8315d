/*
 * Stamps the text with the local time and writes it straight to standard error.
 */
#include "platform/log.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace platform {

void LogLine(std::string_view line) {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char stamp[32];
  size_t n = strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string out(stamp, n);
  out.append(line);
  // The stamp comes first, so out has a last character even for an empty line.
  if (out.back() != '\n') out += '\n';
  const char* p = out.data();
  size_t left = out.size();
  // A partial write resumes where it stopped; failures other than EINTR drop the rest.
  while (left > 0) {
    ssize_t written = write(STDERR_FILENO, p, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    p += written;
    left -= static_cast<size_t>(written);
  }
}

}  // namespace platform
