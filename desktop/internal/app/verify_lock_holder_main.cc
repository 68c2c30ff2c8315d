// Test helper: takes the verification lock, says "held" on standard output
// and keeps the lock until its standard input ends.
#include <unistd.h>

#include <cstdio>

#include "desktop/internal/app/verify.h"

int main() {
  platform::Result<platform::FileLock> lock = app::lockVerification();
  if (!lock.ok()) {
    std::fprintf(stderr, "%s\n", lock.error().text().c_str());
    return 1;
  }
  std::fputs("held\n", stdout);
  std::fflush(stdout);
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
