/*
 * Deletes stale git locks and interrupted write files, treating a file that is already gone as
 * removed, so either removal can be run again after stopping halfway. Any other unlink failure, or
 * a folder that cannot be listed, ends the work at once and leaves the rest in place. Locks are
 * found by fixed names and by a bounded walk below refs; write files are found through the source
 * listing.
 */
#include "devuvovidu/crash_leftovers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"

namespace devuvovidu {
namespace {

// Folders below refs/ visited at most; a repository of the team has a few.
constexpr int kLockSearchDepth = 16;

platform::Status UnlinkStale(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return platform::PathError("remove stale lock", path, errno);
  }
  return platform::OkStatus();
}

// lstat looks at the entry itself, so a link to a folder answers false and is not entered. A
// missing path answers false too, which lets callers skip it without an error.
bool IsPlainFolder(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Branch names with slashes make nested folders, hence the recursion: for "a/b" the walk goes from
// refs (depth 0) through heads (1) to a (2), where "b.lock" lies. Folders past the depth limit are
// passed over without an error.
platform::Status RemoveRefLocks(const std::string& folder, int depth) {
  if (depth > kLockSearchDepth || !IsPlainFolder(folder)) return platform::OkStatus();
  platform::Result<std::vector<std::string>> names = platform::ListDir(folder);
  if (!names.ok()) return names.error();
  for (const std::string& name : *names) {
    const std::string path = platform::JoinPath(folder, name);
    if (IsPlainFolder(path)) {
      // The folder test comes first, so a folder whose name ends in ".lock" is walked, not handed
      // to unlink, which would fail on it.
      if (platform::Status s = RemoveRefLocks(path, depth + 1); !s.ok()) return s;
    } else if (platform::EndsWith(name, ".lock")) {
      if (platform::Status s = UnlinkStale(path); !s.ok()) return s;
    }
  }
  return platform::OkStatus();
}

platform::Status RemoveTreeLocks(const std::string& git_folder) {
  for (const char* name : {"index.lock", "HEAD.lock", "ORIG_HEAD.lock"}) {
    if (platform::Status s = UnlinkStale(platform::JoinPath(git_folder, name)); !s.ok()) return s;
  }
  return platform::OkStatus();
}

}  // namespace

platform::Status removeStaleGitLocks(const std::string& common) {
  if (platform::Status s = RemoveTreeLocks(common); !s.ok()) return s;
  for (const char* name : {"packed-refs.lock", "config.lock", "shallow.lock"}) {
    if (platform::Status s = UnlinkStale(platform::JoinPath(common, name)); !s.ok()) return s;
  }
  if (platform::Status s = RemoveRefLocks(platform::JoinPath(common, "refs"), 0); !s.ok()) return s;
  const std::string worktrees = platform::JoinPath(common, "worktrees");
  // A repository without linked work trees may have no such folder, which is not an error.
  if (!IsPlainFolder(worktrees)) return platform::OkStatus();
  platform::Result<std::vector<std::string>> names = platform::ListDir(worktrees);
  if (!names.ok()) return names.error();
  for (const std::string& name : *names) {
    const std::string folder = platform::JoinPath(worktrees, name);
    if (!IsPlainFolder(folder)) continue;
    if (platform::Status s = RemoveTreeLocks(folder); !s.ok()) return s;
  }
  return platform::OkStatus();
}

bool isWriteLeftover(std::string_view path) { return platform::IsAtomicWriteTemp(path); }

platform::Status removeWriteLeftovers(const std::string& tree, const SourceMap& baseline) {
  platform::Result<std::vector<SourceEntry>> listed = listSourceFiles(tree);
  if (!listed.ok()) return listed.error();
  for (const SourceEntry& entry : *listed) {
    if (!isWriteLeftover(entry.key) || baseline.count(entry.key) != 0) continue;
    const std::string path = platform::JoinPath(tree, entry.key);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return platform::PathError("remove interrupted write", path, errno);
    }
  }
  return platform::OkStatus();
}

}  // namespace devuvovidu
