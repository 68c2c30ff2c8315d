// The preparation of a wave under its hold: work trees, runs and packets.
#include <fmt/format.h>

#include <memory>

#include "devuvovidu/crash_leftovers.h"
#include "devuvovidu/fingerprints.h"
#include "devuvovidu/git.h"
#include "devuvovidu/paths.h"
#include "devuvovidu/runtime.h"
#include "devuvovidu/task_role.h"
#include "devuvovidu/tree_repos.h"
#include "devuvovidu/truncate.h"
#include "devuvovidu/wave_internal.h"
#include "devuvovidu/worker_context.h"
#include "platform/files.h"
#include "platform/log.h"

namespace devuvovidu {
namespace {

constexpr size_t kEvidenceSummaryBytes = 240;
constexpr size_t kEvidenceCommandBytes = 256;
constexpr size_t kPreviousAttemptSummaryBytes = 1600;

platform::Json RecordJson(const std::string& text) {
  platform::Result<platform::Json> parsed = platform::ParseJson(text);
  return parsed.ok() ? *parsed : platform::Json();
}

std::string RunText(const Run& run) {
  platform::JsonWriter w;
  WriteRun(w, run);
  return w.Take();
}

std::string CheckText(const Check& check) {
  platform::JsonWriter w;
  WriteCheck(w, check);
  return w.Take();
}

// The implementation evidence of one stored run.
platform::Json Evidence(const std::string& id, const Run& run) {
  std::vector<Check> checks = compactChecks(run.checks);
  if (run.status == "passed" && checks.size() > 1) checks.erase(checks.begin(), checks.end() - 1);
  platform::Json list = platform::Json::array();
  for (Check& check : checks) {
    check.command = truncate(check.command, kEvidenceCommandBytes);
    list.push_back(CheckJson(check));
  }
  platform::Json e = platform::Json::object();
  e["status"] = run.status;
  e["summary"] = truncate(run.output, kEvidenceSummaryBytes);
  e["checks"] = std::move(list);
  e["check_count"] = run.checks.size();
  e["context_key"] = "run/" + id;
  e["check_context_prefix"] = "check/" + id + "/";
  e["branch"] = run.branch;
  e["stop_reason"] = run.stop_reason;
  e["steps_used"] = run.steps_used;
  return e;
}

// "execution/<n>/workers/<id>-<run id>" beside the integration tree
// "execution/<n>/worktree".
std::string WorkerTreeName(const ExecutionWorkspace& execution, std::string_view id,
                           std::string_view run_id) {
  return fmt::format("{}/workers/{}-{}", platform::DirName(execution.path), id, run_id);
}

// A commit of a tree that a later attempt goes on from: not begun after a
// Stop, and once begun run to its end, so that no half-made commit (a
// left-over index lock) blocks that attempt.
platform::Result<std::string> FinishedCheckpoint(const platform::Context& ctx,
                                                 const std::string& tree,
                                                 const std::string& message) {
  if (ctx.Done()) return ctx.Err();
  auto [finish, cancel] = gitFinishContext();
  std::vector<std::string> taken_out;
  platform::Result<std::string> commit = checkpoint(finish, tree, message, &taken_out);
  cancel();
  if (!taken_out.empty()) platform::Logf("{}: {}", tree, nestedRepositoriesNote(taken_out));
  return commit;
}

}  // namespace

platform::Json CheckJson(const Check& check) { return RecordJson(CheckText(check)); }

platform::Json ActionsJson(const std::vector<WorkerAction>& actions) {
  platform::Json list = platform::Json::array();
  for (const WorkerAction& a : actions) {
    platform::Json o = platform::Json::object();
    o["tool"] = a.tool;
    o["target"] = a.target;
    o["output"] = a.output;
    o["failed"] = a.failed;
    list.push_back(std::move(o));
  }
  return list;
}

namespace {

// A reused work tree into which the preparation merged the integration,
// and its commit before that merge.
struct reusedTree {
  std::string root;
  std::string commit;
};

// Puts each reused tree back at its commit from before the integration
// merge: a wave that starts no worker leaves them as the stored runs (and
// their recovery reviews) know them. Runs to its end after a Stop.
void PutReusedTreesBack(const std::vector<reusedTree>& reused) {
  for (const reusedTree& t : reused) {
    auto [finish, cancel] = gitFinishContext();
    if (gitCommand(finish, t.root, {"rev-parse", "-q", "--verify", "MERGE_HEAD"}).ok()) {
      (void)gitCommand(finish, t.root, {"merge", "--abort"});
    }
    // A failure leaves that tree as it is; the preparation's own error is
    // the answer.
    (void)gitCommand(finish, t.root, {"reset", "--hard", "--quiet", t.commit});
    cancel();
  }
}

platform::Result<preparedWave> PrepareJobs(const platform::Context& ctx, const waveServices& s,
                                           State& state, const std::vector<std::string>& ids,
                                           std::vector<reusedTree>* reused) {
  Store& store = *s.store;
  preparedWave wave;
  platform::Result<std::string> tree = store.prepareExecution(ctx, state);
  if (!tree.ok()) return tree.error();
  wave.tree = *tree;
  ExecutionWorkspace& execution = *state.execution;
  platform::Result<std::string> snapshot =
      store.Path(platform::DirName(execution.path) + "/snapshot");
  if (!snapshot.ok()) return snapshot.error();
  wave.snapshot = *snapshot;

  // Trees that earlier attempts left without a commit are committed first,
  // each commit persisted at once. Nothing of the new runs is in the state
  // yet: a preparation that fails later leaves every task with the
  // attempts it had.
  for (const std::string& id : ids) {
    auto it = state.runs.find(id);
    if (it == state.runs.end()) continue;
    Run& prev = it->second;
    if (prev.workspace.empty() || !prev.commit.empty()) continue;
    platform::Result<std::string> prev_tree = store.Path(prev.workspace);
    platform::Status cleared = prev_tree.ok()
                                   ? removeWriteLeftovers(*prev_tree, execution.base_files)
                                   : platform::Status(prev_tree.error());
    platform::Result<std::string> commit =
        cleared.ok() ? FinishedCheckpoint(ctx, *prev_tree, "Preserve interrupted task " + id)
                     : platform::Result<std::string>(cleared.error());
    if (!commit.ok()) return platform::Wrapf(commit.error(), "preserve interrupted task {}", id);
    prev.commit = *commit;
    if (platform::Status st = store.Persist(state); !st.ok()) return st.error();
  }

  // The context every worker of the wave shares.
  auto sources = std::make_shared<ContextSources>();
  std::map<std::string, platform::Json> tasks;
  platform::Json briefs = platform::Json::array();
  for (const Artifact& artifact : state.artifacts) {
    platform::Result<platform::Json> content = store.Content(artifact);
    if (!content.ok()) return content.error();
    (*sources)["artifact/" + artifact.kind + "/" + artifact.id] = platform::WriteJson(*content);
    if (artifact.kind == "task") tasks[artifact.id] = *content;
    if (artifact.kind == "brief" || artifact.kind == "spec" || artifact.kind == "design" ||
        artifact.kind == "integration") {
      platform::Json brief = *content;
      if (brief.is_object()) brief.erase("prototype_html");
      briefs.push_back(platform::Json{{"kind", artifact.kind}, {"content", std::move(brief)}});
    }
  }
  platform::Json evidence = platform::Json::object();
  for (const auto& [id, run] : state.runs) {
    (*sources)["run/" + id] = RunText(run);
    for (size_t i = 0; i < run.checks.size(); ++i) {
      (*sources)[fmt::format("check/{}/{}", id, i)] = CheckText(run.checks[i]);
    }
    evidence[id] = Evidence(id, run);
  }
  const platform::Json index = contextIndex(*sources);

  // What a QA worker adds is judged against the integration it starts
  // from, not against its tree: a retry's tree already holds the tests of
  // the attempt it goes on from, which are still new to the integration.
  std::optional<SourceMap> qa_baseline;

  for (const std::string& id : ids) {
    std::optional<Run> prev;
    if (auto it = state.runs.find(id); it != state.runs.end()) prev = it->second;
    const bool paused = prev && prev->status == "paused";

    Run run;
    run.id = std::to_string(timeNow());
    run.status = "running";
    run.attempts = !prev ? 1 : paused ? prev->attempts : prev->attempts + 1;
    if (prev) {
      run.qa_repair_rounds = prev->qa_repair_rounds;
      run.repair_from = prev->repair_from;
      if (paused) {
        run.checks = prev->checks;
        run.qa_test_files = prev->qa_test_files;
      }
    }

    std::string tree_name = WorkerTreeName(execution, id, run.id);
    std::string branch = "task-" + id + "-" + run.id;

    const std::string base =
        (!prev || prev->status == "passed" || prev->commit.empty()) ? "HEAD" : prev->commit;
    const bool continuation = prev && prev->stop_reason == "step_limit" && prev->recovery &&
                              prev->recovery->plan.action == "continue";

    if (paused && !prev->workspace.empty()) {
      tree_name = prev->workspace;
      branch = prev->branch;
    } else if (continuation) {
      run.recovery_trail = prev->recovery_trail;
      run.recovery_trail.push_back(*prev->recovery);
      tree_name = prev->workspace;
      branch = prev->branch;
    }
    platform::Result<std::string> job_tree = store.Path(tree_name);
    if (!job_tree.ok()) return job_tree.error();

    std::string reused_commit;  // a reused tree's commit before the merge below
    if (paused && !prev->workspace.empty()) {
      // The paused worker's tree and branch, as it left them.
      if (platform::Status st = removeWriteLeftovers(*job_tree, execution.base_files); !st.ok()) {
        return st.error();
      }
      if (base != "HEAD") {
        platform::Result<std::string> head = gitCommand(ctx, *job_tree, {"rev-parse", "HEAD"});
        if (!head.ok()) return head.error();
        reused_commit = *head;
      }
    } else if (continuation) {
      platform::Result<std::string> now = sourceHash(*job_tree);
      if (!now.ok()) return now.error();
      if (*now != prev->recovery->source_hash) {
        return platform::Error::New("worker changed after recovery review");
      }
      if (platform::Status st = removeWriteLeftovers(*job_tree, execution.base_files); !st.ok()) {
        return st.error();
      }
      platform::Result<std::string> kept =
          FinishedCheckpoint(ctx, *job_tree, "Preserve coordinator continuation " + id);
      if (!kept.ok()) return kept.error();
      reused_commit = *kept;
    } else {
      platform::Result<std::string> added =
          gitCommand(ctx, wave.tree, {"worktree", "add", "-b", branch, *job_tree, base});
      if (!added.ok()) return added.error();
    }

    const platform::Json task = tasks.count(id) ? tasks[id] : platform::Json();
    platform::Json packet = platform::Json::object();
    packet["task"] = task;
    packet["briefs"] = briefs;
    packet["workspace"] = *job_tree;
    packet["branch"] = branch;
    packet["implementation_evidence"] = evidence;
    packet["context_index"] = index;
    if (prev) {
      platform::Json previous = evidence.contains(id) ? evidence[id] : platform::Json::object();
      previous["summary"] = truncate(prev->output, kPreviousAttemptSummaryBytes);
      previous["recent_actions"] = ActionsJson(prev->recent_actions);
      packet["previous_attempt"] = std::move(previous);
      if (!prev->repair_from.empty()) {
        packet["qa_repair"] = {{"qa_id", prev->repair_from},
                               {"instruction", std::string(kQARepairInstruction)}};
      }
      if (continuation) {
        const RecoveryPlan& plan = prev->recovery->plan;
        packet["recovery_plan"] = {
            {"action", plan.action}, {"summary", plan.summary}, {"next_steps", plan.next_steps}};
      }
    }
    if (!reused_commit.empty()) reused->push_back(reusedTree{*job_tree, reused_commit});
    // A tree that continues an earlier attempt's branch carries its work;
    // measured against the integration it was brought up to, once that
    // merge went through.
    std::string carried_from;
    if (base != "HEAD") {
      platform::Result<std::string> merged =
          gitCommand(ctx, *job_tree, {"merge", "--no-edit", execution.commit});
      if (merged.ok()) carried_from = execution.commit;
      if (!merged.ok()) {
        platform::Result<std::string> conflicts =
            gitCommand(ctx, *job_tree, {"diff", "--name-only", "--diff-filter=U"});
        packet["merge_conflicts"] = conflicts.ok() ? *conflicts : std::string();
      }
    }
    const bool qa = IsQATask(task);
    if (qa) {
      platform::Result<std::string> summary =
          applicationChangeSummary(ctx, *job_tree, execution.base_commit);
      if (!summary.ok()) return summary.error();
      packet["change_summary"] = *summary;
    }

    run.branch = branch;
    run.workspace = tree_name;

    flexibleJob job;
    job.id = id;
    job.root = *job_tree;
    job.branch = branch;
    job.base_commit = execution.base_commit;
    job.task = task;
    job.packet = std::move(packet);
    job.context_sources = sources;
    job.carried_from = std::move(carried_from);
    if (qa) {
      if (!qa_baseline) {
        platform::Result<SourceMap> listed = recoverySourceFiles(wave.tree);
        if (!listed.ok()) return listed.error();
        qa_baseline = std::move(*listed);
      }
      job.qa_baseline = qa_baseline;
    }
    wave.jobs.push_back(std::move(job));
    wave.runs.push_back(std::move(run));
    wave.qa.push_back(qa);
  }

  // A Stop during the preparation starts no worker, so it spends no attempt.
  if (ctx.Done()) return ctx.Err();
  // Only now, with every job ready, do the new runs replace the old ones.
  for (size_t i = 0; i < wave.jobs.size(); ++i) state.runs[wave.jobs[i].id] = wave.runs[i];
  store.RemoveApproval(state, "release");
  execution.verified_files.clear();
  if (platform::Status st = store.Persist(state); !st.ok()) return st.error();
  *s.workers_used += static_cast<int64_t>(wave.jobs.size());
  return wave;
}

}  // namespace

platform::Result<preparedWave> prepareWave(const platform::Context& ctx, const waveServices& s,
                                           State& state, const std::vector<std::string>& ids) {
  std::vector<reusedTree> reused;
  platform::Result<preparedWave> wave = PrepareJobs(ctx, s, state, ids, &reused);
  if (!wave.ok()) PutReusedTreesBack(reused);
  return wave;
}

}  // namespace devuvovidu
