// What a crash (or a kill of git) leaves in the team's snapshot repository
// and its work trees, and its removal. Each of these blocks later git
// commands, or would be committed, merged and released as if it were work:
//   - lock files of git: index.lock, HEAD.lock and ORIG_HEAD.lock of every
//     work tree, and every "*.lock" below the repository's refs (a task
//     branch's ref lock fails every later commit on that branch);
//   - the temporary files of the write tool (".<name>.tmp-<12 hex>"), left
//     by a kill between its write and its rename.
// Only call these under the wave's hold of the team store: no git command of
// this program runs in the repository then, so every lock is stale.
#ifndef VARNOC_DEVUVOVIDU_CRASH_LEFTOVERS_H_
#define VARNOC_DEVUVOVIDU_CRASH_LEFTOVERS_H_

#include <string>
#include <string_view>

#include "devuvovidu/source_files.h"
#include "platform/result.h"

namespace devuvovidu {

// Removes the stale locks of the repository whose common git folder is
// `common` (absolute, "<snapshot>/.git"): its own, its refs' and those of
// each linked work tree's private folder. Links are never followed.
platform::Status removeStaleGitLocks(const std::string& common);

// Whether the last element of `path` is named like a temporary file of the
// write tool.
bool isWriteLeftover(std::string_view path);

// Removes from the work tree `tree` every file of its source listing that is
// named like a temporary file of the write tool and that `baseline` (the
// project's files when the build workspace was made) does not hold: a user's
// own file of such a name stays, since the release would delete it.
platform::Status removeWriteLeftovers(const std::string& tree, const SourceMap& baseline);

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_CRASH_LEFTOVERS_H_
