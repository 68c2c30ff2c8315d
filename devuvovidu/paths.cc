/*
 * Works out where a path given as text really leads and whether that place is allowed. SafePath
 * judges a path twice: once as cleaned text, which refuses "../x" before any link is read, and
 * once after links are resolved, which catches a link that leads out of the root. SafeWorkerPath
 * starts from that resolved path and adds the segment rules and the team folder's exclusion.
 * CleanPath and RelativeInside look at text alone, and the comparisons depend on both sides having
 * been cleaned first.
 */
#include "devuvovidu/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/text.h"

namespace devuvovidu {

using platform::Error;
using platform::Result;

// The object is built at the first call and never deleted, so the reference stays valid even while
// other statics are destroyed at exit. The three functions below do the same.
const Error& ErrPathEscapes() {
  static const Error* e = new Error(Error::New("path escapes workspace"));
  return *e;
}
const Error& ErrSymlinkEscapes() {
  static const Error* e = new Error(Error::New("symlink escapes workspace"));
  return *e;
}
const Error& ErrProtectedPath() {
  static const Error* e = new Error(Error::New("worker path targets protected files"));
  return *e;
}
const Error& ErrWorkflowState() {
  static const Error* e = new Error(Error::New("worker path targets workflow state"));
  return *e;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool absolute = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(i, slash - i);
    i = slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." removes the named segment before it. With none left, a relative path keeps the
      // "..", and an absolute one drops it because nothing lies above "/": "../a/.." gives ".."
      // and "/a/../.." gives "/".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

bool RelativeInside(std::string_view base, std::string_view target, std::string* rel) {
  bool base_abs = !base.empty() && base.front() == '/';
  bool target_abs = !target.empty() && target.front() == '/';
  if (base_abs != target_abs) return false;
  std::string inside;
  if (target == base) {
    inside = ".";
  } else if (base == "/") {
    // "/" already ends in the separator, so the general case below, which looks for a slash after
    // the base, would miss "/x".
    inside = std::string(target.substr(1));
  } else if (base == ".") {
    // A clean relative path can leave "." only through a leading ".." segment. A name such as
    // "..x" stays inside.
    if (target == ".." || target.rfind("../", 0) == 0) return false;
    inside = std::string(target);
  } else if (target.size() > base.size() && target.substr(0, base.size()) == base &&
             target[base.size()] == '/') {
    // The slash test keeps "/work/ab" outside "/work/a". For "/work/a/b" the base has 7
    // characters, the slash is at index 7, and the rest from index 8 is "b".
    inside = std::string(target.substr(base.size() + 1));
  } else {
    return false;
  }
  if (rel != nullptr) *rel = std::move(inside);
  return true;
}

namespace {

// Resolves the links of an absolute clean path as far as it exists; the
// rest is kept as written. A dangling link is followed to its target, which
// is resolved the same way.
Result<std::string> ResolveExisting(const std::string& path, int& links_left) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) != nullptr) return std::string(buf);
  int err = errno;
  // Only ENOENT means that a part does not exist yet. Other failures, a loop of links among them,
  // are reported and not taken for a new file.
  if (err != ENOENT) return platform::PathError("lstat", path, err);
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // The counter is shared by reference through the whole recursion, so links met in parent
    // folders use up the same allowance and the recursion has an end.
    if (--links_left < 0) return platform::PathError("lstat", path, ELOOP);
    char target[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n < 0) return platform::PathError("readlink", path, errno);
    std::string_view link(target, static_cast<size_t>(n));
    std::string next = !link.empty() && link.front() == '/'
                           ? CleanPath(link)
                           : CleanPath(platform::JoinPath(platform::DirName(path), link));
    return ResolveExisting(next, links_left);
  }
  std::string parent = platform::DirName(path);
  if (parent == path) return platform::PathError("lstat", path, err);
  // Climbs until a folder exists, then adds the missing names back on the way out. With
  // inside-link leading to src, "/r/inside-link/none/x" climbs to "/r/inside-link", which becomes
  // "/r/src", and the answer is "/r/src/none/x".
  Result<std::string> resolved = ResolveExisting(parent, links_left);
  if (!resolved.ok()) return resolved;
  return platform::JoinPath(*resolved, platform::BaseName(path));
}

bool HasSpaceAtEnds(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  return !s.empty() && (space(s.front()) || space(s.back()));
}

}  // namespace

Result<std::string> SafePath(std::string_view root, std::string_view path) {
  // The system calls below would see only the text before a NUL byte and
  // judge another path than the one given.
  if (path.find('\0') != std::string_view::npos || root.find('\0') != std::string_view::npos) {
    return Error::New("path contains a NUL byte");
  }
  std::string clean_root = CleanPath(root);
  std::string joined = !path.empty() && path.front() == '/'
                           ? std::string(path)
                           : platform::JoinPath(clean_root, path.empty() ? "." : path);
  std::string cleaned = CleanPath(joined);
  if (!RelativeInside(clean_root, cleaned, nullptr)) return ErrPathEscapes();
  if (cleaned.front() != '/') {
    // A relative root: resolve against the working folder as the system does.
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return platform::ErrnoError("getcwd", errno);
    // realpath gives absolute paths and RelativeInside refuses to compare an absolute path with a
    // relative one, so the path and the root are both made absolute.
    cleaned = CleanPath(platform::JoinPath(cwd, cleaned));
    clean_root = CleanPath(platform::JoinPath(cwd, clean_root));
  }
  int links_left = 255;
  Result<std::string> resolved = ResolveExisting(cleaned, links_left);
  if (!resolved.ok()) return resolved.error();
  // `clean_root` still has its links as written. A root that is itself a link would fail here even
  // for its own files, since their resolved paths begin with the link's target.
  if (!RelativeInside(clean_root, *resolved, nullptr)) return ErrSymlinkEscapes();
  return *resolved;
}

bool SafeTaskPath(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  if (path.find_first_of("\\:*?\"<>|") != std::string_view::npos) return false;
  size_t i = 0;
  // The bound includes size(), so a trailing slash yields one last empty segment and "src/" is
  // refused, where CleanPath would drop the slash.
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(i, slash - i);
    i = slash + 1;
    // The test for a final dot also refuses "." and "..".
    if (seg.empty() || HasSpaceAtEnds(seg) || seg.back() == '.') return false;
    std::string lower = platform::ToLowerASCII(seg);
    if (lower == ".quarnel" || lower == ".git" || lower == ".env") return false;
    if (lower.rfind(".env.", 0) == 0 && lower != ".env.example") return false;
  }
  return true;
}

Result<std::string> SafeWorkerPath(std::string_view root, std::string_view path) {
  Result<std::string> confined = SafePath(root, path);
  if (!confined.ok()) return confined;
  std::string rel;
  // The rules see the resolved path, not the one given, so a harmless name that links into ".git"
  // is refused. The root itself becomes "." and is refused as well.
  if (!RelativeInside(CleanPath(root), *confined, &rel) || !SafeTaskPath(rel)) {
    return ErrProtectedPath();
  }
  // The team folder is resolved too, for the case that ".quarnel" is a link. If it leads to
  // "meta", the folder is "meta/team", and a path in there passes the segment rules but is stopped
  // here.
  Result<std::string> team = SafePath(root, kTeamFolder);
  if (!team.ok()) return team.error();
  if (RelativeInside(*team, *confined, nullptr)) return ErrWorkflowState();
  return confined;
}

std::string hash(std::string_view bytes) { return platform::Sha256Hex(bytes); }

}  // namespace devuvovidu
