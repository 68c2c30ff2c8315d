// Runtime: the team executor of one team-mode turn.
//
// The turn runner builds one Runtime per team turn, fills its settings and
// hooks, registers it in the turn's tool registry as the tool "team" (its
// Execute is the team tool, team_tool.h) and keeps it for the turn's
// approved execution:
//
//   auto rt = std::make_shared<devuvovidu::Runtime>();
//   rt->store = team_store;            // std::shared_ptr<Store> of the folder
//   rt->provider = &provider;          // the gateway client
//   rt->registry = &registry;          // the turn's tools, "team" among them
//   rt->guard = &permission_guard;     // the plain permission guard
//   rt->worker_guard = &worker_guard;  // what workers fall back to: asks
//   rt->assembly = assembly;           // the turn's prompt settings
//   rt->max_steps = config.max_steps;
//   rt->on_tool = ...; rt->on_usage = ...; rt->before_dispatch = ...;
//   registry.Register(rt);
//
// The Runtime also starts the team's child agents (child.cc), runs the
// runner-owned checks (executeCommand, verify) and counts the per-turn
// budgets of research agents, workers and diagnoses.
//
// Threads: Execute, the budgets and the approved execution run on the
// turn's task. Child agents and workers run on tasks of their own and share
// the Runtime: they report through reportTool/reportUsage (under
// progress_mu, so on_tool and on_usage are called one at a time) and ask the
// turn's guard through RuntimeGuard (under permission_mu, so the user gets
// one question at a time). When the team store is held, its hold is taken
// before either mutex.
//
// Who fills in what (the hooks are declared here and defined in files of
// their own, so that each can be replaced without touching this file):
//   runFlexibleWave, repairFromQA, recoverBudgetTask
//       the flexible wave, diagnosis and QA repair: runtime_wave_hook.cc
//   scopedRun, bootstrap
//       the legacy scoped task run and its Laravel bootstrap:
//       runtime_scoped_hook.cc
//   executeFlexibleJob (and whatever else the flexible worker job needs)
//       declared in the worker job's section of this class
// The team tool calls runFlexibleWave for "run" in flexible mode,
// scopedRun (inside Store::Locked, after the worker-budget check) for "run"
// in scoped mode, and repairFromQA for "repair".
#ifndef VARNOC_DEVUVOVIDU_RUNTIME_H_
#define VARNOC_DEVUVOVIDU_RUNTIME_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "devuvovidu/state.h"
#include "devuvovidu/store.h"
#include "internal/agent/guard.h"
#include "internal/assemble/config.h"
#include "internal/boundary/reachable.h"
#include "internal/diff/diff.h"
#include "internal/llm/provider.h"
#include "internal/llm/usage.h"
#include "internal/session/message.h"
#include "internal/tools/registry.h"
#include "internal/tools/tool.h"
#include "internal/tools/webfetch_tool.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json.h"
#include "platform/result.h"

namespace devuvovidu {

// Per-turn budgets.
inline constexpr int64_t kResearchBudget = 6;  // research agents per turn
inline constexpr int64_t kWorkerBudget = 8;    // worker agents per turn
inline constexpr size_t kMaxResearchJobs = 3;  // research agents of one call

// The limit of a runner-owned check or environment probe, in milliseconds.
inline constexpr int64_t kRunnerCommandTimeoutMs = 300000;

// The error by which approved execution hands new user directions back to
// the coordinator. Carried as the detail of a platform::Error whose text is
// kDirectionReviewText; find it with err.Find<DirectionReview>().
struct DirectionReview {
  std::vector<std::string> directions;
};
inline constexpr std::string_view kDirectionReviewText =
    "Coordinator review requested for new user direction";
platform::Error NewDirectionReview(std::vector<std::string> directions);

// The error by which approved execution hands a recorded execution failure
// back to the coordinator. Its text is the summary, unchanged; find it with
// err.Find<ExecutionReview>().
struct ExecutionReview {
  std::string summary;
};
platform::Error NewExecutionReview(std::string summary);

// The current Unix time in nanoseconds from a source that never repeats
// itself: every call answers more than the one before, so ids made from it
// ("source-<ns>", "research-<ns>-<i>", run ids) are unique within the
// process even when two tasks ask in the same nanosecond. Safe from any
// thread.
int64_t timeNow();

// The step limit of a research agent: max_steps when it lies in 1..40,
// else 40.
int researchStepLimit(int64_t max_steps);
// The step limit of a worker agent: the pack's worker_step_limit when
// max_steps is below 1, else the smaller of the two.
int workerStepLimit(int64_t max_steps);

// What Runtime::RunApproved gives back (run_approved.h).
struct ApprovedRun;

class Runtime : public tools::Tool {
 public:
  Runtime() = default;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Settings and hooks, filled by the turn runner. Everything is optional
  // but store, provider and registry.

