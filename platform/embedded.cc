/*
 * Finds an embedded file by binary search, which needs the entries sorted by name in byte order.
 */
#include "platform/embedded.h"

#include <algorithm>

namespace platform {

const EmbeddedFile* FindEmbedded(std::span<const EmbeddedFile> files, std::string_view name) {
  auto it = std::lower_bound(files.begin(), files.end(), name,
                             [](const EmbeddedFile& f, std::string_view n) { return f.name < n; });
  // The search stops at the first name not below `name`: "sub" lands on "sub/bin.dat", so equality
  // must still be checked.
  if (it == files.end() || it->name != name) return nullptr;
  return &*it;
}

}  // namespace platform
