/*
 * Tells whether a folder already holds a project skeleton: three files must each have a path
 * SafePath accepts and be regular files.
 */
#include <sys/stat.h>

#include <string>

#include "devuvovidu/bootstrap.h"
#include "devuvovidu/paths.h"

namespace devuvovidu {

bool skeletonReady(std::string_view folder) {
  for (const char* name : {"composer.json", "artisan", "bootstrap/app.php"}) {
    platform::Result<std::string> path = SafePath(folder, name);
    if (!path.ok()) return false;
    struct stat st;
    if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  }
  return true;
}

}  // namespace devuvovidu
