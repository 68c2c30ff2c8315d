// Approved execution: the ready approved tasks of the stored team state,
// run one batch per call without asking the coordinator model in between.
//
//   devuvovidu::ApprovedRun r = runtime->RunApproved(ctx);
//   if (r.error) { ...r.error.Find<DirectionReview>(), Find<ExecutionReview>(),
//                  llm::FindServiceError(r.error)...; }
//   else reply(r.text);
//
// Each iteration of the loop reads the status afresh. In flexible mode it
// forms a wave of up to three ready tasks (a task whose artifact has
// "serial": true runs alone) and runs it with runFlexibleWave; in scoped
// mode it runs the first ready task through the team tool's "run". A call
// starts at most kApprovedBatchLimit tasks. It stops for new user
// directions (before_dispatch), turns a quota pause into a resumable
// gateway error, lets the next wave diagnose tasks that ran out of steps,
// hands every other failed wave to the coordinator, and saves the release
// "verified-delivery" once every task has passed.
//
// What comes back (the text is the progress lines joined by "\n"):
//   no error                   the lines, ending with the closing line
//   the context's error        the lines so far; also when the Stop came
//                              during a wave, whose passed tasks then add
//                              their lines: a stopped wave is not judged,
//                              and its error (a git command the Stop cut
//                              off) is not the answer
//   before_dispatch's error    the lines so far; the error exactly as it
//                              came (a DirectionReview), never wrapped
//   a quota pause              the lines so far; an llm::ServiceError
//                              "request_limit" made with ToError()
//   a budget stop past the     the lines so far; "automatic recovery stopped
//   batch's reach              at its approved budget. ..."
//   a failed wave              the lines so far; an ExecutionReview
//   anything else              empty text: reading the status, readiness
//                              errors, artifact content, a wave's or scoped
//                              run's error, a failed task of scoped mode,
//                              saving the release, "no ready tasks; ...",
//                              and ErrTeamBusy() when nothing is ready only
//                              because runs read "running" under a lease
// `dispatched` counts every task this call started, passed or not.
//
// Threads: runs on the turn's task; the hooks are called on it.
#ifndef VARNOC_DEVUVOVIDU_RUN_APPROVED_H_
#define VARNOC_DEVUVOVIDU_RUN_APPROVED_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "devuvovidu/state.h"
#include "devuvovidu/status.h"
#include "devuvovidu/store.h"
#include "internal/session/message.h"
#include "internal/tools/tool.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/result.h"

namespace devuvovidu {

// Tasks started by one call.
inline constexpr int64_t kApprovedBatchLimit = 8;
// The largest flexible wave.
inline constexpr size_t kApprovedWaveSize = 3;
// A task that ran out of steps this often is not continued automatically.
inline constexpr int64_t kApprovedAttemptLimit = 3;
// The cut of a failed wave's text in an ExecutionReview.
inline constexpr size_t kExecutionReviewLimit = 12000;

// The release that approved execution saves.
inline constexpr std::string_view kReleaseID = "verified-delivery";

// Texts of the progress lines and errors.
inline constexpr std::string_view kQuotaPauseMessage =
    "Quota exhausted. Progress is saved; resume when allowance is available.";
inline constexpr std::string_view kBudgetStopLine =
    "Coordinator is diagnosing the budget stop before continuing preserved work.";
inline constexpr std::string_view kExecutionReviewOpening =
    "A worker wave needs coordinator review. ";
inline constexpr std::string_view kAllPassedLine =
    "All tasks passed. Review the release artifact and inspect the application before accepting "
    "delivery.";
inline constexpr std::string_view kBatchLimitLine =
    "Batch limit reached. Continue approved tasks to run the next batch.";
inline constexpr std::string_view kNoReadyTasks =
    "no ready tasks; inspect approvals, failed attempts and dependencies";
inline constexpr std::string_view kReleaseSummary =
    "All approved implementation and independent QA tasks passed their runner checks.";
inline constexpr std::string_view kDefaultSetup =
    "See approved specification deployment instructions.";
inline constexpr std::string_view kReleaseLimitations[] = {
    "No deployment or publication performed.",
    "Browser, visual, accessibility and external integration testing are only established by "
    "separately recorded evidence; passing configured checks alone does not prove them."};

// What RunApproved gives back: the progress text, the number of tasks
// started and the error (empty on success).
struct ApprovedRun {
  std::string text;
  int64_t dispatched = 0;
  platform::Error error;
};

// What approved execution takes of the turn. Runtime::RunApproved fills it
// from the turn's Runtime; tests give waves of their own.
struct dispatchServices {
  // The team store. Required.
  std::shared_ptr<Store> store;
  // Called before each wave or scoped task; optional.
  std::function<platform::Error()> before_dispatch;
  // The report of each dispatch; optional.
  std::function<void(const session::Block& call, const tools::Result& result)> on_tool;
  // One flexible wave of the given ids (Runtime::runFlexibleWave). Required
  // in flexible mode.
  std::function<platform::Result<tools::Result>(const platform::Context&,
                                                const std::vector<std::string>& ids)>
      wave;
  // The status read; empty: store->Status(). Tests give states that the
  // store's readiness rules would not let through.
  std::function<platform::Result<devuvovidu::Status>()> status;
  // The team tool's Execute with encoded arguments (Runtime::Execute).
  // Required in scoped mode.
  std::function<platform::Result<tools::Result>(const platform::Context&,
                                                std::string_view arguments)>
      execute;
};

ApprovedRun runApproved(const platform::Context& ctx, const dispatchServices& services);

// The pieces of a call, for its tests.

// The next flexible wave from `ready` (in its order): a serial task only
// into an empty wave, which it closes; other tasks until the wave holds
// kApprovedWaveSize or kApprovedBatchLimit - dispatched tasks.
std::vector<std::string> formWave(const std::vector<std::string>& ready,
                                  const std::function<bool(const std::string&)>& serial,
                                  int64_t dispatched);

// The ids of `ready` whose task artifact has "serial": true; an error of
// Content is returned.
platform::Result<std::vector<std::string>> serialTasks(const Store& store,
                                                       const devuvovidu::Status& status);

// The call id and arguments of a dispatch report: "dispatch-<n>" and
// {"action":"run","ids":[...]} (flexible) or {"action":"run","id":...}
// (scoped).
session::Block waveDispatchCall(int64_t n, const std::vector<std::string>& ids);
session::Block taskDispatchCall(int64_t n, std::string_view id);

// The release content for a status in which every task passed: summary,
// setup, verification (artifact order) and limitations. Also tells whether
// the status has any task, whether all of them passed and whether a release
// exists.
struct closingRead {
  bool has_task = false;
  bool all_passed = true;
  bool has_release = false;
  platform::Json release;
};
closingRead readClosing(const Store& store, const devuvovidu::Status& status);

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_RUN_APPROVED_H_
