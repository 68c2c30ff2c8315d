// Checks of the git names and work-tree paths that the team state stores.
//
// state.json lives in the project folder, where anything may edit it, and its
// commits, branches and paths end up as arguments of git and as folders the
// pipeline writes to. Every such value is checked against the exact form the
// pipeline itself writes before git or the file system sees it, so that a
// value beginning with "-" can never be read as an option and a path can
// never leave its place in the team folder.
//
// Forms:
//   commit                40 or 64 lower-case hexadecimal digits
//   integration branch    "team-<digits>"
//   worker branch         "task-<task id>-<digits>"
//   integration tree      "execution/<digits>/worktree"
//   worker tree           "execution/<digits>/workers/<task id>-<digits>"
// where a task id is a lower-case letter followed by up to 79 lower-case
// letters, digits and hyphens.
//
// Error texts:
//   "team state holds an invalid git reference: <value>"
//   "team state holds an invalid workspace path: <value>"
#ifndef VARNOC_DEVUVOVIDU_GIT_REFS_H_
#define VARNOC_DEVUVOVIDU_GIT_REFS_H_

#include <string_view>

#include "devuvovidu/state.h"
#include "platform/result.h"

namespace devuvovidu {

bool ValidCommit(std::string_view commit);
// "team-<digits>" or "task-<task id>-<digits>".
bool ValidBranch(std::string_view branch);
bool ValidExecutionPath(std::string_view path);
bool ValidWorkerPath(std::string_view path);

platform::Status CheckCommit(std::string_view commit);
platform::Status CheckBranch(std::string_view branch);
platform::Status CheckExecutionPath(std::string_view path);
platform::Status CheckWorkerPath(std::string_view path);

// Every git name and path of an execution record: path, branch, base
// commit, and commit and applied commit when set. The integration branch
// must be a "team-" branch.
platform::Status CheckExecution(const ExecutionWorkspace& execution);

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_GIT_REFS_H_
