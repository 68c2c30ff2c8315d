/*
 * Tries candidate base folders in order and returns the first in which mkdtemp succeeds.
 */
#include "platform/visible_dir_testing.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace platform {

Result<std::string> MakeVisibleTestDir(std::string_view prefix) {
  // The empty base stands for the root: prefix "fx-" gives "/fx-XXXXXX".
  std::vector<std::string> bases = {""};
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    bases.emplace_back(home);
  }
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof(cwd)) != nullptr) bases.emplace_back(cwd);
  for (const std::string& base : bases) {
    // Never below the temporary folder itself.
    if (base == "/tmp" || base.rfind("/tmp/", 0) == 0) continue;
    std::string pattern = base + "/" + std::string(prefix) + "XXXXXX";
    // mkdtemp fills in the X's in place, so pattern then names the new folder, which has mode 0700
    // until the chmod.
    if (::mkdtemp(pattern.data()) == nullptr) continue;
    ::chmod(pattern.c_str(), 0755);
    char real[PATH_MAX];
    // The folder already exists here, so the unresolved path still lets the caller remove it.
    if (::realpath(pattern.c_str(), real) == nullptr) return pattern;
    return std::string(real);
  }
  return Error::New("no folder outside the temporary folder can be made for a test here");
}

}  // namespace platform
