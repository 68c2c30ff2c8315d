// The build workspace of flexible execution. Workers never write into the
// project folder: before the first wave the project's source files are
// copied into a private git repository in the team folder, committed as a
// baseline, and an integration work tree is opened on a branch of its own.
// Worker trees branch from it and passing branches merge back; only the
// user's release approval copies the result into the project folder.
//
//   .quarnel/team/execution/<n>/          <n>: Unix nanoseconds at preparation
//     snapshot/      the repository: branch "baseline", one commit; its
//                    info/attributes turns off every conversion of bytes
//     worktree/      the integration work tree, branch "team-<ns>"
//     workers/<task id>-<run id>/   worker trees, branch "task-<task id>-<run id>"
//
// The operations are methods of Store (store.h): prepareExecution,
// ApplyExecution, ExecutionInfo; git and listings are in git.h and
// source_files.h. Every git name and path the state holds is checked
// (git_refs.h) before git or the file system sees it.
//
// Error texts:
//   "build workspace unavailable: <git error>"
//   "build workspace changed after QA; run independent verification again
//    before accepting"
//   "original project changed since the build snapshot; reconcile these
//    edits before accepting this release"
//   "original project changed at <path>; review and reconcile it before
//    accepting this release"
//   "build workspace holds a link at <path>; review the worker branch before
//    accepting this release"
#ifndef VARNOC_DEVUVOVIDU_EXECUTION_H_
#define VARNOC_DEVUVOVIDU_EXECUTION_H_

#include <string_view>

namespace devuvovidu {

inline constexpr std::string_view kBaselineMessage = "Project baseline before team execution";

// The snapshot repository's "info/attributes": it outranks every
// .gitattributes of the project, so git stores and checks out each file's
// bytes exactly as they are.
inline constexpr std::string_view kSnapshotAttributes =
    "* -text -eol -ident -filter -working-tree-encoding\n";

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_EXECUTION_H_
