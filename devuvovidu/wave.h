// The flexible wave: one to three approved tasks of flexible execution,
// each run by a worker agent in a git work tree of its own that branches
// from the integration work tree; every branch that passed is merged back
// into the integration branch, one at a time, in the order in which the
// workers finished.
//
//   waveServices s{.store = store, .workers_used = &rt.workers_used,
//                  .execute = ..., .recover = ...};
//   platform::Result<tools::Result> r = runFlexibleWave(ctx, s, {"api", "ui"});
//
// Runtime::runFlexibleWave (runtime.h) fills the services from the turn's
// Runtime; tests give a job of their own.
//
// Order: the refusals, then the budget-stop diagnosis of each task
// (diagnosis.h) under holds of its own, then, under one hold of the team
// store, the preparation of every work tree and packet, the persisted
// "running" runs, the workers on tasks of their own and the handling of
// their results as they arrive. The result is a JSON text result
//   {"branch": integration branch, "results": [...], "workspace": its path}
// with one entry per finished worker in arrival order, and the error flag
// set when any task did not pass.
//
// The wave never leaves workers behind: when handling a result fails (a lost
// lease, a listing, archive or persist error, a merge that cannot be
// aborted), it cancels its own context, waits until every worker has
// returned, and only then returns the error and ends its hold. Runs it did
// not handle stay "running" on disk (read as interrupted later; the next
// wave commits their trees first).
//
// Errors (plain texts; git failures as "git <arguments>: <output>"):
//   "parallel wave exceeds budget"
//   "duplicate task in parallel wave"
//   "serial tasks must run alone"
//   "task <id> is not ready"
//   "preserve interrupted task <id>: <cause>"
//   "worker changed after recovery review"
//   "team state holds an invalid git reference: <value>"   (git_refs.h; and
//   "team state holds an invalid workspace path: <value>"   before any git)
//   the diagnosis' errors, the store's (busy, lease taken over) and the
//   abort error of a merge that could not be undone
// Texts of a run that failed here (a merge git refused, or one that
// conflicted and was aborted, fails only its run; the wave goes on):
//   "Merge conflict; task branch preserved for resolution.\n<git error>"
//   "QA test merge needs review: <git error>"
//   kBranchNotAtCommitOutput, kIntegrationMovedOutput (below)
//   "Integration changed during QA; verify the combined result again."
//
// Threads: runs on the caller's (the turn's) task; the workers run on
// threads of their own, each on its own copy of its Run, and only this task
// touches the state and the integration tree.
#ifndef VARNOC_DEVUVOVIDU_WAVE_H_
#define VARNOC_DEVUVOVIDU_WAVE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "devuvovidu/state.h"
#include "devuvovidu/status.h"
#include "devuvovidu/store.h"
#include "devuvovidu/worker_job.h"
#include "internal/tools/tool.h"
#include "platform/context.h"
#include "platform/json.h"
#include "platform/result.h"

namespace devuvovidu {

// The largest wave, and the workers of one turn.
inline constexpr size_t kWaveMaxTasks = 3;
inline constexpr int64_t kWaveWorkerBudget = 8;

inline constexpr std::string_view kMergeConflictOutput =
    "Merge conflict; task branch preserved for resolution.\n";
inline constexpr std::string_view kQAMergeOutput = "QA test merge needs review: ";
// A passed run whose branch is not where it committed (a format with the
// branch and the run's commit), and the runs of a wave whose integration
// branch or baseline moved outside its merges.
inline constexpr std::string_view kBranchNotAtCommitOutput =
    "Task branch {} is not at this run's commit {}: the worker's work did not stay on its "
    "branch, so nothing was merged.";
inline constexpr std::string_view kIntegrationMovedOutput =
    "The integration branch or baseline of the build workspace moved outside the team's merges; "
    "both were put back at their recorded commits and this task was not merged. Run it again.";
inline constexpr std::string_view kQAIntegrationChanged =
    "Integration changed during QA; verify the combined result again.";
inline constexpr std::string_view kQARepairInstruction =
    "Repair in-scope QA defects. Preserve failing regression tests and run comprehensive final "
    "verification; do not weaken tests or change approved requirements.";

// What a wave takes of the turn.
struct waveServices {
  // The team store. Required.
  std::shared_ptr<Store> store;
  // The turn's count of started workers; raised by the wave. Required.
  int64_t* workers_used = nullptr;
  // Runs one worker job; called on the job's own thread, up to three at
  // once. Required.
  std::function<jobOutcome(const platform::Context&, const flexibleJob&, Run)> execute;
  // The budget-stop diagnosis of one task (before the hold); empty: none.
  std::function<platform::Status(const platform::Context&, std::string_view id)> recover;
};

platform::Result<tools::Result> runFlexibleWave(const platform::Context& ctx,
                                                const waveServices& services,
                                                const std::vector<std::string>& ids);

// The pieces of a wave, for its tests.

// The size, the worker budget and duplicates.
platform::Status checkWaveBudget(const std::vector<std::string>& ids, int64_t workers_used);

// Every id ready, and no serial task beside another; `tasks` holds the task
// artifacts' content by id.
platform::Status checkWaveReady(const devuvovidu::Status& status,
                                const std::vector<std::string>& ids,
                                const std::map<std::string, platform::Json>& tasks);

// Every git name and path of the state that the wave of `ids` hands to git:
// the execution record's, and the commit, branch and workspace of each
// task's previous run.
platform::Status checkWaveRefs(const State& state, const std::vector<std::string>& ids);

// "git merge --no-edit --no-ff <branch>" in the integration tree `tree`.
struct mergeOutcome {
  bool merged = false;
  std::string head;         // the new head after a merge
  platform::Error failure;  // the merge's error when it did not merge
};
// A merge that failed is answered with its failure; one that began (git
// left MERGE_HEAD) is aborted first ("git merge --abort"), while one that
// git refused before it began (a missing branch, an untracked file in the
// way) has nothing to abort. A merge that a stale index.lock stopped before
// it wrote anything fails its abort as well; with the tree still at HEAD it
// is forgotten ("git merge --quit"). An abort that fails otherwise leaves the
// tree in an unknown state: the abort's error is the answer, and
// `*merge_failure` (when given) receives the merge's.
platform::Result<mergeOutcome> mergeTaskBranch(const platform::Context& ctx, std::string_view tree,
                                               std::string_view branch,
                                               platform::Error* merge_failure = nullptr);

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_WAVE_H_
