/*
 * Turns recorded QA findings into new work for the implementation task. Under the store's lock,
 * Reopen first tests the plan, the two tasks, their runs, the budgets and the source trees, and
 * returns at the first mismatch. Then it rewrites the implementation run from the QA run, drops
 * the approval and listing that predate the repair, and persists once. The wave starts only after
 * that succeeded, since it works from the stored run.
 */
#include "devuvovidu/qa_repair.h"

#include <optional>

#include "devuvovidu/fingerprints.h"
#include "devuvovidu/git_refs.h"
#include "devuvovidu/qa_paths.h"
#include "devuvovidu/task_role.h"
#include "devuvovidu/truncate.h"

namespace devuvovidu {
namespace {

// Caps only the QA report; the brief is put in front afterwards, so the combined output can be
// longer than this.
constexpr size_t kQAReportBytes = 4000;

// An empty result has two meanings: with err set the content could not be read, without it no task
// has this id. Callers must test err first. If an id occurs twice, the last artifact wins.
std::optional<platform::Json> TaskContent(const Store& store, const State& state,
                                          std::string_view id, platform::Error* err) {
  std::optional<platform::Json> found;
  for (const Artifact& artifact : state.artifacts) {
    if (artifact.kind != "task" || artifact.id != id) continue;
    platform::Result<platform::Json> content = store.Content(artifact);
    if (!content.ok()) {
      *err = content.error();
      return std::nullopt;
    }
    found = *content;
  }
  return found;
}

// Has to run inside Locked, because the checks and the later writes must see the same state. No
// field is assigned before the last check has passed.
platform::Status Reopen(Store& store, State& state, int64_t workers_used, const std::string& id,
                        const std::string& qa_id) {
  platform::Result<devuvovidu::Status> status = store.Status(&state);
  if (!status.ok()) return status.error();
  if (!IsFlexible(state) || !status->errors.empty() ||
      !GateApproved(state, status->gates, "spec") || !state.execution) {
    return platform::Error::New("repair requires an unchanged approved flexible plan");
  }
  // Seven used workers still leave room for the repair; the eighth use closes it.
  if (id == qa_id || workers_used > 7) {
    return platform::Error::New("invalid repair target or worker budget exhausted");
  }
  platform::Error err;
  std::optional<platform::Json> task = TaskContent(store, state, id, &err);
  if (err) return err;
  std::optional<platform::Json> qa_task = TaskContent(store, state, qa_id, &err);
  if (err) return err;
  auto impl = state.runs.find(id);
  auto qa = state.runs.find(qa_id);
  // The end() tests stand before the reads through impl and qa, so a task without a run is refused
  // rather than dereferenced.
  if (!task || !qa_task || IsQATask(*task) || !IsQATask(*qa_task) || impl == state.runs.end() ||
      impl->second.status == "running" || qa == state.runs.end() || qa->second.status != "failed" ||
      qa->second.stop_reason != "qa_findings" || qa->second.commit.empty()) {
    return platform::Error::New(
        "repair requires recorded QA findings and an existing approved implementation task");
  }
  Run& qa_run = qa->second;
  const Run& impl_run = impl->second;
  // Rounds 0 to 2 pass and 3 is refused. The attempt limit skips a passed implementation, whose
  // count restarts below; a failed one with 3 attempts is refused.
  if (qa_run.qa_repair_rounds > 2 || (impl_run.status != "passed" && impl_run.attempts > 2)) {
    return platform::Error::New("QA repair budget reached; review findings before another attempt");
  }
  bool failed_check = false;
  // An empty check list leaves the flag false and is refused as well.
  for (const Check& check : qa_run.checks) failed_check = failed_check || !check.passed;
  if (!failed_check) {
    return platform::Error::New("QA repair requires an actual failed recorded check");
  }
  // The QA run's names go to git as the repair's base.
  if (platform::Status s = CheckCommit(qa_run.commit); !s.ok()) return s;
  if (platform::Status s = CheckBranch(qa_run.branch); !s.ok()) return s;
  if (platform::Status s = CheckWorkerPath(qa_run.workspace); !s.ok()) return s;
  if (platform::Status s = CheckExecution(*state.execution); !s.ok()) return s;

  platform::Result<std::string> qa_tree = store.Path(qa_run.workspace);
  if (!qa_tree.ok()) return qa_tree.error();
  platform::Result<std::string> reviewed = sourceHash(*qa_tree);
  if (!reviewed.ok()) return reviewed.error();
  // The repair builds on this tree, so it must still hash to what was recorded with the findings.
  if (*reviewed != qa_run.reviewed_source_hash) {
    return platform::Error::New("QA source changed since findings were recorded");
  }
  platform::Result<std::string> integration_tree = store.Path(state.execution->path);
  if (!integration_tree.ok()) return integration_tree.error();
  platform::Result<SourceMap> integration = recoverySourceFiles(*integration_tree);
  if (!integration.ok()) return integration.error();
  platform::Result<SourceMap> qa_files = recoverySourceFiles(*qa_tree);
  if (!qa_files.ok()) return qa_files.error();
  if (!qaSourceChanges(*integration, *qa_files).accepted) {
    return platform::Error::New("QA branch contains application changes; repair cannot reuse it");
  }

  // A full copy keeps the fields that are not reassigned below, and leaves the map entry intact
  // while impl_run still refers to it.
  Run reopened = impl_run;
  if (impl_run.status == "passed") reopened.attempts = 0;
  // A failed status lets the task be scheduled again; passed or running would keep it from being
  // ready.
  reopened.status = "failed";
  reopened.stop_reason = "qa_repair";
  reopened.repair_from = qa_id;
  reopened.commit = qa_run.commit;
  reopened.workspace = qa_run.workspace;
  reopened.branch = qa_run.branch;
  reopened.merged = false;
  reopened.checks = qa_run.checks;
  reopened.output = std::string(kQARepairBrief) + truncate(qa_run.output, kQAReportBytes);
  state.runs[id] = std::move(reopened);
  // The round is charged to the QA run, so repairs of different tasks from the same QA run share
  // one budget.
  ++state.runs[qa_id].qa_repair_rounds;
  store.RemoveApproval(state, "release");
  state.execution->verified_files.clear();
  return store.Persist(state);
}

}  // namespace

platform::Status reopenForRepair(Store& store, int64_t workers_used, std::string_view id,
                                 std::string_view qa_id) {
  // The lambda borrows these strings, which outlive the Locked call.
  const std::string task(id), qa_task(qa_id);
  return store.Locked([&](State& state) -> platform::Status {
    return Reopen(store, state, workers_used, task, qa_task);
  });
}

platform::Result<tools::Result> repairFromQA(const platform::Context& ctx,
                                             const waveServices& services, std::string_view id,
                                             std::string_view qa_id) {
  if (platform::Status s = reopenForRepair(*services.store, *services.workers_used, id, qa_id);
      !s.ok()) {
    return s.error();
  }
  return runFlexibleWave(ctx, services, {std::string(id)});
}

}  // namespace devuvovidu
