// Run of Runner: one turn, step by step.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/internal/app/cloud_tools.h"
#include "desktop/internal/app/hook_sink.h"
#include "desktop/internal/app/review_records.h"
#include "desktop/internal/app/runner.h"
#include "desktop/internal/app/scheduled_run.h"
#include "desktop/internal/app/team_run.h"
#include "devuvovidu/project_command.h"
#include "internal/agent/agent.h"
#include "internal/assemble/system_prompt.h"
#include "internal/assemble/tools.h"
#include "internal/boundary/confinement.h"
#include "internal/boundary/reachable.h"
#include "internal/boundary/settings_record.h"
#include "internal/session/log.h"
#include "internal/subagent/task_tool.h"
#include "platform/files.h"
#include "platform/log.h"

namespace app {

namespace {

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The sequence number of this turn's last assistant message (events from
// `first` on), or -1.
int64_t latestAssistantSeq(const session::Log& log, int64_t first) {
  const std::vector<session::Event>& events = log.Events();
  for (int64_t seq = log.Len() - 1; seq >= first; --seq) {
    const session::Message* message = events[seq].payload.message();
    if (message != nullptr && message->role == session::kRoleAssistant) return seq;
  }
  return -1;
}

// The stored conversation of a session, or an empty log when it has none.
// A session file that exists but cannot be read back to its end is refused:
// what this turn appended to it could never be read again.
platform::Result<session::Log> openSession(const store::Project& project,
                                           const std::string& session_id) {
  session::Log empty(nowMillis);
  if (session_id.empty()) return empty;
  bool stopped_early = false;
  platform::Result<session::Log> loaded = project.Load(session_id, &stopped_early);
  if (!loaded.ok()) {
    if (platform::IsNotExist(loaded.error())) return empty;
    return platform::Error::Wrapping(kSessionUnreadable, loaded.error());
  }
  if (stopped_early) return platform::Error::New(kSessionUnreadable);
  return loaded;
}

// Writes every new event of the log to the session file as it is appended.
// After the first failed write it writes nothing more and cancels the turn,
// so that the file never gets a gap that would hide what follows it.
class storeObserver {
 public:
  storeObserver(const store::Project& project, std::string session_key, platform::CancelFunc cancel)
      : project_(project), session_key_(std::move(session_key)), cancel_(std::move(cancel)) {}

  void operator()(const session::Event& event) {
    if (failure_) return;
    platform::Status s = project_.Append(session_key_, event);
    if (s.ok()) return;
    // The store's errors already begin "store: "; one prefix is enough.
    failure_ =
        s.error().text().rfind("store: ", 0) == 0 ? s.error() : platform::Wrapf(s.error(), "store");
    platform::LogLine(failure_.text());
    cancel_();
  }

  // The failed write, if any: "store: <error>".
  const platform::Error& failure() const { return failure_; }

 private:
  const store::Project& project_;
  std::string session_key_;
  platform::CancelFunc cancel_;
  platform::Error failure_;
};

// The project's settings when a turn begins, kept on disk
// (boundary::SettingsRecord) on a task of their own while the model gives
// its first answer, before any tool runs; when the turn ends, what
// appeared in them since is recorded.
class SettingsWatch {
 public:
  SettingsWatch(const std::string& store_root, std::string root)
      : record_(store_root), root_(std::move(root)) {
    begin_ = std::thread([this] {
      platform::Result<std::unique_ptr<boundary::TurnSettings>> turn = record_.Begin(root_);
      if (!turn.ok()) {
        // Nothing of the project's files counts then (the source gives
        // none), and nothing can be recorded.
        platform::Logf("keeping the settings of a turn's start: {}", turn.error().text());
      }
      std::lock_guard<std::mutex> lock(mu_);
      if (turn.ok()) turn_ = std::move(*turn);
      begun_ = true;
      begun_cv_.notify_all();
    });
  }
  // After the turn's sandboxes ended (they are made after the watch).
  ~SettingsWatch() {
    begin_.join();
    if (turn_ == nullptr) return;
    if (platform::Status s = turn_->End(); !s.ok()) {
      platform::Logf("recording the settings a turn's commands wrote: {}", s.error().text());
    }
  }
  SettingsWatch(const SettingsWatch&) = delete;
  SettingsWatch& operator=(const SettingsWatch&) = delete;

