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
    // git refuses some merges before it begins one (a missing branch, an
    // untracked file in the way, a lock): then there is nothing to abort,
    // and "merge --abort" would fail on a tree that is fine.
    if (!gitCommand(ctx, tree, {"rev-parse", "-q", "--verify", "MERGE_HEAD"}).ok()) return out;
    platform::Result<std::string> aborted = gitCommand(ctx, tree, {"merge", "--abort"});
    if (aborted.ok()) return out;
    // A stale index.lock lets git begin the merge (MERGE_HEAD) but write
    // nothing, and then fails the abort too: with the tree still at HEAD
    // the merge is only forgotten.
    if (gitCommand(ctx, tree, {"diff", "--quiet", "HEAD"}).ok() &&
        gitCommand(ctx, tree, {"merge", "--quit"}).ok()) {
      return out;
    }
    if (merge_failure != nullptr) *merge_failure = merged.error();
    return aborted.error();
  }
  platform::Result<std::string> head = gitCommand(ctx, tree, {"rev-parse", "HEAD"});
  if (!head.ok()) return head.error();
  out.merged = true;
  out.head = *head;
  return out;
}

}  // namespace devuvovidu
