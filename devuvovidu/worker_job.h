// The flexible worker job: one worker agent for one task of a flexible
// wave, inside the task's own git work tree. It records every verification
// the worker runs as a check of the run (check logs in the team folder),
// decides from the worker's report and the recorded checks whether the task
// passed, and commits the tree.
//
//   flexibleJob job{.id = "api", .root = tree, .branch = branch,
//                   .base_commit = base, .task = content, .packet = packet,
//                   .context_sources = sources};
//   jobOutcome out = executeFlexibleJob(ctx, services, job, std::move(run));
//   if (out.error) { out.run.status = "failed"; out.run.output = out.error.text(); }
//
// The error is set only when the job could not start its agent (workspace,
// source listing, tool registration, a packet above 96000 bytes, agent
// creation); the run is then still the job's record, with its duration set.
// Every other outcome is in the run: "passed"; "failed" with stop reason
// "step_limit", "verification_failed", "qa_source_changed", "qa_findings" or
// none; "paused" with stop reason "quota" (and the quota window and reset);
// "interrupted" when the context ended. Every run but a QA run stopped for
// changed source, a cancelled one or one whose listing failed ends with a
// commit "Team task <id>: <status>" on its branch; a tree whose HEAD is no
// longer that branch (the worker switched, renamed or re-pointed it) is not
// committed and fails the run: "The worker left its task branch <branch>
// (its tree is on <branch name, or a detached HEAD>): ...".
//
// Threads: a job runs on a task of its own, up to three at once. Each job
// has its own tree, registry, log, agent and run; what the jobs share is in
// workerServices: the usage and tool reports are made under
// `progress_mu`, and questions to the user go through `base_guard`, which
// serialises them itself.
#ifndef VARNOC_DEVUVOVIDU_WORKER_JOB_H_
#define VARNOC_DEVUVOVIDU_WORKER_JOB_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devuvovidu/source_files.h"
#include "devuvovidu/state.h"
#include "devuvovidu/store.h"
#include "devuvovidu/verify_tool.h"
#include "devuvovidu/worker_context.h"
#include "internal/agent/guard.h"
#include "internal/assemble/config.h"
#include "internal/boundary/reachable.h"
#include "internal/diff/diff.h"
#include "internal/llm/provider.h"
#include "internal/llm/usage.h"
#include "internal/session/message.h"
#include "internal/tools/tool.h"
#include "internal/tools/webfetch_tool.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json.h"

