// The checks of a reused integration work tree before a wave starts.
//
// The recorded tree must be what the program made: its top level is the
// recorded path and its common git folder the snapshot repository's, and it
// is a linked work tree of that repository on the recorded branch. A crash
// inside a merge can leave the tree with an unfinished merge (MERGE_HEAD),
// a stale index.lock, changed tracked files, or its branch at a commit the
// state never recorded (a merge made but not saved). Under the wave's lease
// no other git command runs in this tree, so these are repaired: the lock
// is removed, the merge aborted and the branch reset to the recorded
// commit (a task branch keeps its work, and its retry merges it again).
//
// Error texts, each naming the tree:
//   "build workspace unavailable: <git error>"
//   "build workspace unavailable: <tree> is not the integration work tree of
//    the team's snapshot repository"
//   "integration work tree <tree> is not on its branch <branch>"
//   "integration work tree <tree> lacks its recorded commit <commit>; ..."
//   "integration work tree <tree> holds a stale index.lock that cannot be
//    removed: <cause>"
//   "integration work tree <tree> holds an unfinished merge that cannot be
//    aborted: <git error>"
//   "integration work tree <tree> cannot be reset to <commit>: <git error>"
#ifndef VARNOC_DEVUVOVIDU_INTEGRATION_TREE_H_
#define VARNOC_DEVUVOVIDU_INTEGRATION_TREE_H_

#include <string>

#include "devuvovidu/state.h"
#include "platform/context.h"
#include "platform/result.h"

namespace devuvovidu {

// Checks the integration work tree `tree` of `execution`, whose snapshot
// repository is `snapshot` (both absolute), and repairs what a crash left.
// Runs git only in `tree`, and only after its identity was confirmed.
platform::Status repairIntegrationTree(const platform::Context& ctx, const std::string& tree,
                                       const std::string& snapshot,
                                       const ExecutionWorkspace& execution);

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_INTEGRATION_TREE_H_
