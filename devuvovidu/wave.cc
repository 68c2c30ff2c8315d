#include "devuvovidu/wave.h"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "devuvovidu/fingerprints.h"
#include "devuvovidu/git.h"
#include "devuvovidu/git_refs.h"
#include "devuvovidu/integration_tree.h"
#include "devuvovidu/qa_paths.h"
#include "devuvovidu/source_files.h"
#include "devuvovidu/truncate.h"
#include "devuvovidu/wave_internal.h"

namespace devuvovidu {
namespace {

constexpr size_t kResultOutputBytes = 4000;

// One worker's answer.
struct finished {
  size_t job = 0;
  Run run;
  platform::Error err;
};

// The workers of a wave on threads of their own, and the queue of their
// answers. The destructor cancels the wave's context and joins every
// thread, so no way out of the wave leaves a worker running.
class workerPool {
 public:
  explicit workerPool(const platform::Context& parent) {
    auto [ctx, cancel] = platform::Context::WithCancel(parent);
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~workerPool() {
    cancel_();
    for (std::thread& t : threads_) t.join();
  }
  workerPool(const workerPool&) = delete;
  workerPool& operator=(const workerPool&) = delete;

  void Start(size_t job, std::function<jobOutcome(const platform::Context&)> work) {
    threads_.emplace_back([this, job, work = std::move(work)] {
      jobOutcome out = work(ctx_);
      std::lock_guard<std::mutex> lock(mu_);
      done_.push_back(finished{job, std::move(out.run), std::move(out.error)});
      cv_.notify_one();
    });
  }

  // The next answer, in arrival order.
  finished Next() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !done_.empty(); });
    finished f = std::move(done_.front());
    done_.pop_front();
    return f;
  }

 private:
  platform::Context ctx_;
  platform::CancelFunc cancel_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<finished> done_;
};

void WriteEntry(platform::JsonWriter& w, const std::string& id, const Run& run) {
  w.BeginObject();
  w.Key("branch").String(run.branch);
  w.Key("checks").BeginArray();
  for (const Check& check : run.checks) WriteCheck(w, check);
  w.EndArray();
  w.Key("id").String(id);
  w.Key("merged").Bool(run.merged);
  w.Key("output").String(truncate(run.output, kResultOutputBytes));
  w.Key("status").String(run.status);
  w.Key("steps_used").Int(run.steps_used);
  w.Key("stop_reason").String(run.stop_reason);
  w.EndObject();
}

// The integration gains a passed task's branch. A merge that cannot be
// undone fails the run and is the wave's error. The merge and its abort run
// to their end even after a Stop: the worker's work is committed, and a
// merge cut off half way would leave the integration tree mid-merge and
// fail the run with a conflict it never had.
platform::Status MergeInto(Store& store, ExecutionWorkspace& ex, const std::string& tree, Run& run,
                           std::string_view failed_prefix, bool set_merged) {
  if (platform::Status held = store.HoldsLease(); !held.ok()) return held;
  auto [finish, cancel] = gitFinishContext();
  platform::Error merge_failure;
  platform::Result<mergeOutcome> merged = mergeTaskBranch(finish, tree, run.branch, &merge_failure);
  cancel();
  if (!merged.ok()) {
    if (merge_failure) {
      // The abort failed: the integration tree is in an unknown state.
      run.status = "failed";
      run.output = std::string(failed_prefix) + merge_failure.text() + "\n" + merged.error().text();
    }
    return merged.error();
  }
  if (!merged->merged) {
    run.status = "failed";
    run.output = std::string(failed_prefix) + merged->failure.text();
    return platform::OkStatus();
  }
  ex.commit = merged->head;
  if (set_merged) run.merged = true;
  return platform::OkStatus();
}

// What a passed run must find before its merge: the integration branch and
// "baseline" where the state records them (a worker's git shares their
// repository and could have moved them; they are put back, and every run
// of the wave handled from then on fails, since which worker moved them
// is unknown), and its own branch at the commit the run recorded (else its
// work went elsewhere, and merging the branch would report work that is not
// there). Sets the run failed with the text of what it found.
platform::Status CheckBeforeMerge(const ExecutionWorkspace& ex, const preparedWave& wave, Run& run,
                                  bool* refs_moved) {
  auto [finish, cancel] = gitFinishContext();
  platform::Result<bool> moved =
      restoreIntegrationRefs(finish, wave.tree, wave.snapshot, ex, false);
  if (!moved.ok()) {
    cancel();
    return moved.error();
  }
  *refs_moved = *refs_moved || *moved;
  if (*refs_moved) {
    cancel();
    run.status = "failed";
    run.output = std::string(kIntegrationMovedOutput);
    return platform::OkStatus();
  }
  platform::Result<std::string> at =
      CheckBranch(run.branch).ok()
          ? gitCommand(finish, wave.tree,
                       {"rev-parse", "-q", "--verify", "refs/heads/" + run.branch + "^{commit}"})
          : platform::Result<std::string>(platform::Error::New("invalid branch"));
  cancel();
  if (run.commit.empty() || !at.ok() || *at != run.commit) {
    run.status = "failed";
    run.output = fmt::format(fmt::runtime(kBranchNotAtCommitOutput), run.branch,
                             run.commit.empty() ? std::string("(none)") : run.commit);
  }
  return platform::OkStatus();
}

