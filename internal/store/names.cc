/*
 * Turns session ids and workspace paths into the names used on disk. ResolveWorkspace makes a path
 * absolute, tidies it with CleanPath and then asks the system to resolve links. ProjectID hashes
 * the text exactly as given, so two spellings of one folder share an id only when they were
 * resolved first.
 */
#include "internal/store/names.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/text.h"

namespace store {

namespace {

// Tests the whole code point, so the cast to char in SessionName only meets ASCII and loses
// nothing.
bool IsNameChar(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::string SessionName(std::string_view session_id) {
  std::string name;
  name.reserve(session_id.size());
  for (size_t i = 0; i < session_id.size();) {
    platform::DecodedRune r = platform::DecodeRune(session_id, i);
    name.push_back(IsNameChar(r.rune) ? static_cast<char>(r.rune) : '-');
    i += r.size;
  }
  return name;
}

std::string ProjectID(std::string_view resolved_workspace) {
  return platform::HexEncode(platform::Sha256(resolved_workspace).substr(0, 8));
}

std::string CleanPath(std::string_view path) {
  bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  // With <= the empty part after a trailing slash is visited too and skipped; the last part sets
  // pos to size() + 1, which ends the loop.
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the name before it. With none left, a rooted path drops it and a relative
      // one keeps it: "a/../../b" pops "a", keeps the second ".." and ends as "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  if (out.empty()) out = ".";
  return out;
}

platform::Result<std::string> ResolveWorkspace(std::string_view workspace) {
  std::string absolute;
  if (!workspace.empty() && workspace.front() == '/') {
    absolute = CleanPath(workspace);
  } else {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return platform::ErrnoError("getwd", errno);
    // An empty workspace gives the working folder plus "/", which CleanPath trims, so it stands
    // for the working folder itself.
    absolute = CleanPath(std::string(cwd) + "/" + std::string(workspace));
  }
  char resolved[PATH_MAX];
  if (::realpath(absolute.c_str(), resolved) == nullptr) return absolute;
  return std::string(resolved);
}

}  // namespace store
