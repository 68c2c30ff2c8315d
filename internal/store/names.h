// How the store names things on disk: project ids, session file names and
// resolved workspace paths.
#ifndef VARNOC_INTERNAL_STORE_NAMES_H_
#define VARNOC_INTERNAL_STORE_NAMES_H_

#include <string>
#include <string_view>

#include "platform/result.h"

namespace store {

// The file-name form of a session id: every character other than the ASCII
// letters, the ASCII digits, "-" and "_" becomes one "-" (a non-ASCII
// character counts once, each byte that is not valid UTF-8 counts once). The
// name never holds a path separator or a dot.
std::string SessionName(std::string_view session_id);

// The first 8 bytes of the SHA-256 digest of the path, as 16 lower-case
// hexadecimal digits.
std::string ProjectID(std::string_view resolved_workspace);

// The path with "." and ".." elements and repeated or trailing slashes
// removed lexically ("" gives ".").
std::string CleanPath(std::string_view path);

// The workspace made absolute (against the working folder) and cleaned,
// with symbolic links resolved when that is possible; when they cannot be
// resolved (a missing folder, a loop) the absolute path is the answer. Fails
// only when the working folder cannot be found.
platform::Result<std::string> ResolveWorkspace(std::string_view workspace);

}  // namespace store

#endif  // VARNOC_INTERNAL_STORE_NAMES_H_