// Handles a passed run: merges it (a QA run only when it added nothing but
// tests). The error ends the wave; `*end` is set when the run must still be
// recorded first.
platform::Status Integrate(Store& store, State& state, const preparedWave& wave, size_t job,
                           Run& run, bool* refs_moved, platform::Error* end) {
  ExecutionWorkspace& ex = *state.execution;
  if (platform::Status s = CheckBeforeMerge(ex, wave, run, refs_moved); !s.ok()) return s;
  if (run.status != "passed") return platform::OkStatus();
  if (!wave.qa[job]) {
    platform::Status s = MergeInto(store, ex, wave.tree, run, kMergeConflictOutput, true);
    if (!s.ok() && run.status == "failed") *end = s.error();
    return *end ? platform::OkStatus() : s;
  }
  platform::Result<SourceMap> qa_tree = recoverySourceFiles(wave.jobs[job].root);
  if (!qa_tree.ok()) return qa_tree.error();
  platform::Result<SourceMap> integration = recoverySourceFiles(wave.tree);
  if (!integration.ok()) return integration.error();
  if (!qaSourceChanges(*integration, *qa_tree).accepted) {
    run.status = "failed";
    run.output = std::string(kQAIntegrationChanged);
    return platform::OkStatus();
  }
  if (!run.qa_test_files.empty()) {
    platform::Status s = MergeInto(store, ex, wave.tree, run, kQAMergeOutput, false);
    if (!s.ok()) {
      if (run.status != "failed") return s;
      *end = s.error();
      return platform::OkStatus();
    }
  }
  if (run.status == "passed") {
    platform::Result<SourceMap> verified = sourceFiles(wave.tree);
    if (!verified.ok()) return verified.error();
    ex.verified_files = std::move(*verified);
  }
  return platform::OkStatus();
}

// The wave on the held state: its checks, its preparation, the workers and
// their results.
platform::Result<tools::Result> HeldWave(const platform::Context& ctx, const waveServices& s,
                                         State& state, const std::vector<std::string>& ids) {
  Store& store = *s.store;
  platform::Result<devuvovidu::Status> status = store.Status(&state);
  if (!status.ok()) return status.error();
  if (platform::Status st = checkWaveBudget(ids, *s.workers_used); !st.ok()) return st.error();
  std::map<std::string, platform::Json> tasks;
  for (const Artifact& artifact : state.artifacts) {
    if (artifact.kind != "task") continue;
    if (std::find(ids.begin(), ids.end(), artifact.id) == ids.end()) continue;
    platform::Result<platform::Json> content = store.Content(artifact);
    if (!content.ok()) return content.error();
    tasks[artifact.id] = std::move(*content);
  }
  if (platform::Status st = checkWaveReady(*status, ids, tasks); !st.ok()) return st.error();
  if (platform::Status st = checkWaveRefs(state, ids); !st.ok()) return st.error();

  platform::Result<preparedWave> prepared = prepareWave(ctx, s, state, ids);
  if (!prepared.ok()) return prepared.error();
  preparedWave& wave = *prepared;

  platform::JsonWriter entries;
  entries.BeginArray();
  bool all_passed = true;
  bool refs_moved = false;
  {
    workerPool pool(ctx);
    for (size_t i = 0; i < wave.jobs.size(); ++i) {
      pool.Start(i, [&s, &job = wave.jobs[i], run = wave.runs[i]](const platform::Context& c) {
        return s.execute(c, job, run);
      });
    }
    for (size_t handled = 0; handled < wave.jobs.size(); ++handled) {
      finished f = pool.Next();
      const std::string& id = wave.jobs[f.job].id;
      Run run = std::move(f.run);
      if (f.err) {
        run.status = "failed";
        run.output = f.err.text();
      }
      platform::Error end;
      if (run.status == "passed") {
        if (platform::Status st = Integrate(store, state, wave, f.job, run, &refs_moved, &end);
            !st.ok()) {
          return st.error();
        }
      }
      Run& stored = state.runs[id];
      stored = std::move(run);
      if (platform::Status st = store.archiveRun(id, stored); !st.ok()) return st.error();
      if (platform::Status st = store.Persist(state); !st.ok()) return st.error();
      if (end) return end;
      if (stored.status != "passed") all_passed = false;
      WriteEntry(entries, id, stored);
    }
  }
  entries.EndArray();

  platform::JsonWriter w;
  w.BeginObject();
  w.Key("branch").String(state.execution->branch);
  w.Key("results").Raw(entries.str());
  w.Key("workspace").String(wave.tree);
  w.EndObject();
  tools::Result result = tools::Text(w.Take());
  result.is_error = !all_passed;
  return result;
}

}  // namespace

platform::Result<tools::Result> runFlexibleWave(const platform::Context& ctx, const waveServices& s,
                                                const std::vector<std::string>& ids) {
  if (platform::Status st = checkWaveBudget(ids, *s.workers_used); !st.ok()) return st.error();
  if (s.recover) {
    for (const std::string& id : ids) {
      if (platform::Status st = s.recover(ctx, id); !st.ok()) return st.error();
    }
  }
  platform::Result<tools::Result> out = platform::Error::New("flexible wave did not run");
  platform::Status held = s.store->Locked([&](State& state) -> platform::Status {
    out = HeldWave(ctx, s, state, ids);
    return out.ok() ? platform::OkStatus() : platform::Status(out.error());
  });
  if (!held.ok()) return held.error();
  return out;
}

}  // namespace devuvovidu
