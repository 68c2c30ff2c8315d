// A folder for test fixtures that a confined command could reach if nothing
// stopped it. Inside the boundary /tmp is the command's own, so a fixture
// below the temporary folder is out of reach whatever the boundary does,
// and a test that says "it could not read that" would pass without proving
// anything. These folders lie outside it: a new folder below "/" where the
// test may make one, else below the home folder, else below the working
// folder.
#ifndef VARNOC_PLATFORM_VISIBLE_DIR_TESTING_H_
#define VARNOC_PLATFORM_VISIBLE_DIR_TESTING_H_

#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

// Makes a new, empty folder named `prefix` plus random characters outside
// the temporary folder (see above), mode 0755, and gives its absolute path
// with links resolved. The caller removes it.
Result<std::string> MakeVisibleTestDir(std::string_view prefix);

}  // namespace platform

#endif  // VARNOC_PLATFORM_VISIBLE_DIR_TESTING_H_