  // Token usage of child agents and workers; called under progress_mu.
  std::function<void(const llm::Usage&)> on_usage;
  // Called by approved execution before each wave; an error (for instance
  // a DirectionReview) hands control back to the coordinator.
  std::function<platform::Error()> before_dispatch;
  // Held while a child agent's tool call is put to `guard` (RuntimeGuard).
  std::mutex permission_mu;
  // Held while a report of a child agent goes to on_tool or on_usage.
  std::mutex progress_mu;
  // Budgets of this turn, read and written on the turn's task only.
  int64_t recovery_used = 0;  // budget-stop diagnoses started
  int64_t research_used = 0;  // research agents started (at most 6)
  int64_t workers_used = 0;   // worker agents started (at most 8)
  // Tool calls made on the coordinator's behalf or by child agents.
  std::function<void(const session::Block& call, const tools::Result& result)> on_tool;
  // A file a worker's tree carries over the integration from its task's
  // earlier attempt (carried_changes.h): its path in the tree and every line
  // of the change. Called under progress_mu; optional.
  std::function<void(std::string_view target, const std::vector<diff::Line>& lines)> on_diff;
  // The team store of the project folder.
  std::shared_ptr<Store> store;
  // The gateway client of every child agent; not owned.
  llm::Provider* provider = nullptr;
  // The turn's tools; not owned. Children take their schemas from it and
  // execute through it; runner commands run its "bash" tool.
  tools::Registry* registry = nullptr;
  // The turn's plain permission guard (not the PlannerGuard); not owned.
  agent::Guard* guard = nullptr;
  // The guard that flexible workers, QA workers and diagnoses fall back to
  // for the commands their own guard does not accept; not owned. Their
  // commands run in their work trees, which that guard has judged already,
  // so this one must never accept a command by the project folder's rules
  // (the turn runner gives a permission guard that asks). Null: what their
  // own guard passes on is refused.
  agent::Guard* worker_guard = nullptr;
  // The turn's prompt settings, which children reuse with their own tools.
  assemble::Config assembly;
  // The model of worker agents; empty: the turn's model.
  std::string worker_model;
  // The configured step limit (the runner's default is 100).
  int64_t max_steps = 0;
  // The page fetcher of the workers' web fetch tools; empty: the standard
  // fetcher.
  tools::WebFetchTool::PageFetcher fetcher;
  // The project's running-app address, which the workers' commands may
  // reach (boundary::Confinement::Options::app_address); empty: none.
  std::string app_address;
  // The project's package-manager settings as committed when the turn
  // began (boundary::Confinement::Options::project); the registries they
  // name, and not what a worker's tree holds, are the workers' too.
  boundary::ProjectSettingsSource project_settings;

  // The team tool (team_tool.cc).
  tools::Definition GetDefinition() const override;
  // Never returns an error: every refusal and failure is an error result.
  platform::Result<tools::Result> Execute(const platform::Context& ctx,
                                          std::string_view arguments) override;

