#include "devuvovidu/integration_tree.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "devuvovidu/crash_leftovers.h"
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

platform::Result<bool> restoreIntegrationRefs(const platform::Context& ctx, const std::string& tree,
                                              const std::string& snapshot,
                                              const ExecutionWorkspace& execution,
                                              bool reset_anyway) {
  const std::string& recorded = execution.commit.empty() ? execution.base_commit : execution.commit;
  const std::string branch_ref = "refs/heads/" + execution.branch;
  if (!gitCommand(ctx, tree, {"cat-file", "-e", recorded + "^{commit}"}).ok()) {
    return platform::Errorf(
        "integration work tree {} lacks its recorded commit {}; the build workspace cannot be "
        "repaired",
        tree, recorded);
  }
  auto unavailable = [&](const platform::Error& e) {
    return platform::Wrapf(e, "build workspace unavailable");
  };
  bool moved = false;
  // Each name is put back where the record says: the integration tree on
  // its branch, the branch at the recorded commit, the snapshot on
  // "baseline" and "baseline" at the base commit. A renamed branch leaves
  // its new name behind, which nothing reads.
  struct Ref {
    const std::string* folder;
    std::string head;    // the ref the folder's HEAD must name
    std::string commit;  // where that ref must point
  };
  const Ref refs[] = {{&tree, branch_ref, recorded},
                      {&snapshot, "refs/heads/baseline", execution.base_commit}};
  for (const Ref& ref : refs) {
    platform::Result<std::string> head =
        gitCommand(ctx, *ref.folder, {"symbolic-ref", "-q", "HEAD"});
    if (!head.ok() || *head != ref.head) {
      if (auto r = gitCommand(ctx, *ref.folder, {"symbolic-ref", "HEAD", ref.head}); !r.ok()) {
        return unavailable(r.error());
      }
      moved = true;
    }
    platform::Result<std::string> at =
        gitCommand(ctx, tree, {"rev-parse", "-q", "--verify", ref.head + "^{commit}"});
    if (!at.ok() || *at != ref.commit) {
      if (auto r = gitCommand(ctx, tree, {"update-ref", ref.head, ref.commit}); !r.ok()) {
        return unavailable(r.error());
      }
      moved = true;
    }
  }
  if (!moved && !reset_anyway) return false;
  if (auto r = gitCommand(ctx, tree, {"reset", "--hard", "--quiet", recorded}); !r.ok()) {
    return platform::Wrapf(r.error(), "integration work tree {} cannot be reset to {}", tree,
                           recorded);
  }
  return moved;
}

platform::Status repairIntegrationTree(const platform::Context& ctx, const std::string& tree,
                                       const std::string& snapshot,
                                       const ExecutionWorkspace& execution) {
  platform::Result<std::string> git_folder = OwnGitFolder(ctx, tree, snapshot);
  if (!git_folder.ok()) return git_folder.error();

  // OwnGitFolder confirmed "<common>/worktrees/<name>".
  const std::string common = platform::DirName(platform::DirName(*git_folder));
  if (platform::Status s = removeStaleGitLocks(common); !s.ok()) {
    return platform::Wrapf(
        s.error(), "integration work tree {} holds a stale lock that cannot be removed", tree);
  }
  bool reset = false;
  if (platform::FileExists(platform::JoinPath(*git_folder, "MERGE_HEAD"))) {
    // The reset below ends a merge that cannot be aborted.
    reset = !gitCommand(ctx, tree, {"merge", "--abort"}).ok();
  }
  if (!reset) {
    platform::Result<std::string> changed =
        gitCommand(ctx, tree, {"status", "--porcelain", "--untracked-files=no"});
    if (!changed.ok()) return platform::Wrapf(changed.error(), "build workspace unavailable");
    reset = !changed->empty();
  }
  platform::Result<bool> restored = restoreIntegrationRefs(ctx, tree, snapshot, execution, reset);
  if (!restored.ok()) return restored.error();
  // Nothing uncommitted belongs here: every merge commits, and a killed one
  // leaves its files (ignored ones too) behind.
  if (auto r = gitCommand(ctx, tree, {"clean", "-ffdxq"}); !r.ok()) {
    return platform::Wrapf(r.error(), "integration work tree {} cannot be cleaned", tree);
  }
  return platform::OkStatus();
}

}  // namespace devuvovidu
