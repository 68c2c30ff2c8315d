/*
 * Runs a short agent over the work tree of a task that ran out of steps and stores its verdict,
 * which decides whether the wave may go on. The work happens inside one locked store operation:
 * check the run, fingerprint the tree, charge the turn's budget, build the packet, run the agent,
 * then fingerprint again. A plan stored earlier answers at once, without a model call or a charge.
 * The record file is written before the state that carries the plan, and cancellation during the
 * agent's run leaves both unwritten.
 */
#include "devuvovidu/diagnosis.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "devuvovidu/fingerprints.h"
#include "devuvovidu/git.h"
#include "devuvovidu/git_refs.h"
#include "devuvovidu/pack.h"
#include "devuvovidu/recovery.h"
#include "devuvovidu/runtime.h"
#include "devuvovidu/truncate.h"
#include "devuvovidu/verify_tool.h"
#include "devuvovidu/wave_internal.h"
#include "devuvovidu/worker_context.h"
#include "devuvovidu/worker_guard.h"
#include "devuvovidu/worker_job.h"
#include "internal/agent/agent.h"
#include "internal/session/event.h"
#include "internal/session/log.h"
#include "internal/tools/bash_tool.h"
#include "internal/tools/file_tools.h"
#include "internal/tools/registry.h"
#include "internal/tools/search_tools.h"
#include "internal/tools/workspace.h"

