// Path rules of the team pipeline: confinement to a root folder (SafePath),
// exact project-relative file paths outside metadata and credentials
// (SafeTaskPath), the two together plus the team folder's exclusion
// (SafeWorkerPath), and the content fingerprint `hash`.
//
// Error texts (fixed values, testable with Error::Is):
//   "path escapes workspace"            the path lies outside the root
//   "symlink escapes workspace"         a link, dangling ones by their target,
//                                       leads outside the root
//   "worker path targets protected files"  SafeTaskPath refuses the path
//   "worker path targets workflow state"   the path is in the team folder
//   "path contains a NUL byte"
#ifndef VARNOC_DEVUVOVIDU_PATHS_H_
#define VARNOC_DEVUVOVIDU_PATHS_H_

#include <string>
#include <string_view>

#include "platform/result.h"

namespace devuvovidu {

const platform::Error& ErrPathEscapes();
const platform::Error& ErrSymlinkEscapes();
const platform::Error& ErrProtectedPath();
const platform::Error& ErrWorkflowState();

// The team folder below a project root.
inline constexpr std::string_view kTeamFolder = ".quarnel/team";

// `path` made absolute against `root` (an absolute path is kept) and
// cleaned, with every existing part's links resolved. A link that does not
// lead anywhere is judged by where it points, so a later write through it
// cannot leave the root. The part that does not exist yet is kept as
// written. `root` is taken as given: pass a folder whose links are resolved.
platform::Result<std::string> SafePath(std::string_view root, std::string_view path);

// True for an exact relative file path with "/" separators that names no
// metadata or credentials: not empty, not absolute, none of \ : * ? " < > |,
// and every segment non-empty, without white space at either end, not ending
// in ".", and (ignoring case) not ".", "..", ".quarnel", ".git", ".env" and
// not beginning ".env." unless it is ".env.example".
bool SafeTaskPath(std::string_view path);

// SafePath, then SafeTaskPath of the result relative to `root`, then the
// team folder's exclusion.
platform::Result<std::string> SafeWorkerPath(std::string_view root, std::string_view path);

// The SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string hash(std::string_view bytes);

// Lexical helpers, exposed for the command rules.

// The path with redundant separators, "." and ".." segments resolved
// lexically; "" becomes ".".
std::string CleanPath(std::string_view path);
// `target` relative to `base` when it lies at or below it ("." for the base
// itself); false when it lies elsewhere. Both must be clean.
bool RelativeInside(std::string_view base, std::string_view target, std::string* rel);

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_PATHS_H_