  // One child agent run (child.cc). `role` is "research" or "worker";
  // `task` is the task artifact's content for a worker, null for research.
  // Every failure is an error result.
  tools::Result child(const platform::Context& ctx, std::string_view role, std::string_view packet,
                      const platform::Json* task);

  // One runner-owned check of scoped mode: "unsupported verification
  // command" unless AllowedCheck accepts it, else executeCommand with the
  // guard skipped.
  tools::Result verify(const platform::Context& ctx, std::string_view command);

  // Runs `command` through the registry's "bash" tool with a limit of
  // 300000 ms. Unless `skip_guard`, `guard` (when set) is asked first; with
  // `skip_guard` it is asked too where commands cannot be confined. The
  // command runs confined unless a person approved it.
  // Error results: "verification runner unavailable" (no bash tool), the
  // guard's error text, "verification denied: <reason>", the tool's
  // execution error.
  tools::Result executeCommand(const platform::Context& ctx, std::string_view command,
                               bool skip_guard);

  // Passes one tool report to on_tool under progress_mu (nothing when
  // on_tool is empty). Safe from any task.
  void reportTool(const session::Block& call, const tools::Result& result);
  // Passes one model call's usage to on_usage under progress_mu.
  void reportUsage(const llm::Usage& usage);

  // ---- Hooks of the flexible wave, diagnosis and QA repair
  // ---- (runtime_wave_hook.cc).

  // One wave of one to three approved flexible tasks, in wave order; it
  // checks and spends the worker budget itself. The team tool's "run" in
  // flexible mode answers its result unchanged; its error fails the action
  // ("team: " is put before its text).
  platform::Result<tools::Result> runFlexibleWave(const platform::Context& ctx,
                                                  const std::vector<std::string>& ids);
  // The team tool's "repair": a repair worker for implementation task `id`
  // from the findings of QA task `qa_id`. Result and error are handled as
  // for runFlexibleWave.
  platform::Result<tools::Result> repairFromQA(const platform::Context& ctx, std::string_view id,
                                               std::string_view qa_id);
  // The diagnosis of a task that ran out of steps, before a wave.
  platform::Status recoverBudgetTask(const platform::Context& ctx, std::string_view id);

  // ---- Hooks of the legacy scoped mode (runtime_scoped_hook.cc).

  // The scoped task run of task `id` on the held `state` (called inside
  // Store::Locked by the team tool's "run" after it checked that
  // workers_used is below kWorkerBudget; the run adds one to workers_used
  // when it starts its worker). Stores the tool result in `*result` and
  // answers success, or answers the error that fails the action ("team: "
  // is put before its text).
  platform::Status scopedRun(const platform::Context& ctx, State& state, std::string_view id,
                             tools::Result* result);
  // The Laravel skeleton bootstrap of a confirmed version.
  tools::Result bootstrap(const platform::Context& ctx, std::string_view version);

  // ---- Flexible worker job: its declarations go here.

  // ---- Approved execution: its declarations go here.

  // The ready approved tasks, at most eight per call (run_approved.h tells
  // what comes back; include it to use the result).
  ApprovedRun RunApproved(const platform::Context& ctx);

 private:
  // The team tool's actions (team_tool.cc).
  tools::Result statusAction();
  tools::Result environmentAction(const platform::Context& ctx);
  tools::Result artifactAction(std::string_view kind, std::string_view id);
  tools::Result saveAction(std::string_view kind, std::string_view id, platform::Json content);
  tools::Result referenceAction(std::string_view id, std::string_view path);
  tools::Result attachAction(std::string_view path);
  tools::Result researchAction(const platform::Context& ctx, const std::vector<std::string>& jobs);
  tools::Result runAction(const platform::Context& ctx, std::string_view id);
  tools::Result repairAction(const platform::Context& ctx, std::string_view id,
                             std::string_view qa_id);
};

}  // namespace devuvovidu

#endif  // VARNOC_DEVUVOVIDU_RUNTIME_H_
