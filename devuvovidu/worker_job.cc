#include "devuvovidu/worker_job.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "devuvovidu/carried_changes.h"
#include "devuvovidu/child.h"
#include "devuvovidu/fingerprints.h"
#include "devuvovidu/git.h"
#include "devuvovidu/qa_paths.h"
#include "devuvovidu/role_guards.h"
#include "devuvovidu/runtime.h"
#include "devuvovidu/source_files.h"
#include "devuvovidu/task_role.h"
#include "devuvovidu/tree_repos.h"
#include "devuvovidu/truncate.h"
#include "devuvovidu/verify_tool.h"
#include "devuvovidu/worker_guard.h"
#include "internal/agent/agent.h"
#include "internal/llm/service_error.h"
#include "internal/session/event.h"
#include "internal/session/log.h"
#include "internal/tools/bash_tool.h"
#include "internal/tools/file_tools.h"
#include "internal/tools/registry.h"
#include "internal/tools/search_tools.h"
#include "internal/tools/workspace.h"
#include "platform/text.h"

namespace devuvovidu {
namespace {

constexpr int64_t kWorkerToolResultBytes = 16000;
constexpr int kWorkerRetries = 2;
constexpr size_t kRecentActions = 4;
constexpr size_t kOutputBytes = 48000;
constexpr size_t kFormatReportBytes = 16000;
constexpr int64_t kFormatMaxTokens = 2048;
constexpr std::string_view kFormatPrompt =
    "Format this report as ONLY JSON with outcome (completed or blocked), summary, blockers. "
    "Preserve its outcome and blockers; if ambiguous use blocked. No tools. Report:\n";

// The listing a job compares: recovery source files for QA, which must not
// count runtime files as changed source, the plain listing otherwise.
platform::Result<SourceMap> JobListing(bool qa, std::string_view root) {
  return qa ? recoverySourceFiles(root) : sourceFiles(root);
}

// Reports to the turn, one worker at a time.
template <typename F>
void Report(std::mutex* mu, F&& report) {
  if (mu == nullptr) {
    report();
    return;
  }
  std::lock_guard<std::mutex> lock(*mu);
  report();
}

// What the job's tree already holds over the integration (an earlier
// attempt's work on the branch it continues) goes to the turn as the
// worker's changes, as its own writes do. They only inform the turn's
// record: when git cannot list them, nothing is reported and the job goes
// on.
void ReportCarriedChanges(const platform::Context& ctx, const workerServices& services,
                          const flexibleJob& job) {
  if (job.carried_from.empty() || !services.on_diff) return;
  platform::Result<std::vector<carriedChange>> carried =
      carriedChanges(ctx, job.root, job.carried_from);
  if (!carried.ok()) return;
  for (const carriedChange& change : *carried) {
    Report(services.progress_mu, [&] { services.on_diff(change.target, change.lines); });
  }
}

// A report without a readable outcome gets one pass of one step that
// rewrites it as JSON; the report stays when that fails.
std::string FormatReport(const platform::Context& ctx, const workerServices& services,
                         const assemble::Config& assembly, std::string report,
                         const std::function<void(const llm::Usage&)>& on_usage) {
  session::Log log;
  tools::Registry empty;
  agent::Config config;
  config.input_source = "runner";
  config.assembly = assembly;
  config.assembly.tools.clear();
  config.assembly.max_tokens = kFormatMaxTokens;
  config.provider = services.provider;
  config.tools = &empty;
  config.max_steps = 1;
  config.max_retries = 0;
  config.retry_delay = services.retry_delay;
  platform::Result<agent::Agent> formatter = agent::Agent::New(&log, std::move(config));
  if (!formatter.ok()) return report;
  formatter->SetUsageHook(on_usage);
  agent::RunOutcome out =
      formatter->Run(ctx, std::string(kFormatPrompt) + truncate(report, kFormatReportBytes));
  if (out.error) return report;
  return out.result.text;
}

// Whether the tree at `root` has its task branch checked out.
platform::Status OnTaskBranch(const platform::Context& ctx, const std::string& root,
                              const std::string& branch) {
  constexpr std::string_view kHeads = "refs/heads/";
  platform::Result<std::string> head = gitCommand(ctx, root, {"symbolic-ref", "-q", "HEAD"});
  std::string now;
  if (head.ok()) {
    if (*head == std::string(kHeads) + branch) return platform::OkStatus();
    now = "branch " + (platform::StartsWith(*head, kHeads) ? head->substr(kHeads.size()) : *head);
  } else if (gitCommand(ctx, root, {"rev-parse", "-q", "--verify", "HEAD"}).ok()) {
    now = "a detached HEAD";  // HEAD names a commit, not a branch
  } else {
    return head.error();  // git's own failure
  }
  return platform::Errorf(
      "The worker left its task branch {} (its tree is on {}): its work was neither committed "
      "to the task branch nor merged.",
      branch, now);
}

}  // namespace

RecordCheck workerCheckRecorder(std::shared_ptr<Store> store, std::string run_key, int64_t attempt,
                                std::vector<Check>* checks) {
  return
      [store = std::move(store), run_key = std::move(run_key), attempt, checks](
          std::string_view command, const tools::Result& result, bool final) -> platform::Status {
        platform::Result<Check> check =
            store->recordCheck(run_key, attempt, static_cast<int64_t>(checks->size()) + 1, command,
                               resultText(result), !result.is_error);
        if (!check.ok()) return check.error();
        check->final = final;
        checks->push_back(std::move(*check));
        return platform::OkStatus();
      };
}

jobOutcome executeFlexibleJob(const platform::Context& ctx, const workerServices& services,
                              const flexibleJob& job, Run run) {
  const auto started = std::chrono::steady_clock::now();
  auto done = [&](platform::Error error) {
    run.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count();
    return jobOutcome{std::move(run), std::move(error)};
  };
  run.usage = RunUsage{};
  const int64_t attempt = run.attempts;
  const bool qa = IsQATask(job.task);
  if (run.branch.empty()) run.branch = job.branch;
  if (services.store == nullptr || services.provider == nullptr) {
    return done(platform::Error::New("worker job needs a team store and a model provider"));
  }

  platform::Result<tools::Workspace> ws = tools::NewWorkspace(job.root);
  if (!ws.ok()) return done(ws.error());
  const std::string root = ws->Root();

  platform::Result<SourceMap> before =
      qa && job.qa_baseline ? platform::Result<SourceMap>(*job.qa_baseline) : JobListing(qa, root);
  if (!before.ok()) return done(before.error());
  ReportCarriedChanges(ctx, services, job);

  // The tools, in the order the worker is told about them.
  RecordCheck record =
      workerCheckRecorder(services.store, job.id + "-" + run.id, attempt, &run.checks);
  platform::Result<std::shared_ptr<boundary::Confinement>> confinement = workerConfinement(
      services.store->Root(), root, services.app_address, services.project_settings);
  if (!confinement.ok()) return done(confinement.error());
  auto bash = std::make_shared<tools::BashTool>(*ws);
  bash->WithEnvironment(workerEnvironment()).WithConfinement(*confinement);
  std::shared_ptr<tools::WebFetchTool> webfetch =
      services.fetcher ? std::make_shared<tools::WebFetchTool>(services.fetcher)
                       : std::make_shared<tools::WebFetchTool>();
  tools::Registry registry;
  const std::shared_ptr<tools::Tool> registered[] = {
      std::make_shared<tools::ReadTool>(*ws),
      std::make_shared<tools::GlobTool>(*ws),
      std::make_shared<tools::GrepTool>(*ws),
      bash,
      webfetch,
      std::make_shared<tools::WriteTool>(*ws),
      std::make_shared<tools::EditTool>(*ws),
      std::make_shared<verificationTool>(bash, record),
      std::make_shared<cachedContextTool>(job.context_sources),
  };
  for (const std::shared_ptr<tools::Tool>& tool : registered) {
    if (platform::Status s = registry.Register(tool); !s.ok()) return done(s.error());
  }

  const std::string packet = platform::WriteJson(job.packet);
  if (packet.size() > kWorkerPacketBytes)
    return done(platform::Error::New(std::string(kPacketTooLarge)));

  assemble::Config assembly = services.assembly;
  assembly.tools = registry.Schemas();
  if (!services.worker_model.empty()) assembly.model = services.worker_model;

  const int64_t step_limit = workerStepLimit(services.max_steps);
  run.step_limit = step_limit;

  flexibleGuard guard(root, qa, qa ? std::optional<SourceMap>(*before) : std::nullopt,
                      services.base_guard);

  session::Log log;
  auto on_usage = [&](const llm::Usage& usage) {
    run.usage.Add(usage);
    if (services.on_usage) Report(services.progress_mu, [&] { services.on_usage(usage); });
  };
  agent::Config config;
  config.input_source = "runner";
  config.max_tool_result_bytes = kWorkerToolResultBytes;
  config.assembly = assembly;
  config.provider = services.provider;
  config.tools = &registry;
  config.guard = &guard;
  config.on_step = [&](int step) {
    run.steps_used = step;
    if (step_limit > 3 && step == step_limit - 2) {
      session::Message notice{
          std::string(session::kRoleUser), {session::Text(std::string(kBudgetNotice))}, "runner"};
      // An append to the end of a log cannot be refused.
      (void)log.Append(session::kUserMessage, std::move(notice), session::AppendOp());
    }
  };
  config.max_steps = static_cast<int>(step_limit);
  config.max_retries = kWorkerRetries;
  config.web_search_uses = 0;
  config.retry_delay = services.retry_delay;
  platform::Result<agent::Agent> worker = agent::Agent::New(&log, std::move(config));
  if (!worker.ok()) return done(worker.error());
  worker->SetUsageHook(on_usage);
  worker->SetToolResultHook([&](const session::Block& call, const tools::Result& result) {
    run.recent_actions.push_back(captureWorkerAction(root, call, result));
    if (run.recent_actions.size() > kRecentActions) {
      run.recent_actions.erase(run.recent_actions.begin(),
                               run.recent_actions.end() - kRecentActions);
    }
    if (services.on_tool) Report(services.progress_mu, [&] { services.on_tool(call, result); });
  });

  agent::RunOutcome out = worker->Run(ctx, workerPrompt(qa, step_limit, packet));
  const platform::Error agent_error = out.error;
  std::string report = std::move(out.result.text);

  if (!agent_error && reportOutcome(report).empty()) {
    report = FormatReport(ctx, services, assembly, std::move(report), on_usage);
  }
  run.output = truncate(report, kOutputBytes);
  run.status = "failed";

  platform::Result<SourceMap> after = JobListing(qa, root);
  const platform::Error listing_error = after.ok() ? platform::Error() : after.error();

  const llm::ServiceError* service_error =
      agent_error ? llm::FindServiceError(agent_error) : nullptr;
  if (service_error != nullptr && service_error->Resumable()) {
    run.status = "paused";
    run.stop_reason = "quota";
    run.quota_window = service_error->window;
    run.quota_reset = service_error->resets_at;
    run.output = service_error->Text();
  } else if (agent_error.Is(agent::ErrStepLimit())) {
    run.stop_reason = "step_limit";
    run.output = budgetHandoff(run);
  } else if (agent_error) {
    run.output = agent_error.text();
  } else if (listing_error) {
    run.output = listing_error.text();
  } else if (qa && !qaSourceChanges(*before, *after).accepted) {
    run.stop_reason = "qa_source_changed";
    run.output = std::string(kQASourceChanged);
  } else {
    const std::string outcome = reportOutcome(report);
    if (workerPassed(outcome, run.checks)) {
      run.status = "passed";
    } else if (outcome == "completed") {
      run.stop_reason = "verification_failed";
      run.output = std::string(kCompletionNotAccepted) + run.output;
    }
  }

  if (ctx.Done()) run.status = "interrupted";

  if (qa && !listing_error) {
    QAChanges changes = qaSourceChanges(*before, *after);
    if (!changes.accepted) {
      run.status = "failed";
      run.stop_reason = "qa_source_changed";
      run.output = std::string(kQASourceChanged);
    } else {
      // A resumed pause carries the tests it added before, which are still
      // new to the integration.
      for (const std::string& test : changes.new_tests) {
        if (std::find(run.qa_test_files.begin(), run.qa_test_files.end(), test) ==
            run.qa_test_files.end()) {
          run.qa_test_files.push_back(test);
        }
      }
      run.reviewed_source_hash = recoveryFingerprint(*after);
      const bool any_failed = std::any_of(run.checks.begin(), run.checks.end(),
                                          [](const Check& c) { return !c.passed; });
      if (run.status == "failed" && !agent_error && any_failed) run.stop_reason = "qa_findings";
    }
  }

  const bool qa_source_changed = qa && run.stop_reason == "qa_source_changed";
  if (!listing_error && !qa_source_changed && !ctx.Done()) {
    // Once begun, the commit runs to its end: a Stop that arrives meanwhile
    // would otherwise kill git half way and fail a finished run.
    auto [finish, cancel] = gitFinishContext();
    // The boundary prepares its guard of the tree's repositories on a task
    // of its own: git runs on the tree once that is done.
    (void)(*confinement)->spec();
    // The wave merges the task branch: a tree whose HEAD the worker moved
    // to another branch (or renamed, or re-pointed) would commit its work
    // where no merge looks for it.
    platform::Status on_branch = OnTaskBranch(finish, root, run.branch);
    std::vector<std::string> taken_out;
    platform::Result<std::string> commit =
        on_branch.ok()
            ? checkpoint(finish, root, "Team task " + job.id + ": " + run.status, &taken_out)
            : platform::Result<std::string>(on_branch.error());
    cancel();
    if (!taken_out.empty()) run.output += "\n" + nestedRepositoriesNote(taken_out);
    if (commit.ok()) {
      run.commit = *commit;
    } else {
      run.status = "failed";
      run.output += "\n" + commit.error().text();
    }
  }

  if (run.status != "passed" && platform::TrimSpace(run.output).empty()) {
    run.output = std::string(kBlankWorkerOutput);
  }
  return done(platform::Error());
}

jobOutcome executeFlexibleJob(const platform::Context& ctx, Runtime& runtime,
                              const flexibleJob& job, Run run) {
  RuntimeGuard base(&runtime, RuntimeGuard::For::kWorkers);
  workerServices services;
  services.store = runtime.store;
  services.provider = runtime.provider;
  services.assembly = runtime.assembly;
  services.worker_model = runtime.worker_model;
  services.max_steps = runtime.max_steps;
  services.on_usage = runtime.on_usage;
  services.on_tool = runtime.on_tool;
  services.on_diff = runtime.on_diff;
  services.progress_mu = &runtime.progress_mu;
  // Without a turn guard nobody can approve a command: the worker's guard
  // then refuses what would need a person instead of letting it run.
  services.base_guard = base.target() != nullptr ? &base : nullptr;
  services.fetcher = runtime.fetcher;
  services.app_address = runtime.app_address;
  services.project_settings = runtime.project_settings;
  return executeFlexibleJob(ctx, services, job, std::move(run));
}

}  // namespace devuvovidu