namespace devuvovidu {
namespace {

// These cuts keep worker output from filling the packet: three checks of 2400 bytes and a
// 4000-byte summary come to about 11200 of the 64000 bytes allowed. The task and the briefs are
// not cut.
constexpr size_t kPriorSummaryBytes = 4000;
constexpr size_t kPacketCheckBytes = 2400;
// Tied to kDiagnosisSteps and to the wording of the notice: of 4 calls, a notice before the third
// leaves two, as its text says. Change the three together.
constexpr int kNoticeStep = 3;

// Used for a fresh blocked plan and for a stored one, so later waves repeat the same text.
platform::Error NeedsAttention(std::string_view id, std::string_view summary) {
  return platform::Errorf("coordinator needs attention for {}: {}", id, summary);
}

platform::Json PlanJson(const RecoveryPlan& plan) {
  return platform::Json{
      {"action", plan.action}, {"summary", plan.summary}, {"next_steps", plan.next_steps}};
}

platform::Json UsageJson(const RunUsage& u) {
  return platform::Json{{"input_tokens", u.input_tokens},
                        {"cached_input_tokens", u.cached_input_tokens},
                        {"output_tokens", u.output_tokens},
                        {"reasoning_tokens", u.reasoning_tokens},
                        {"calls", u.calls}};
}

// Without a mutex the lock object stays empty and the callback runs unlocked. With one, it is held
// during the callback, which therefore must not lock the same mutex again.
void Report(const diagnosisServices& s, const session::Block& call, const tools::Result& result) {
  if (!s.on_tool) return;
  std::unique_lock<std::mutex> lock;
  if (s.progress_mu != nullptr) lock = std::unique_lock<std::mutex>(*s.progress_mu);
  s.on_tool(call, result);
}

// The diagnosis of task `id` on the held state.
platform::Status Diagnose(const platform::Context& ctx, const diagnosisServices& s, State& state,
                          const std::string& id) {
  Store& store = *s.store;
  auto found = state.runs.find(id);
  // A task that never ran, or stopped for another reason, is a success with nothing done, so a
  // caller can ask about a task without checking its stop reason first.
  if (found == state.runs.end() || found->second.status != "failed" ||
      found->second.stop_reason != "step_limit") {
    return platform::OkStatus();
  }
  // A copy, so the packet and the checks below use the run as it was when the diagnosis began.
  const Run run = found->second;

  platform::Result<devuvovidu::Status> status = store.Status(&state);
  if (!status.ok()) return status.error();
  // Refused before any model call, since a plan is of use only if another attempt may follow: a
  // run with 2 attempts goes on, one with 3 does not.
  if (std::find(status->ready.begin(), status->ready.end(), id) == status->ready.end() ||
      run.attempts >= 3) {
    return platform::Errorf("task {} has exhausted its approved attempts or is no longer ready",
                            id);
  }
  // Starts out as an error, so a path that fails the check and a path the store cannot resolve end
  // in the same message below.
  platform::Result<std::string> tree = platform::Error::New("no workspace");
  if (ValidWorkerPath(run.workspace)) tree = store.Path(run.workspace);
  if (!tree.ok()) return platform::Error::New("preserved worker workspace is unavailable");
  if (!state.execution) return platform::Error::New("execution workspace is unavailable");
  if (platform::Status st = CheckCommit(state.execution->base_commit); !st.ok()) return st;

  platform::Result<SourceMap> before = recoverySourceFiles(*tree);
  if (!before.ok()) return before.error();
  // Serves twice: compared with a stored plan's hash just below, and with the tree after the agent
  // has run.
  const std::string before_fp = recoveryFingerprint(*before);

  // A stored "continue" holds only for the very source it was made on; one changed file turns it
  // into an error. A stored plan with another action is final here and is reported again.
  if (run.recovery) {
    if (run.recovery->plan.action == "continue") {
      if (run.recovery->source_hash == before_fp) return platform::OkStatus();
      return platform::Error::New(
          "worker source changed after coordinator review; review the preserved branch before "
          "retrying");
    }
    return NeedsAttention(id, run.recovery->plan.summary);
  }

  // Tested after the stored plan, so reusing a plan costs nothing. The count goes up before the
  // work begins and is not lowered on a later failure: at 2 the third pass runs, at 3 the next one
  // is refused.
  if (*s.recovery_used >= kDiagnosisBudget) {
    return platform::Error::New(
        "coordinator recovery budget reached (three diagnostic passes per batch)");
  }
  ++*s.recovery_used;

  platform::Json task;
  platform::Json briefs = platform::Json::array();
  // The agent sees its own task and every brief and spec, but no other task. Content that cannot
  // be loaded ends the diagnosis instead of leaving a gap in the packet.
  for (const Artifact& artifact : state.artifacts) {
    const bool is_task = artifact.kind == "task" && artifact.id == id;
    const bool is_brief = artifact.kind == "brief" || artifact.kind == "spec";
    if (!is_task && !is_brief) continue;
    platform::Result<platform::Json> content = store.Content(artifact);
    if (!content.ok()) return content.error();
    if (is_task) task = *content;
    if (is_brief) briefs.push_back({{"kind", artifact.kind}, {"content", *content}});
  }

  Report(s, session::ToolCall("coordinator-start-" + id, "team", R"({"action":"recovery"})"),
         tools::Text("Coordinator is inspecting the preserved branch for " + id +
                     " before continuing."));

  const std::string recovery_id = recoveryId(id, run.id, timeNow());
  Recovery record;
  platform::Result<tools::Workspace> ws = tools::NewWorkspace(*tree);
  if (!ws.ok()) return ws.error();
  tools::Registry registry;
  platform::Result<std::shared_ptr<boundary::Confinement>> confinement =
      workerConfinement(store.Root(), ws->Root(), s.app_address, s.project_settings);
  if (!confinement.ok()) return confinement.error();
  // The shell is confined but not registered as a tool; the agent reaches it only through the
  // verification tool.
  auto shell = std::make_shared<tools::BashTool>(*ws);
  shell->WithEnvironment(workerEnvironment()).WithConfinement(*confinement);
  platform::Error record_error;
  // Checks are numbered from 1: with two recorded, the next is 3. A check joins the record only
  // after the store has kept it, and a store failure goes back to the tool as its error.
  RecordCheck record_check = [&](std::string_view command, const tools::Result& result,
                                 bool) -> platform::Status {
    platform::Result<Check> check = store.recordCheck(
        "recovery-" + recovery_id, 1, static_cast<int64_t>(record.checks.size()) + 1, command,
        resultText(result), !result.is_error);
    if (!check.ok()) return check.error();
    record.checks.push_back(std::move(*check));
    return platform::OkStatus();
  };
  for (std::shared_ptr<tools::Tool> tool : std::vector<std::shared_ptr<tools::Tool>>{
           std::make_shared<tools::ReadTool>(*ws), std::make_shared<tools::GlobTool>(*ws),
           std::make_shared<tools::GrepTool>(*ws),
           std::make_shared<verificationTool>(shell, record_check)}) {
    if (platform::Status st = registry.Register(std::move(tool)); !st.ok()) return st;
  }

  platform::Json checks = platform::Json::array();
  // Picks the last three checks: of 5 it starts at index 2. The comparison comes first because the
  // size is unsigned and a subtraction below zero would wrap round.
  size_t first = run.checks.size() > 3 ? run.checks.size() - 3 : 0;
  for (size_t i = first; i < run.checks.size(); ++i) {
    // Copied so that cutting the output leaves the run's own check whole.
    Check c = run.checks[i];
    c.output = truncate(c.output, kPacketCheckBytes);
    checks.push_back(CheckJson(c));
  }
  platform::Result<std::string> change =
      applicationChangeSummary(ctx, *tree, state.execution->base_commit);
  platform::Json packet = platform::Json::object();
  packet["task"] = task;
  packet["briefs"] = briefs;
  packet["workspace"] = *tree;
  packet["branch"] = run.branch;
  packet["prior_summary"] = truncate(run.output, kPriorSummaryBytes);
  packet["recent_actions"] = ActionsJson(run.recent_actions);
  packet["checks"] = std::move(checks);
  // A change summary that cannot be made is no reason to stop; the packet then carries empty text.
  packet["change_summary"] = change.ok() ? *change : std::string();
  packet["attempt"] = run.attempts;
  const std::string packet_text = platform::WriteJsonInOrder(packet);
  // Measured on the finished text, and refused when too large instead of being cut to fit.
  if (packet_text.size() > kDiagnosisPacketBytes) {
    return platform::Error::New(
        "recovery context exceeds budget; refine the task before continuing");
  }

  // A log of its own, so the diagnosis starts with no earlier messages and adds none to another
  // conversation.
  session::Log log;
  flexibleGuard guard(*tree, true, std::nullopt, s.base_guard);
  agent::Config config;
  config.input_source = "runner";
  config.max_tool_result_bytes = kDiagnosisToolResultBytes;
  config.assembly = s.assembly;
  // Replaces the turn's tool list in the copied settings, after registration, so the model is
  // offered the same tools the registry can run.
  config.assembly.tools = registry.Schemas();
  config.provider = s.provider;
  config.tools = &registry;
  config.guard = &guard;
  config.max_steps = kDiagnosisSteps;
  config.max_retries = 1;
  config.retry_delay = s.retry_delay;
  bool inspected = false;
  platform::Error notice_error;
  // The callback cannot return an error, so a failed append is kept and looked at after the run.
  config.on_step = [&](int step) {
    if (step != kNoticeStep) return;
    session::Message notice{
        std::string(session::kRoleUser), {session::Text(std::string(kDiagnosisNotice))}, "runner"};
    auto appended = log.Append(session::kUserMessage, std::move(notice), session::AppendOp());
    if (!appended.ok()) notice_error = appended.error();
  };
  config.on_usage = [&](const llm::Usage& usage) {
    // Counted before the listener is checked, so the record has its usage even when nobody
    // listens.
    record.usage.Add(usage);
    if (!s.on_usage) return;
    std::unique_lock<std::mutex> lock;
    if (s.progress_mu != nullptr) lock = std::unique_lock<std::mutex>(*s.progress_mu);
    s.on_usage(usage);
  };
  config.on_tool_result = [&](const session::Block& call, const tools::Result& result) {
    // One successful tool result is enough; failed calls alone leave this false, and the plan
    // decision is told so.
    if (!result.is_error) inspected = true;
    Report(s, call, result);
  };
  platform::Result<agent::Agent> diagnosis = agent::Agent::New(&log, std::move(config));
  if (!diagnosis.ok()) return diagnosis.error();
  // The config holds pointers and references to locals of this function, so the agent must finish
  // before it returns.
  agent::RunOutcome outcome =
      diagnosis->Run(ctx, TeamPack().recovery_instructions + "\n\n" + packet_text);

  DiagnosisOutcome seen;
  seen.before_fingerprint = before_fp;
  // The agent's own error comes first; a failed notice counts only if the run had none.
  seen.agent_error = outcome.error ? outcome.error : notice_error;
  seen.parsed = parseRecovery(outcome.result.text);
  seen.inspected = inspected;
  seen.checks = record.checks.size();
  platform::Result<SourceMap> after = recoverySourceFiles(*tree);
  if (after.ok()) {
    seen.after_fingerprint = recoveryFingerprint(*after);
    seen.changed_files = changedRecoveryFiles(*before, *after);
  }
  // Cancellation is tested before the listing error and before anything is written, so a cancelled
  // turn reports its own error and stores no plan.
  if (ctx.Done()) return ctx.Err();
  if (!after.ok()) return after.error();

  record.plan = decideRecoveryPlan(seen);
  // The hash after the run is the one kept, and the next call compares the tree with it.
  record.source_hash = seen.after_fingerprint;
  record.changed_files = seen.changed_files;
  if (platform::Status st = writeRecoveryRecord(store, recovery_id, record); !st.ok()) return st;
  state.runs[id].recovery = record;
  // Persisted before the report below, so listeners hear only of a plan that was stored.
  if (platform::Status st = store.Persist(state); !st.ok()) return st;

  platform::Json answer{
      {"id", id}, {"diagnosis", PlanJson(record.plan)}, {"usage", UsageJson(record.usage)}};
  Report(s, session::ToolCall("recovery-" + recovery_id, "team", R"({"action":"recovery"})"),
         tools::Text(platform::WriteJson(answer)));

  // A blocked plan is returned as an error although it was saved, which stops the caller from
  // starting the worker.
  if (record.plan.action == "continue") return platform::OkStatus();
  return NeedsAttention(id, record.plan.summary);
}

}  // namespace

platform::Status recoverBudgetTask(const platform::Context& ctx, const diagnosisServices& services,
                                   std::string_view id) {
  const std::string task(id);
  return services.store->Locked(
      [&](State& state) -> platform::Status { return Diagnose(ctx, services, state, task); });
}

}  // namespace devuvovidu
