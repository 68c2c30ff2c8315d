// What a worker's tree carries over the integration when its task runs
// again: the tree continues the branch of the task's earlier attempt, so the
// files that attempt committed are in it before the worker writes anything.
// A write of the same content then changes nothing in the tree, yet the
// turn delivers those lines; they are reported as the job's carried changes.
//
//   std::vector<carriedChange> carried = *carriedChanges(ctx, tree, from);
//
// Files that hold a NUL byte (binary) are left out, as are files whose
// content is the same in both commits.
#ifndef VARNOC_DEVUVOVIDU_CARRIED_CHANGES_H_
#define VARNOC_DEVUVOVIDU_CARRIED_CHANGES_H_

#include <string>
#include <string_view>
#include <vector>

#include "internal/diff/diff.h"
#include "platform/context.h"
#include "platform/result.h"

namespace devuvovidu {

// One file of the tree whose committed content differs from the
// integration's: its path relative to the tree ("/"-separated) and every
// line of the change (diff::Lines of the two contents).
struct carriedChange {
  std::string target;
  std::vector<diff::Line> lines;
};

// The changes the commit at HEAD of the work tree `root` holds over the
// commit `from`, in git's order of paths. Texts are compared as git gives
// them (trimmed of white space at both ends).
platform::Result<std::vector<carriedChange>> carriedChanges(const platform::Context& ctx,
                                                            std::string_view root,
                                                            std::string_view from);

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_CARRIED_CHANGES_H_
