// The bootstrap's copy of a scaffold folder into the project folder
// (bootstrap.h).
#ifndef VARNOC_DEVUVOVIDU_BOOTSTRAP_COPY_H_
#define VARNOC_DEVUVOVIDU_BOOTSTRAP_COPY_H_

#include <string>

#include "platform/result.h"

namespace devuvovidu {

// Copies everything below `scaffold` into `root` (both absolute, links
// resolved), walking in byte order. Skips links and, whole, entries named
// ".git", ".quarnel" or ".env" or beginning ".env." (".env.example" is
// copied). Each destination is confined to `root` by SafePath. Folders are
// created with mode 0755; a file is created exclusively with mode 0644 when
// its destination is absent and left alone when that is a regular file;
// any other destination fails with "bootstrap destination <rel> is not a
// regular file". The first failure ends the copy.
platform::Status copyScaffold(const std::string& root, const std::string& scaffold);

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_BOOTSTRAP_COPY_H_
