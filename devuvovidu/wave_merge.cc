// Merging a task branch into the integration work tree.
#include "devuvovidu/git.h"
#include "devuvovidu/git_refs.h"
#include "devuvovidu/wave.h"

namespace devuvovidu {

platform::Result<mergeOutcome> mergeTaskBranch(const platform::Context& ctx, std::string_view tree,
                                               std::string_view branch,
                                               platform::Error* merge_failure) {
  if (platform::Status s = CheckBranch(branch); !s.ok()) return s.error();
  mergeOutcome out;
  platform::Result<std::string> merged =
      gitCommand(ctx, tree, {"merge", "--no-edit", "--no-ff", std::string(branch)});
  if (!merged.ok()) {
    out.failure = merged.error();
    if (merge_failure != nullptr) *merge_failure = merged.error();
    platform::Result<std::string> aborted = gitCommand(ctx, tree, {"merge", "--abort"});
    if (!aborted.ok()) return aborted.error();
    return out;
  }
  platform::Result<std::string> head = gitCommand(ctx, tree, {"rev-parse", "HEAD"});
  if (!head.ok()) return head.error();
  out.merged = true;
  out.head = *head;
  return out;
}

}  // namespace devuvovidu
