// The folders of this program's own secrets: the folder ".ulmor" of the
// user's home (config.json may still hold an API key in the clear; the
// sign-in file) and the configured store root (the team approval key, the
// conversations). A command, a reference or a tool call that reaches them
// touches credentials.
//
// The store root is set once at start-up, before any turn runs; reading and
// setting are safe from several threads.
#ifndef VARNOC_INTERNAL_AUDIT_PRIVATE_FOLDERS_H_
#define VARNOC_INTERNAL_AUDIT_PRIVATE_FOLDERS_H_

#include <string>
#include <string_view>
#include <vector>

namespace audit {

// Records the configured store root (empty forgets it).
void SetStoreRoot(std::string_view path);

// The absolute, cleaned folders: "$HOME/.ulmor" (when HOME is set) and the
// store root (when set), each also with its links resolved when that gives
// another path; without duplicates.
std::vector<std::string> PrivateFolders();

// True when the absolute path `path` is one of `folders` or lies below one.
bool InsideAny(std::string_view path, const std::vector<std::string>& folders);

// True when one of `folders` lies strictly below the absolute `path`.
bool HoldsAny(std::string_view path, const std::vector<std::string>& folders);

}  // namespace audit

#endif  // VARNOC_INTERNAL_AUDIT_PRIVATE_FOLDERS_H_