namespace devuvovidu {

class Runtime;

// The largest packet a worker starts with, as JSON bytes.
inline constexpr size_t kWorkerPacketBytes = 96000;

// The fixed texts of a job's outcome.
inline constexpr std::string_view kPacketTooLarge =
    "task brief exceeds context budget; split or shorten it";
inline constexpr std::string_view kQASourceChanged =
    "Independent QA changed application source or pre-existing tests; review the preserved "
    "branch before continuing.";
inline constexpr std::string_view kCompletionNotAccepted =
    "Completion was not accepted: verification is missing or earlier failures remain "
    "unresolved. After repairs, run comprehensive verify with final:true. All check logs are "
    "preserved.\nWorker report: ";
inline constexpr std::string_view kBlankWorkerOutput =
    "Worker must return a completion report and record at least one passing verify command.";
inline constexpr std::string_view kBudgetNotice =
    "Runner budget notice: three model calls remain. Run final verification and return your "
    "report. If work remains, report concrete remaining work and blockers so a retry can "
    "continue from this branch.";

// One task of a wave, as the wave hands it to its worker.
struct flexibleJob {
  std::string id;           // the task id
  std::string root;         // the absolute path of the task's work tree
  std::string branch;       // its branch
  std::string base_commit;  // the execution's base commit
  platform::Json task;      // the task artifact's content
  platform::Json packet;    // the worker packet (an object)
  // The wave's context sources, shared read-only by its workers; null reads
  // as none.
  std::shared_ptr<const ContextSources> context_sources;
  // For a QA job: the recovery source files of the integration the wave
  // started from. The new tests QA added, and the source it must not have
  // changed, are judged against it; without it, against the tree as the
  // job found it.
  std::optional<SourceMap> qa_baseline;
  // The integration commit the tree was brought up to when it continues an
  // earlier attempt's branch; what the tree holds over it is reported as
  // carried changes before the worker starts. Empty for a tree made from
  // the integration itself.
  std::string carried_from;
};

// What a job takes of the turn's team runtime. Pointers are not owned and
// must outlive the call.
struct workerServices {
  // The team store: check logs go to its team folder. Required.
  std::shared_ptr<Store> store;
  // The gateway client. Required.
  llm::Provider* provider = nullptr;
  // The turn's prompt and request settings; the job replaces the tools (and
  // the model, when `worker_model` is set).
  assemble::Config assembly;
  // The model for workers; empty: the turn's.
  std::string worker_model;
  // The configured step limit; the worker's is workerStepLimit of it
  // (runtime.h): the pack's worker_step_limit when below 1, else the smaller.
  int64_t max_steps = 0;
  // Reports of the worker's model calls and tool calls to the turn; optional.
  std::function<void(const llm::Usage&)> on_usage;
  std::function<void(const session::Block& call, const tools::Result& result)> on_tool;
  // The job's carried changes (carried_changes.h), one report per file.
  std::function<void(std::string_view target, const std::vector<diff::Line>& lines)> on_diff;
  // Held around every on_usage, on_tool and on_diff report; required when
  // any is set and jobs run in parallel.
  std::mutex* progress_mu = nullptr;
  // The guard that asks the user (the runtime's guard wrapper); null: every
  // command that needs a person is refused.
  agent::Guard* base_guard = nullptr;
  // The page fetcher of "webfetch"; empty: the standard fetcher.
  tools::WebFetchTool::PageFetcher fetcher;
  // The project's running-app address (workerConfinement); empty: none.
  std::string app_address;
  // The project's committed package-manager settings (workerConfinement).
  boundary::ProjectSettingsSource project_settings;
  // Between retries of a model call; 0: the agent's default.
  std::chrono::milliseconds retry_delay{0};
};

// The job's final run and its setup error.
struct jobOutcome {
  Run run;
  platform::Error error;
};

// Runs the worker of `job` on `run` (the wave's copy: status "running", its
// id and attempt, carried checks and QA test files when resuming a pause)
// and gives the run back.
jobOutcome executeFlexibleJob(const platform::Context& ctx, const workerServices& services,
                              const flexibleJob& job, Run run);

// The same with the services of the turn's runtime: its store, provider,
// prompt settings, worker model, step limit, page fetcher and reports (under
// its progress_mu), and a RuntimeGuard over it as the base guard. A runtime
// without a guard gives no base guard: a command that needs a person is
// refused.
jobOutcome executeFlexibleJob(const platform::Context& ctx, Runtime& runtime,
                              const flexibleJob& job, Run run);

// The record operation of a worker's verify tool: the shell result's text
// becomes the check log "<run key>-<attempt>-<n>.log" of `store` (n: the
// checks so far plus 1) and a Check, passed unless the result is an error
// result, with the call's final flag, appended to `*checks`.
RecordCheck workerCheckRecorder(std::shared_ptr<Store> store, std::string run_key, int64_t attempt,
                                std::vector<Check>* checks);

// The pass rule: outcome "completed", at least one check, and, from the last
// check that is final and passed (from the first check when there is none),
// the latest check of every command among them passed.
bool workerPassed(std::string_view outcome, const std::vector<Check>& checks);

// The worker's prompt: for QA the QA text, then the worker text, the budget
// text with `step_limit`, a blank line and the packet's JSON.
std::string workerPrompt(bool qa, int64_t step_limit, std::string_view packet);

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_WORKER_JOB_H_
