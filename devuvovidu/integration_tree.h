// The checks of a reused integration work tree before a wave starts.
//
// The recorded tree must be what the program made: its top level is the
// recorded path and its common git folder the snapshot repository's, and it
// is a linked work tree of that repository. A crash can leave behind stale
// git locks (of any work tree of the repository and of its refs), an
// unfinished merge (MERGE_HEAD), changed tracked files, untracked and
// ignored files (a killed merge of a large branch), the integration branch
// at a commit the state never recorded (a merge made but not saved), and a
// worker's git can move, rename or re-point the integration branch or
// "baseline" of the shared repository. Under the wave's lease no other git
// command runs there, so all of it is repaired: the locks are removed, the
// merge aborted, both branches put back at their recorded commits with the
// integration tree on its branch and the snapshot on "baseline", the tree
// reset to the recorded commit and cleaned (a task branch keeps its work,
// and its retry merges it again).
//
// Error texts, each naming the tree:
//   "build workspace unavailable: <git error>"
//   "build workspace unavailable: <tree> is not the integration work tree of
//    the team's snapshot repository"
//   "integration work tree <tree> lacks its recorded commit <commit>; ..."
//   "integration work tree <tree> holds a stale lock that cannot be
//    removed: <cause>"
//   "integration work tree <tree> cannot be reset to <commit>: <git error>"
//   "integration work tree <tree> cannot be cleaned: <git error>"
#ifndef VARNOC_DEVUVOVIDU_INTEGRATION_TREE_H_
#define VARNOC_DEVUVOVIDU_INTEGRATION_TREE_H_

#include <string>

#include "devuvovidu/state.h"
#include "platform/context.h"
#include "platform/result.h"

namespace devuvovidu {

// Checks the integration work tree `tree` of `execution`, whose snapshot
// repository is `snapshot` (both absolute), and repairs what a crash left.
// Runs git only in `tree` and `snapshot`, and only after the identity of
// `tree` was confirmed.
platform::Status repairIntegrationTree(const platform::Context& ctx, const std::string& tree,
                                       const std::string& snapshot,
                                       const ExecutionWorkspace& execution);

// Puts the integration branch and "baseline" back at the commits
// `execution` records, with `tree` on its branch and `snapshot` on
// "baseline", and resets `tree` to the recorded commit when anything had
// moved or `reset_anyway` is set. True when anything had moved. The tree's
// identity must have been confirmed (repairIntegrationTree).
platform::Result<bool> restoreIntegrationRefs(const platform::Context& ctx, const std::string& tree,
                                              const std::string& snapshot,
                                              const ExecutionWorkspace& execution,
                                              bool reset_anyway);

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_INTEGRATION_TREE_H_
