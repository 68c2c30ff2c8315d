/*
 * Judges a worker's output path first by its text and then by what is on disk. localWorkerOutput
 * accepts three standard devices, and otherwise a regular or not yet existing file under the root
 * or, for absolute paths with a log-like extension, the temp folder. workerLogPath builds on that
 * answer and also refuses symbolic links below the bases that contain the path.
 */
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "devuvovidu/command_rules.h"
#include "devuvovidu/paths.h"
#include "platform/files.h"
#include "platform/text.h"

namespace devuvovidu {
namespace {

bool IsLogExtension(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Searching only the last component keeps a folder's dot from counting: "out.d/run" has no
  // extension, while "a.LOG" yields ".log".
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = platform::ToLowerASCII(name.substr(dot));
  return ext == ".log" || ext == ".txt" || ext == ".tap" || ext == ".xml" || ext == ".json";
}

std::string Slashes(std::string text) {
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

// `path` relative to `base` with "/" separators, when it passes the task
// path rule.
bool SafeRelative(std::string_view base, std::string_view absolute, std::string* rel) {
  std::string inside;
  if (!RelativeInside(CleanPath(base), CleanPath(absolute), &inside)) return false;
  inside = Slashes(std::move(inside));
  if (!SafeTaskPath(inside)) return false;
  *rel = std::move(inside);
  return true;
}

bool RealFolderPath(std::string_view folder, std::string* out) {
  char buf[PATH_MAX];
  // realpath fails for a folder that does not exist, and both callers then skip that base.
  if (::realpath(std::string(folder).c_str(), buf) == nullptr) return false;
  *out = buf;
  return true;
}

std::string Absolute(std::string_view root, std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  return platform::JoinPath(root, path);
}

}  // namespace

bool localWorkerOutput(std::string_view root, std::string_view path) {
  // The shell may expand these characters, so the file opened could differ from the text judged
  // here.
  if (path.find_first_of("*?[]{}~") != std::string_view::npos) return false;
  if (path == "/dev/null" || path == "/dev/stdout" || path == "/dev/stderr") return true;
  // The interpreter is bash: "NUL" is not a null device here but a file of
  // that name in the working folder.
  if (platform::ToLowerASCII(path) == "nul") return false;
  // Parent steps, metadata, environment files and credentials.
  if (workerProtectedPath(path)) return false;
  const bool absolute = !path.empty() && path.front() == '/';
  const std::string target = Absolute(root, path);
  const std::string bases[] = {std::string(root), platform::TempDir()};
  for (size_t b = 0; b < 2; ++b) {
    // A relative path is tried against the root only. With /tmp as the temp folder, "/tmp/run.log"
    // gets past this line for that base and "/tmp/run.sh" does not.
    if (b > 0 && (!absolute || !IsLogExtension(path))) continue;
    std::string rel;
    if (!SafeRelative(bases[b], target, &rel)) continue;
    std::string resolved;
    if (!RealFolderPath(bases[b], &resolved)) continue;
    platform::Result<std::string> confined =
        SafeWorkerPath(resolved, platform::JoinPath(resolved, rel));
    // The earlier check saw the path as written; this one sees the path SafeWorkerPath returned.
    if (!confined.ok() || workerSecretPath(resolved, *confined)) continue;
    struct stat st;
    if (::stat(confined->c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode)) return true;
      // An existing folder, pipe or device is no plain output file, so this base cannot accept it.
      continue;
    }
    // ENOENT means the file is still to be created. Other errors, such as EACCES, leave the path
    // unaccepted for this base.
    if (errno == ENOENT) return true;
  }
  return false;
}

bool workerLogPath(std::string_view root, std::string_view path) {
  if (!localWorkerOutput(root, path)) return false;
  const std::string target = Absolute(root, path);
  const std::string bases[] = {std::string(root), platform::TempDir(), "/tmp"};
  // Every base that contains the target is walked, and a link found under one of them refuses the
  // path.
  for (const std::string& base : bases) {
    std::string rel;
    if (!SafeRelative(base, target, &rel)) continue;
    std::string resolved;
    if (!RealFolderPath(base, &resolved)) continue;
    // Starting from the resolved base means a link in the base's own path is not counted against
    // the target.
    std::string walk = resolved;
    size_t i = 0;
    // For "logs/a.log" the steps check "logs" (i = 0), then "logs/a.log" (i = 5), and i = 11
    // passes the size of 10 and ends the walk.
    while (i <= rel.size()) {
      size_t slash = rel.find('/', i);
      if (slash == std::string::npos) slash = rel.size();
      walk = platform::JoinPath(walk, rel.substr(i, slash - i));
      i = slash + 1;
      struct stat st;
      if (::lstat(walk.c_str(), &st) != 0) {
        // Nothing can exist below a missing component, so no link remains to be found; other lstat
        // errors refuse the path.
        if (errno == ENOENT) break;
        return false;
      }
      if (S_ISLNK(st.st_mode)) return false;
    }
  }
  return true;
}

}  // namespace devuvovidu
