#include "devuvovidu/integration_tree.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "devuvovidu/git.h"
#include "platform/files.h"
#include "platform/text.h"

namespace devuvovidu {
namespace {

// The path with its links resolved, or the path as given when it cannot be.
std::string Resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) != nullptr) return std::string(buf);
  return path;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Whether `tree` is a linked work tree of `snapshot` at its own top level;
// gives its private git folder.
platform::Result<std::string> OwnGitFolder(const platform::Context& ctx, const std::string& tree,
                                           const std::string& snapshot) {
  platform::Result<std::string> found = gitCommand(
      ctx, tree,
      {"rev-parse", "--path-format=absolute", "--show-toplevel", "--git-common-dir", "--git-dir"});
  if (!found.ok()) return platform::Wrapf(found.error(), "build workspace unavailable");
  const std::vector<std::string> lines = Lines(*found);
  const std::string common = lines.size() == 3 ? Resolved(lines[1]) : std::string();
  const std::string git_folder = lines.size() == 3 ? Resolved(lines[2]) : std::string();
  if (lines.size() != 3 || Resolved(lines[0]) != Resolved(tree) ||
      common != Resolved(platform::JoinPath(snapshot, ".git")) ||
      platform::DirName(git_folder) != platform::JoinPath(common, "worktrees")) {
    return platform::Errorf(
        "build workspace unavailable: {} is not the integration work tree of the team's "
        "snapshot repository",
        tree);
  }
  return git_folder;
}

}  // namespace

platform::Status repairIntegrationTree(const platform::Context& ctx, const std::string& tree,
                                       const std::string& snapshot,
                                       const ExecutionWorkspace& execution) {
  platform::Result<std::string> git_folder = OwnGitFolder(ctx, tree, snapshot);
  if (!git_folder.ok()) return git_folder.error();

  const std::string lock = platform::JoinPath(*git_folder, "index.lock");
  if (::unlink(lock.c_str()) != 0 && errno != ENOENT) {
    return platform::Errorf(
        "integration work tree {} holds a stale index.lock that cannot be "
        "removed: {}",
        tree, platform::PathError("unlink", lock, errno).text());
  }
  if (platform::FileExists(platform::JoinPath(*git_folder, "MERGE_HEAD"))) {
    if (auto aborted = gitCommand(ctx, tree, {"merge", "--abort"}); !aborted.ok()) {
      return platform::Wrapf(aborted.error(),
                             "integration work tree {} holds an unfinished merge that cannot be "
                             "aborted",
                             tree);
    }
  }

  platform::Result<std::string> branch = gitCommand(ctx, tree, {"symbolic-ref", "-q", "HEAD"});
  if (!branch.ok() || *branch != "refs/heads/" + execution.branch) {
    return platform::Errorf("integration work tree {} is not on its branch {}", tree,
                            execution.branch);
  }
  const std::string& recorded = execution.commit.empty() ? execution.base_commit : execution.commit;
  platform::Result<std::string> head = gitCommand(ctx, tree, {"rev-parse", "HEAD"});
  if (!head.ok()) return platform::Wrapf(head.error(), "build workspace unavailable");
  bool reset = *head != recorded;
  if (!reset) {
    platform::Result<std::string> changed =
        gitCommand(ctx, tree, {"status", "--porcelain", "--untracked-files=no"});
    if (!changed.ok()) return platform::Wrapf(changed.error(), "build workspace unavailable");
    reset = !changed->empty();
  }
  if (!reset) return platform::OkStatus();
  if (!gitCommand(ctx, tree, {"cat-file", "-e", recorded + "^{commit}"}).ok()) {
    return platform::Errorf(
        "integration work tree {} lacks its recorded commit {}; the build workspace cannot be "
        "repaired",
        tree, recorded);
  }
  if (auto r = gitCommand(ctx, tree, {"reset", "--hard", "--quiet", recorded}); !r.ok()) {
    return platform::Wrapf(r.error(), "integration work tree {} cannot be reset to {}", tree,
                           recorded);
  }
  return platform::OkStatus();
}

}  // namespace devuvovidu