  // Waits until the turn's starting values are kept: no tool runs before.
  void WaitBegun() {
    std::unique_lock<std::mutex> lock(mu_);
    begun_cv_.wait(lock, [this] { return begun_; });
  }

  // The project's settings for the turn's boundaries, which all end before
  // the watch does.
  boundary::ProjectSettingsSource Source() {
    return [this] {
      WaitBegun();
      return turn_ != nullptr ? turn_->project() : boundary::ProjectSettings{};
    };
  }

 private:
  boundary::SettingsRecord record_;
  std::string root_;
  std::thread begin_;
  std::mutex mu_;
  std::condition_variable begun_cv_;
  bool begun_ = false;
  std::unique_ptr<boundary::TurnSettings> turn_;
};

}  // namespace

platform::Result<api::TurnResult> Runner::Run(const platform::Context& ctx,
                                              const api::TurnRequest& request,
                                              std::shared_ptr<api::Sink> sink) {
  if (store == nullptr) return platform::Error::New("the turn runner has no project store");
  if (sink == nullptr) return platform::Error::New("the turn runner needs a sink");

  // 1. The workspace.
  platform::Result<tools::Workspace> workspace = tools::NewWorkspace(request.workspace);
  if (!workspace.ok()) return platform::Wrapf(workspace.error(), "opening the workspace");
  const std::string root = workspace->Root();

  // 2. A scheduled run that may change files gets its task folder as a
  //    rooted handle, closed when Run returns.
  platform::Result<TaskFolderRoot> task_root = openTaskFolderRoot(request, root);
  if (!task_root.ok()) return task_root.error();

  // 3-4. The built-in tools, then the cloud tools the request selected. The
  //      commands no person approved run inside the turn's boundary, which
  //      keeps its temporary folder for the whole turn; the team folder
  //      stays read-only to them.
  //      The registries the project's files name count as committed when
  //      the turn begins, before any tool of this turn runs, for the turn
  //      and its team, less what a command of an earlier turn wrote there;
  //      what this turn's commands write is recorded when it ends (after
  //      its sandboxes, which are made below). Both the settings and the
  //      boundary are made on tasks of their own, while the model gives its
  //      first answer; the package managers are asked at once only where
  //      commands run unasked.
  SettingsWatch settings_files(store->root(), root);
  const bool would_run_unasked = (request.auto_mode || request.team_mode) && !request.plan_mode;
  boundary::Confinement::Options boundary;
  boundary.root = root;
  boundary.read_only = {platform::JoinPath(root, ".quarnel")};
  boundary.app_address = request.app_url;
  boundary.project = settings_files.Source();
  boundary.registries = would_run_unasked
                            ? boundary::Confinement::Options::Registries::kAtOnce
                            : boundary::Confinement::Options::Registries::kWhenReached;
  platform::Result<std::shared_ptr<boundary::Confinement>> confinement =
      boundary::Confinement::New(std::move(boundary));
  if (!confinement.ok()) return confinement.error();
  platform::Result<std::unique_ptr<tools::Registry>> built =
      buildRegistry(*workspace, *task_root, *confinement);
  if (!built.ok()) return built.error();
  std::unique_ptr<tools::Registry> registry = std::move(*built);
  if (platform::Status s = registerCloudTools(ctx, *registry, request, cloud); !s.ok()) {
    return s.error();
  }

  // 5. A new permission guard: nothing is remembered from earlier turns.
  permission::Policy policy;
  policy.plan_mode = request.plan_mode;
  policy.auto_mode = request.auto_mode || request.team_mode;
  // A command runs unasked only inside the boundary; where there is none,
  // each one is asked.
  const bool confinable = boundary::CommandsConfinable();
  policy.project_command = [root, confinable](std::string_view command) {
    return confinable && devuvovidu::ProjectAutoCommand(root, command);
  };
  // Team workers run their commands in their own work trees, which their
  // guard has judged already; what they cannot run unasked goes to a guard
  // of its own that puts every such command to the user. The project
  // folder's rule above would wave through "cd <project> && ..." and so
  // change the real folder during isolated execution.
  permission::Policy worker_policy = policy;
  worker_policy.project_command = [](std::string_view) { return false; };
  std::shared_ptr<permission::Guard> guard =
      permission::New(std::move(policy), std::make_shared<approver>(sink));

  // 6. The agent's guard chain: the scheduled-run guards around the
  //    permission guard.
  ScheduledGuardChain chain(*guard, *task_root, request);
  agent::Guard* agent_guard = &chain.outermost();

  // 7. Team mode: the team store and Runtime (the tool "team"), and the
  //    planner guard over the plain permission guard in place of the chain.
  std::unique_ptr<TeamTurn> team;
  if (request.team_mode) {
    std::shared_ptr<permission::Guard> worker_guard =
        permission::New(std::move(worker_policy), std::make_shared<approver>(sink));
    platform::Result<std::unique_ptr<TeamTurn>> made =
        TeamTurn::New(root, devuvovidu::LoadApprovalKey(store->root()), provider.get(), *registry,
                      *guard, worker_guard, request, max_steps);
    if (!made.ok()) return made.error();
    team = std::move(*made);
    team->runtime().project_settings = settings_files.Source();
    agent_guard = &team->planner();
  }

  // 8. The task tool.
  subagent::Config task_config;
  task_config.provider = provider.get();
  task_config.registry = registry.get();
  task_config.guard = agent_guard;
  task_config.max_depth = 1;
  platform::Result<std::shared_ptr<subagent::Tool>> task = subagent::Tool::New(task_config);
  if (!task.ok()) return task.error();
  if (platform::Status s = registry->Register(*task); !s.ok()) return s.error();

  // 9. The tool list.
  platform::Result<std::vector<wire::ToolSchema>> schemas =
      assemble::CanonicalizeTools(registry->Schemas(), assemble::BuiltinToolOrder());
  if (!schemas.ok()) return schemas.error();

  // 10-12. The prompt settings, shared with the task tool's children.
  assemble::Config settings = basePromptSettings();
  settings.model = request.model.empty() ? model : request.model;
  settings.tools = std::move(*schemas);
  settings.guidance = {guidanceSection()};
  if (!request.team_mode) settings.guidance.push_back(ordinaryModeSection());
  settings.reasoning_effort =
      normaliseThinking(request.thinking.empty() ? thinking : request.thinking);
  settings.max_tokens = max_tokens;
  settings.web_search = request.web_search;
  (*task)->SetAssembly(settings);
  // 13. The coordinator of a team turn: the team section, no changing tools.
  if (team) {
    team->runtime().assembly = settings;
    coordinatorSettings(settings);
  }

  // 14-16. The project, the session and its store observer.
  platform::Result<store::Project> project = store->Project(root);
  if (!project.ok()) return project.error();
  platform::Result<session::Log> opened = openSession(*project, request.session_id);
  if (!opened.ok()) return opened.error();
  session::Log log = std::move(*opened);
  const std::string session_key = request.session_id.empty() ? kUnsessioned : request.session_id;
  auto [turn_ctx, cancel_turn] = platform::Context::WithCancel(ctx);
  auto observer = std::make_shared<storeObserver>(*project, session_key, cancel_turn);
  log.SetObserver([observer](const session::Event& event) { (*observer)(event); });

  // 17-18. The step limit and the report collector.
  sink->Step(0, max_steps);
  hookSink hooks(sink);
  auto* steering_sink = dynamic_cast<api::SteeringSink*>(sink.get());
  if (team) {
    std::function<void(const std::string&)> steered;
    if (steering_sink != nullptr) {
      steered = [steering_sink](const std::string& text) { steering_sink->Steered(text); };
    }
    team->Hook(hooks, log, request.steering.get(), std::move(steered));
  }

  // 19-20. The agent.
  agent::Config config;
  config.assembly = settings;
  config.provider = provider.get();
  config.tools = registry.get();
  config.guard = agent_guard;
  config.max_steps = max_steps;
  config.max_retries = 3;
  // Outside team mode one bound still holds: a result too long for the
  // session file would end the turn and leave the call unanswered.
  config.max_tool_result_bytes = team ? kTeamToolResultBytes : kPlainToolResultBytes;
  config.web_search_uses =
      searchBudget(request.web_search, request.web_search_uses, default_web_search_uses);
  config.on_delta = [&hooks](const llm::Delta& d) { hooks.delta(d); };
  config.on_step = [&hooks](int step) { hooks.step(step); };
  config.on_retry = [&hooks](int attempt) { hooks.retry(attempt); };
  config.on_tool_start = [&hooks, &settings_files](const session::Block& call) {
    settings_files.WaitBegun();
    hooks.toolStart(call);
  };
  config.on_usage = [&hooks](const llm::Usage& u) { hooks.usage(u); };
  config.on_tool_result = [&hooks](const session::Block& call, const tools::Result& result) {
    hooks.toolResult(call, result);
  };
  config.on_steer = [&hooks, steering_sink](const std::string& text) {
    hooks.replyRecorded();
    if (steering_sink != nullptr) steering_sink->Steered(text);
  };
  platform::Result<agent::Agent> made = agent::Agent::New(&log, std::move(config));
  if (!made.ok()) return made.error();
  agent::Agent& turn_agent = *made;

  // 21. The system prompt: the last step that can fail the call. A system
  //     message that could not be saved fails it too, before any record.
  if (platform::Status s = assemble::SyncSystem(log, assemble::RenderSystem(settings)); !s.ok()) {
    return s.error();
  }
  if (observer->failure()) return observer->failure();

  // 22-23. The review records of the turn's start.
  resumePausedReviews(*project, session_key);
  const std::string review_id = newReviewID();
  const int64_t first_seq = log.Len();
  appendRunningReview(*project, session_key, review_id, first_seq);

  // 24. The turn.
  // Approved team work runs its workers' tools, and git in the project,
  // before any model answers: the boundary's guard of the project's
  // repositories is in place first.
  if (team && request.team_execute) {
    settings_files.WaitBegun();
    (void)(*confinement)->spec();
  }
  agent::RunOutcome outcome =
      team && request.team_execute
          ? team->Execute(turn_ctx, request, approved_execution, turn_agent, log, *sink)
          : turn_agent.RunSteerable(turn_ctx, request.prompt, request.steering.get());
  platform::Error error = outcome.error;
  if (observer->failure()) {
    // The turn was cut short because its conversation could not be saved.
    error = observer->failure();
    outcome.result.cancelled = false;
  }

  // 25-26. The result.
  api::TurnResult result;
  result.text = outcome.result.text;
  result.steps = outcome.result.steps;
  result.tool_calls = outcome.result.tool_calls;
  result.warnings = outcome.result.warnings;
  result.stopped = static_cast<bool>(error);
  // A team turn's rate covers the coordinator and every team agent.
  result.cache_hit = team ? cacheHitOf(hooks.totalUsage()) : turn_agent.Meter().SeriesHitRate();
  int64_t assistant_seq = latestAssistantSeq(log, first_seq);
  log.SetObserver(nullptr);

  // 27. The final review record.
  store::Review record = hooks.review(review_id, assistant_seq, error, ctx, outcome.result);
  record.first_seq = first_seq;
  if (std::optional<store::QuotaPause> pause = quotaPauseOf(error, request)) {
    record.pause = pause;
    record.status = "paused";
    record.recoverable = true;
    result.pause = std::move(pause);
  }
  // A plan-mode turn changes nothing, whatever its model tried (the writes
  // were refused): there is nothing to verify.
  const bool wroteFiles = hooks.wrote() && !request.plan_mode;
  std::optional<store::ReviewVerification> flexible;
  if (team) flexible = team->FlexibleVerification(request, error);
  Verification checked =
      flexible ? Verification{*flexible, std::nullopt}
               : verifyTurn(ctx, wroteFiles, error, root, verify, confinement->get(), guard.get());
  record.verification = checked.record;
  if (checked.warning) result.warnings.push_back(*checked.warning);
  // The card's address the commands could not be let reach; its line is of
  // the commands that run unasked, so only their turns say it.
  if (std::string left_out = boundary::RunningAppLeftOut(request.app_url);
      would_run_unasked && !left_out.empty()) {
    result.warnings.push_back(std::move(left_out));
  }
  // Said once, on the first turn whose commands would have run unasked.
  if (!confinable && would_run_unasked && unconfined_told != nullptr &&
      !unconfined_told->exchange(true)) {
    result.warnings.emplace_back(boundary::kUnconfinedNotice);
  }
  record.warnings = result.warnings;
  appendFinalReview(*project, session_key, record);

  // 28. An interrupted turn carries no error text.
  if (error && !ctx.Done()) result.error = error.text();
  return result;
}

}  // namespace app
