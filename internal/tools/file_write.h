// Replacing a whole file for the write and edit tools.
#ifndef VARNOC_INTERNAL_TOOLS_FILE_WRITE_H_
#define VARNOC_INTERNAL_TOOLS_FILE_WRITE_H_

#include <string>
#include <string_view>

#include "platform/result.h"

namespace tools {

// Writes `data` as the whole file at `path` (already resolved). Missing
// parent folders are created with mode 0755. The bytes go to an exclusive
// temporary file ".<name>.tmp-<random>" in the same folder, which is synced
// and renamed over the target, so a failure half way (a full disk) leaves
// the target as it was; the temporary file is removed on every failure. A new
// file gets mode 0644; an existing one keeps its mode and, where we may, its
// owner. An existing target we may not open for writing is refused with the
// system's error and left alone.
//
// Two kinds of existing file are truncated and rewritten in place instead
// (and synced), where a failure half way can leave them cut short: one with
// more than one hard link, so that all its names see the new text, and a
// writable one in a folder that refuses the temporary file or the rename.
// Error texts are the system's, e.g. "open /w/x: Permission denied".
platform::Status WriteWholeFile(const std::string& path, std::string_view data);

}  // namespace tools

#endif  // VARNOC_INTERNAL_TOOLS_FILE_WRITE_H_
