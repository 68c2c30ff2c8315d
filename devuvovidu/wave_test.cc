// Flexible waves with real git and workers scripted through a fake gateway.
#include "devuvovidu/wave.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "devuvovidu/git.h"
#include "devuvovidu/wave_testing.h"
#include "platform/files.h"

namespace devuvovidu {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using TaskRun = ::devuvovidu::Run;

// Decodes the text of the first content item. Text that is not JSON is recorded as a failure
// without ending the test, and the caller goes on with an empty value.
platform::Json ResultJson(const tools::Result& r) {
  auto parsed = platform::ParseJson(r.content.at(0).text);
  EXPECT_TRUE(parsed.ok());
  return parsed.ok() ? *parsed : platform::Json();
}

TEST(WaveTest, TwoWorkersChangingOneFileFirstMergedSecondConflicts) {
  WaveProject p({{"one", ImplementationTask("one")}, {"two", ImplementationTask("two")}});
  p.Change([&](State& state) { p.ApproveInto(state, "release"); });
  const std::string integration = p.Integration();
  // The verified files belong to the execution, so they are planted after Integration() and not
  // together with the approval above.
  p.Change([](State& state) { state.execution->verified_files = {{"a.txt", "x"}}; });
  WaveGateway g(p.store());
  g.Script("one", WritingWorker("a.txt", "one\n"));
  g.Script("two", WritingWorker("a.txt", "two\n"));

  auto result = g.runtime().runFlexibleWave(platform::Context(), {"one", "two"});
  ASSERT_TRUE(result.ok()) << result.error().text();
  // A wave with a failed task is still a successful call: the Result is ok and the failure shows
  // in is_error. An error in the Result itself is kept for a wave that could not be carried
  // through.
  EXPECT_TRUE(result->is_error);
  platform::Json out = ResultJson(*result);
  ASSERT_EQ(out["results"].size(), 2u);
  EXPECT_EQ(out["workspace"], integration);
  const State state = p.Stored();
  EXPECT_EQ(out["branch"], state.execution->branch);
  EXPECT_EQ(g.runtime().workers_used, 2);

  // Whoever finished first was merged; the other conflicted.
  const std::string first = out["results"][0]["id"], second = out["results"][1]["id"];
  EXPECT_EQ(out["results"][0]["merged"], true);
  EXPECT_EQ(out["results"][0]["status"], "passed");
  EXPECT_EQ(out["results"][1]["merged"], false);
  EXPECT_EQ(out["results"][1]["status"], "failed");
  const devuvovidu::Run& merged = state.runs.at(first);
  const devuvovidu::Run& conflicted = state.runs.at(second);
  EXPECT_TRUE(merged.merged);
  EXPECT_EQ(conflicted.status, "failed");
  EXPECT_THAT(conflicted.output,
              StartsWith(std::string(kMergeConflictOutput) + "git merge --no-edit --no-ff " +
                         conflicted.branch + ": "));
  EXPECT_THAT(conflicted.output, HasSubstr("CONFLICT"));
  EXPECT_EQ(out["results"][1]["output"], conflicted.output);

  // The integration holds the first task's file at the merge commit, with
  // the team's identity; both branches are kept.
  EXPECT_EQ(*platform::ReadFile(integration + "/a.txt"), first == "one" ? "one\n" : "two\n");
  EXPECT_EQ(state.execution->commit, PlainGit(integration, {"rev-parse", "HEAD"}));
  EXPECT_EQ(PlainGit(integration, {"log", "-1", "--format=%an|%cn|%s"}),
            "Varnoc AI Team|Varnoc AI Team|Merge branch '" + merged.branch + "' into " +
                state.execution->branch);
  // The losing worker had passed and committed on its own branch. Its run became "failed" at the
  // merge, so the branch tip still says "passed" and the work remains there for a retry.
  EXPECT_EQ(PlainGit(integration, {"log", "-1", "--format=%an|%cn|%s", conflicted.branch}),
            "Varnoc AI Team|Varnoc AI Team|Team task " + second + ": passed");
  // The conflicting merge must leave no unmerged paths or stray files in the integration tree, as
  // later merges go into the same tree.
  EXPECT_EQ(PlainGit(integration, {"status", "--porcelain"}), "");

  // Each run is archived, without a trailing newline, and names its file.
  for (const devuvovidu::Run* run : {&merged, &conflicted}) {
    const std::string id = run == &merged ? first : second;
    EXPECT_EQ(run->archive, ".quarnel/team/runs/" + id + "-" + run->id + ".json");
    auto bytes = platform::ReadFile(p.project().Path(run->archive));
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(bytes->back(), '}');
    // Only the owner may read or write an archived run.
    EXPECT_EQ(ModeOf(p.project().Path(run->archive)), 0600u);
    EXPECT_EQ(run->attempts, 1);
    // The stored workspace is relative to the team directory: the execution's number, then the
    // task id and the run id joined by a dash.
    EXPECT_TRUE(RE2::FullMatch(run->workspace, R"(execution/\d+/workers/[a-z]+-\d+)"));
  }
  // Starting the wave withdrew the release approval and the verified files.
  EXPECT_EQ(state.approvals.count("release"), 0u);
  // The withdrawal is limited to the release; the approval of the spec outlives the start of a
  // wave.
  EXPECT_EQ(state.approvals.count("spec"), 1u);
  EXPECT_TRUE(state.execution->verified_files.empty());
  // An emptied set is left out of the file altogether, not written as an empty value.
  EXPECT_THAT(*platform::ReadFile(p.Team("state.json")),
              ::testing::Not(HasSubstr("verified_files")));
}

TEST(WaveTest, WorkersRunInParallel) {
  WaveProject p({{"one", ImplementationTask("one")},
                 {"two", ImplementationTask("two")},
                 {"three", ImplementationTask("three")}});
  WaveGateway g(p.store());
  std::mutex mu;
  std::condition_variable cv;
  int asked = 0;
  bool all_asked = false;
  // Acts as a barrier at each worker's first step. A worker counts itself in and waits until the
  // count is 3, so the wave gets past this point quickly only if all three workers are running at
  // once. Later steps pass straight through.
  auto hold_first = [&](int step, const llm::RecordedRequest&) {
    if (step != 0) return;
    std::unique_lock<std::mutex> lock(mu);
    ++asked;
    cv.notify_all();
    // Serial workers would never get here three times: the first would
    // wait for ever (bounded, so that a fault fails instead of hanging).
    all_asked =
        all_asked || cv.wait_for(lock, std::chrono::seconds(60), [&] { return asked == 3; });
  };
  // Each worker writes a file of its own, so the three merges cannot conflict and every task can
  // be expected to pass.
  for (const char* id : {"one", "two", "three"}) {
    ScriptedWorker w = WritingWorker(std::string(id) + ".txt", id);
    w.before = hold_first;
    g.Script(id, w);
  }
  auto result = g.runtime().runFlexibleWave(platform::Context(), {"one", "two", "three"});
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_TRUE(all_asked);
  EXPECT_FALSE(result->is_error) << result->content.at(0).text;
  const State state = p.Stored();
  for (const char* id : {"one", "two", "three"}) {
    EXPECT_EQ(state.runs.at(id).status, "passed") << id;
    EXPECT_TRUE(state.runs.at(id).merged) << id;
  }
}

}  // namespace
}  // namespace devuvovidu

namespace devuvovidu {
namespace {

// Waves whose workers are functions of the test.
class FakeWorkerWaveTest : public ::testing::Test {
 protected:
  // The tasks cover the cases a wave has to tell apart: a, b and c are free to run together, s
  // must run alone, and late waits for a. The services hold pointers to the project's store and to
  // used_, so a test reads the spent workers directly from used_. Each test sets s_.execute
  // itself.
  FakeWorkerWaveTest()
      : p_({{"a", ImplementationTask("a")},
            {"b", ImplementationTask("b")},
            {"c", ImplementationTask("c")},
            {"s", ImplementationTask("s", R"(,"serial":true)")},
            {"late", ImplementationTask("late", R"(,"depends_on":["a"])")}}) {
    s_.store = p_.store();
    s_.workers_used = &used_;
  }

  // A worker that commits `file` in its tree and passes.
  static jobOutcome Pass(const platform::Context& ctx, const flexibleJob& job, TaskRun run,
                         const std::string& file) {
    // The file holds the task's id, which lets a test see whose work reached the integration.
    // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
    // returns an outcome.
    EXPECT_TRUE(platform::WriteFile(job.root + "/" + file, job.id + "\n", 0644).ok());
    auto commit = checkpoint(ctx, job.root, "Team task " + job.id + ": passed");
    EXPECT_TRUE(commit.ok());
    run.status = "passed";
    // The commit goes into the run because a passed run is merged only while its branch stands at
    // that commit.
    run.commit = commit.ok() ? *commit : "";
    return {std::move(run), {}};
  }

  WaveProject p_;
  int64_t used_ = 0;
  waveServices s_;
};

TEST_F(FakeWorkerWaveTest, RefusalsCreateNothing) {
  // The state file is kept as raw bytes, so that even a rewrite with another meaning or layout
  // would show at the end.
  const std::string before = *platform::ReadFile(p_.Team("state.json"));
  bool ran = false;
  s_.execute = [&](const platform::Context&, const flexibleJob&, TaskRun run) {
    ran = true;
    return jobOutcome{std::move(run), {}};
  };
  // The first case starts with 7 workers used and asks for 2 more, 9 in all, which is over the
  // budget; the others start from 0, so that the budget cannot be the reason for their refusal. In
  // the fourth, late depends on a, and having a in the same wave does not make it ready.
  struct Case {
    std::vector<std::string> ids;
    int64_t used;
    std::string error;
  } cases[] = {
      {{"a", "b"}, 7, "parallel wave exceeds budget"},
      {{"a", "a"}, 0, "duplicate task in parallel wave"},
      {{"a", "s"}, 0, "serial tasks must run alone"},
      {{"a", "late"}, 0, "task late is not ready"},
      {{"verify"}, 0, "task verify is not ready"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.ids));
    used_ = c.used;
    auto result = runFlexibleWave(platform::Context(), s_, c.ids);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(), c.error);
    // Workers are charged as the last step of a preparation, so a refused wave leaves the count as
    // it found it.
    EXPECT_EQ(used_, c.used);
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(*platform::ReadFile(p_.Team("state.json")), before);
  EXPECT_FALSE(platform::ReadFile(p_.Team("execution")).ok());
  struct stat st;
  // Reading a directory as a file fails too, so the check above would not notice an empty
  // execution directory; stat does.
  EXPECT_NE(::stat(p_.Team("execution").c_str(), &st), 0);
  // No lease may be left behind either, or the next operation would find the project taken.
  EXPECT_NE(::stat(p_.Team(".lock").c_str(), &st), 0);
}

TEST_F(FakeWorkerWaveTest, AFailedArchiveReturnsOnlyAfterEveryWorkerEnded) {
  p_.Integration();
  // "runs" is a file: archiving the first result fails.
  ASSERT_TRUE(platform::WriteFile(p_.Team("runs"), "", 0600).ok());
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  std::atomic<int> ended{0};
  // Task a fails as soon as all three workers have started, and its result is the one that cannot
  // be archived. The other two stay until they are cancelled, so they are certainly running when
  // the wave meets the error.
  s_.execute = [&](const platform::Context& ctx, const flexibleJob& job, TaskRun run) {
    {
      // The lock is held for this block only. If b or c kept it while waiting for the
      // cancellation, a could never wake with it, and no result would come back to set the
      // cancellation off.
      std::unique_lock<std::mutex> lock(mu);
      ++started;
      cv.notify_all();
      if (job.id == "a") {
        // The others are running when this result comes back.
        cv.wait(lock, [&] { return started == 3; });
        run.status = "failed";
        run.output = "did not pass";
        return jobOutcome{std::move(run), {}};
      }
    }
    ctx.Wait();  // the wave must cancel the others
    // The delay makes an early return visible: a wave that did not wait for its workers would come
    // back before both had counted themselves as ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ++ended;
    run.status = "interrupted";
    return jobOutcome{std::move(run), {}};
  };
  auto result = runFlexibleWave(platform::Context(), s_, {"a", "b", "c"});
  // Read directly after the return, before the checks below give a late worker time to finish.
  const int ended_at_return = ended.load();
  ASSERT_FALSE(result.ok());
  // Only b and c count here, as a returns before it reaches the counter.
  EXPECT_EQ(ended_at_return, 2);
  // All three were charged when the preparation finished, and the failure gives nothing back.
  EXPECT_EQ(used_, 3);
  // The runs nobody handled stay "running" on disk; the lease is gone.
  const State state = p_.Stored();
  for (const char* id : {"a", "b", "c"}) EXPECT_EQ(state.runs.at(id).status, "running") << id;
  struct stat st;
  EXPECT_NE(::stat(p_.Team(".lock").c_str(), &st), 0);
}

TEST_F(FakeWorkerWaveTest, ALostLeaseEndsTheWaveWithoutMerging) {
  const std::string integration = p_.Integration();
  const std::string head = PlainGit(integration, {"rev-parse", "HEAD"});
  s_.execute = [&](const platform::Context& ctx, const flexibleJob& job, TaskRun run) {
    // The pass is complete and committed before the holder changes, so the lost lease is the one
    // thing that stands between this result and its merge.
    jobOutcome out = Pass(ctx, job, std::move(run), "a.txt");
    // Another operation took the lease over meanwhile.
    EXPECT_TRUE(platform::WriteFile(p_.Team(".lock/holder"), "someone else", 0600).ok());
    return out;
  };
  auto result = runFlexibleWave(platform::Context(), s_, {"a"});
  ASSERT_FALSE(result.ok());
  // The kind of error matters: the caller has to be able to tell a lease taken over from an
  // ordinary failure.
  EXPECT_TRUE(result.error().Is(ErrLeaseTakenOver())) << result.error().text();
  EXPECT_EQ(PlainGit(integration, {"rev-parse", "HEAD"}), head);
}

TEST_F(FakeWorkerWaveTest, AMergeGitRefusesFailsItsRunWhileTheWaveGoesOn) {
  const std::string integration = p_.Integration();
  // Set in b's worker while other threads run, hence atomic.
  std::atomic<bool> a_handled{false};
  s_.execute = [&](const platform::Context& ctx, const flexibleJob& job, TaskRun run) {
    if (job.id == "a") {
      jobOutcome out = Pass(ctx, job, std::move(run), "new.txt");
      // A file in the way of the merge: git refuses it before it begins.
      EXPECT_TRUE(platform::WriteFile(integration + "/new.txt", "in the way\n", 0644).ok());
      return out;
    }
    // b still runs while a's result is handled.
    for (int i = 0; i < 6000 && !a_handled; ++i) {
      // The stored status of a leaves "running" once its result has been handled, so b polls the
      // state on disk. The loop gives up after 6000 rounds of 10 ms, about 60 seconds, so that a
      // fault fails the test instead of hanging it.
      if (p_.Stored().runs.at("a").status != "running") a_handled = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Pass(ctx, job, std::move(run), "b.txt");
  };
  auto result = runFlexibleWave(platform::Context(), s_, {"a", "b"});
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_TRUE(result->is_error);
  // Without this, b could have run out its 60 seconds and the test would no longer show that the
  // wave went on beside a's failure.
  EXPECT_TRUE(a_handled);
  const State state = p_.Stored();
  const TaskRun& a = state.runs.at("a");
  EXPECT_EQ(a.status, "failed");
  EXPECT_FALSE(a.merged);
  EXPECT_THAT(a.output, StartsWith(std::string(kMergeConflictOutput) +
                                   "git merge --no-edit --no-ff " + a.branch + ": "));
  EXPECT_THAT(a.output, HasSubstr("untracked working tree files would be overwritten"));
  // Git refused before the merge began, so there is no merge to abort; an attempt to do so would
  // fail and add its own error to the output.
  EXPECT_THAT(a.output, Not(HasSubstr("merge --abort")));
  EXPECT_FALSE(a.archive.empty());
  const TaskRun& b = state.runs.at("b");
  EXPECT_EQ(b.status, "passed") << b.output;
  // The file in the way concerns new.txt alone. The merge of b brings b.txt and goes through
  // although the tree still holds the untracked file.
  EXPECT_TRUE(b.merged);
  EXPECT_EQ(b.attempts, 1);
  EXPECT_EQ(state.execution->commit, PlainGit(integration, {"rev-parse", "HEAD"}));
  EXPECT_EQ(*platform::ReadFile(integration + "/b.txt"), "b\n");
}

TEST_F(FakeWorkerWaveTest, ABranchAwayFromItsRunsCommitIsNotMerged) {
  const std::string integration = p_.Integration();
  const std::string head = PlainGit(integration, {"rev-parse", "HEAD"});
  struct Case {
    const char* name;
    // Applied after the worker has committed and before its outcome is returned, so the run and
    // its branch disagree by the time the wave looks at them.
    std::function<void(const flexibleJob&, TaskRun&)> change;
  } cases[] = {
      {"a branch re-pointed after its commit",
       [&](const flexibleJob& job, TaskRun&) {
         // The branch now points at the integration's own head. Merging it would succeed with
         // nothing to do, and the run would count as merged without its work; comparing the branch
         // with the run's commit is what shows the difference.
         EXPECT_TRUE(gitCommand(platform::Context(), job.root,
                                {"update-ref", "refs/heads/" + job.branch, head})
                         .ok());
       }},
      {"a branch that no longer exists",
       [](const flexibleJob& job, TaskRun&) {
         // Renames the branch checked out in the worker's tree. The commit still exists, but the
         // name stored in the run leads nowhere.
         EXPECT_TRUE(gitCommand(platform::Context(), job.root,
                                {"branch", "-m", job.branch, "task-renamed-1"})
                         .ok());
       }},
      {"a passed run without a commit",
       [](const flexibleJob&, TaskRun& run) { run.commit.clear(); }},
  };
  // The cases share one project, so from the second on a is a retry: its earlier run failed with a
  // commit, and its new tree starts from that commit.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s_.execute = [&](const platform::Context& ctx, const flexibleJob& job, TaskRun run) {
      jobOutcome out = Pass(ctx, job, std::move(run), "moved.txt");
      c.change(job, out.run);
      return out;
    };
    used_ = 0;
    auto result = runFlexibleWave(platform::Context(), s_, {"a"});
    ASSERT_TRUE(result.ok()) << result.error().text();
    EXPECT_TRUE(result->is_error);
    const TaskRun a = p_.Stored().runs.at("a");
    EXPECT_EQ(a.status, "failed");
    EXPECT_FALSE(a.merged);
    // The stored commit is part of the message; the third case, whose commit was cleared, puts
    // "(none)" in its place.
    EXPECT_EQ(a.output, fmt::format(fmt::runtime(kBranchNotAtCommitOutput), a.branch,
                                    a.commit.empty() ? std::string("(none)") : a.commit));
    EXPECT_EQ(PlainGit(integration, {"rev-parse", "HEAD"}), head);
    EXPECT_FALSE(platform::FileExists(integration + "/moved.txt"));
  }
}

TEST_F(FakeWorkerWaveTest, IntegrationRefsMovedByAWorkerArePutBackAndFailTheWavesRuns) {
  const std::string integration = p_.Integration();
  const State before = p_.Stored();
  const std::string branch = before.execution->branch;
  // The snapshot tree lies beside the integration tree, under the same numbered execution
  // directory.
  const std::string snapshot = platform::DirName(integration) + "/snapshot";
  // HEAD in these commands is resolved in the worker's tree, so each moves a ref that is not the
  // worker's own to the commit the worker has just made.
  struct Case {
    const char* name;
    std::vector<std::string> git;  // run in the worker's tree, which shares the refs
  } cases[] = {
      {"the integration branch re-pointed", {"update-ref", "refs/heads/" + branch, "HEAD"}},
      {"baseline re-pointed", {"update-ref", "refs/heads/baseline", "HEAD"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case from the stored state, and compared after the wave to show that the
    // recorded commit did not follow the moved ref.
    const std::string commit = p_.Stored().execution->commit;
    std::atomic<bool> moved{false};
    s_.execute = [&](const platform::Context& ctx, const flexibleJob& job, TaskRun run) {
      jobOutcome out = Pass(ctx, job, std::move(run), job.id + ".txt");
      // Only a moves the ref. That b did nothing wrong and still fails below shows that the whole
      // wave is held to account, not just one worker.
      if (job.id == "a") {
        EXPECT_TRUE(gitCommand(platform::Context(), job.root, c.git).ok());
        moved = true;
      }
      // b hands in its pass only after a moved the refs.
      for (int i = 0; i < 6000 && !moved; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return out;
    };
    used_ = 0;
    auto result = runFlexibleWave(platform::Context(), s_, {"a", "b"});
    ASSERT_TRUE(result.ok()) << result.error().text();
    EXPECT_TRUE(result->is_error);
    const State state = p_.Stored();
    for (const char* id : {"a", "b"}) {
      const TaskRun& run = state.runs.at(id);
      EXPECT_EQ(run.status, "failed") << id;
      EXPECT_FALSE(run.merged) << id;
      EXPECT_EQ(run.output, kIntegrationMovedOutput) << id;
    }
    EXPECT_EQ(state.execution->commit, commit);
    // HEAD must still be attached to the branch: a detached HEAD at the right commit would satisfy
    // the next check, yet later merges would no longer move the branch.
    EXPECT_EQ(PlainGit(integration, {"symbolic-ref", "HEAD"}), "refs/heads/" + branch);
    EXPECT_EQ(PlainGit(integration, {"rev-parse", "HEAD"}), commit);
    // Putting back the ref alone is not enough; index and files must agree with it too.
    EXPECT_EQ(PlainGit(integration, {"status", "--porcelain"}), "");
    EXPECT_EQ(PlainGit(snapshot, {"symbolic-ref", "HEAD"}), "refs/heads/baseline");
    // The baseline has to stand at the execution's base commit again, the same commit that the QA
    // change summary is measured against.
    EXPECT_EQ(PlainGit(snapshot, {"rev-parse", "baseline"}), state.execution->base_commit);
  }
}

TEST_F(FakeWorkerWaveTest, ABadStateValueEndsTheWaveBeforeAWorkerStarts) {
  p_.Integration();
  p_.Change([](State& state) {
    state.runs["a"].status = "failed";
    state.runs["a"].attempts = 1;
    // The run did not pass and has a commit, so this value would become the base of the new tree.
    // With its leading dashes git could take it for an option instead of a commit. The run has no
    // workspace, so the step that preserves old trees passes it by.
    state.runs["a"].commit = "--output=/tmp/x";
  });
  bool ran = false;
  s_.execute = [&](const platform::Context&, const flexibleJob&, TaskRun run) {
    ran = true;
    return jobOutcome{std::move(run), {}};
  };
  auto result = runFlexibleWave(platform::Context(), s_, {"a"});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "team state holds an invalid git reference: --output=/tmp/x");
  EXPECT_FALSE(ran);
  // The error comes before the workers are charged, so a bad value costs no budget.
  EXPECT_EQ(used_, 0);
}

TEST_F(FakeWorkerWaveTest, AStopWhileMergingFinishesTheMergeAndInterruptsTheRest) {
  const std::string integration = p_.Integration();
  const std::string head = PlainGit(integration, {"rev-parse", "HEAD"});
  auto [ctx, stop] = platform::Context::WithCancel(platform::Context());
  // The init capture gives the worker its own copy of stop; before C++20 a name from a structured
  // binding cannot be captured by plain [&].
  s_.execute = [&, stop = stop](const platform::Context& c, const flexibleJob& job, TaskRun run) {
    if (job.id == "a") {
      // The commit is made first because it runs under the worker's context, which the stop is
      // about to end.
      jobOutcome out = Pass(c, job, std::move(run), "new.txt");
      stop();  // the user stops the turn as this worker hands in its pass
      return out;
    }
    // Returns once the stop given to the wave's context has reached this worker, so b cannot
    // finish by itself.
    c.Wait();
    run.status = "interrupted";
    run.output = "cancelled";
    return jobOutcome{std::move(run), {}};
  };
  auto result = runFlexibleWave(ctx, s_, {"a", "b"});
  // A stop during the merge does not turn the wave into an error: a's work is kept and reported,
  // and the interrupted b is what sets is_error.
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_TRUE(result->is_error);

  const State state = p_.Stored();
  const TaskRun& a = state.runs.at("a");
  EXPECT_EQ(a.status, "passed") << a.output;
  EXPECT_TRUE(a.merged);
  EXPECT_EQ(a.attempts, 1);
  EXPECT_THAT(a.output, Not(HasSubstr("Merge conflict")));
  const TaskRun& b = state.runs.at("b");
  EXPECT_EQ(b.status, "interrupted");
  EXPECT_FALSE(b.merged);
  EXPECT_EQ(b.attempts, 1);

  // The merge ran to its end: a merge commit over the old head, nothing
  // left half way.
  EXPECT_EQ(state.execution->commit, PlainGit(integration, {"rev-parse", "HEAD"}));
  // The first parent of the merge commit is the head from before the wave, so exactly one merge
  // was added on top of it.
  EXPECT_EQ(PlainGit(integration, {"rev-parse", "HEAD^1"}), head);
  EXPECT_EQ(*platform::ReadFile(integration + "/new.txt"), "a\n");
  EXPECT_EQ(PlainGit(integration, {"status", "--porcelain"}), "");
  // Git keeps MERGE_HEAD only while a merge is open, so the failing lookup shows that it was
  // concluded.
  EXPECT_FALSE(
      gitCommand(platform::Context(), integration, {"rev-parse", "-q", "--verify", "MERGE_HEAD"})
          .ok());
}

TEST_F(FakeWorkerWaveTest, AFailedPreparationKeepsTheAttemptsOfEveryTask) {
  p_.Integration();
  // A first wave leaves both tasks failed in trees without a commit.
  s_.execute = [&](const platform::Context&, const flexibleJob& job, TaskRun run) {
    // The file is written but not committed, and the run comes back without a commit. That leaves
    // both tasks to the step that preserves old trees in the next wave.
    EXPECT_TRUE(platform::WriteFile(job.root + "/" + job.id + ".txt", "wip\n", 0644).ok());
    run.status = "failed";
    run.output = "not yet";
    return jobOutcome{std::move(run), {}};
  };
  ASSERT_TRUE(runFlexibleWave(platform::Context(), s_, {"a", "b"}).ok());
  // b stopped at its step limit; its diagnosis saw another tree than it has.
  p_.Change([](State& state) {
    TaskRun& b = state.runs.at("b");
    // A step limit together with a recovery plan to "continue" makes b a continuation, which
    // reuses its old tree and first compares that tree's source hash with the one in the recovery.
    b.stop_reason = "step_limit";
    b.recovery = Recovery{};
    b.recovery->plan.action = "continue";
    // No tree hashes to this text, so the comparison is sure to fail.
    b.recovery->source_hash = "not-this-tree";
  });
  const State before = p_.Stored();

  bool ran = false;
  s_.execute = [&](const platform::Context&, const flexibleJob&, TaskRun run) {
    ran = true;
    return jobOutcome{std::move(run), {}};
  };
  // The first wave was charged for two workers; from 0, whatever this wave spends shows by itself.
  used_ = 0;
  // The order matters: a is prepared completely, with its new tree and run, before b fails. Since
  // new runs enter the state only when every job is ready, a must come out of this with its old
  // run as well.
  auto result = runFlexibleWave(platform::Context(), s_, {"a", "b"});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "worker changed after recovery review");
  EXPECT_FALSE(ran);
  EXPECT_EQ(used_, 0);

  // Both trees were preserved, but neither task spent an attempt: their
  // runs are the old ones with the preserve commit.
  const State after = p_.Stored();
  for (const char* id : {"a", "b"}) {
    SCOPED_TRACE(id);
    const TaskRun& old_run = before.runs.at(id);
    const TaskRun& run = after.runs.at(id);
    EXPECT_EQ(run.id, old_run.id);
    EXPECT_EQ(run.status, "failed");
    EXPECT_EQ(run.attempts, 1);
    // The old trees are committed, and each commit is stored, before any job is prepared, so these
    // commits survive the later failure.
    ASSERT_FALSE(run.commit.empty());
    EXPECT_EQ(PlainGit(p_.Team(run.workspace), {"log", "-1", "--format=%s"}),
              std::string("Preserve interrupted task ") + id);
  }

  // A Stop before the workers start spends nothing either.
  auto [stopped, stop] = platform::Context::WithCancel(platform::Context());
  // Stopped before the call, so no worker may start. By now a has its preserve commit and needs no
  // further one.
  stop();
  ASSERT_FALSE(runFlexibleWave(stopped, s_, {"a"}).ok());
  EXPECT_FALSE(ran);
  // Read from the store again, as a new run written by the stopped wave would show 2 attempts
  // here.
  EXPECT_EQ(p_.Stored().runs.at("a").attempts, 1);
  EXPECT_EQ(p_.Stored().runs.at("a").status, "failed");
}

}  // namespace
}  // namespace devuvovidu

namespace devuvovidu {
namespace {

// Goes in through the JSON arguments of the team tool instead of calling the wave directly, which
// also covers the choice of the action and the reading of its ids.
TEST(WaveTeamToolTest, RunAndRepairGoThroughTheTeamTool) {
  WaveProject p({{"one", ImplementationTask("one")}});
  WaveGateway g(p.store());
  g.Script("one", WritingWorker("b.txt", "one\n"));
  auto run = g.runtime().Execute(platform::Context(), R"({"action":"run","id":"one"})");
  ASSERT_TRUE(run.ok());
  EXPECT_FALSE(run->is_error) << run->content.at(0).text;
  platform::Json out = ResultJson(*run);
  // A single "run" answers in the same form as a wave, with a results list of one entry.
  ASSERT_EQ(out["results"].size(), 1u);
  EXPECT_EQ(out["results"][0]["id"], "one");
  EXPECT_EQ(out["results"][0]["merged"], true);
  // The tool charges the runtime's own counter, the one that the waves use.
  EXPECT_EQ(g.runtime().workers_used, 1);

  auto repair =
      g.runtime().Execute(platform::Context(), R"({"action":"repair","id":"one","qa_id":"one"})");
  ASSERT_TRUE(repair.ok());
  // The task is named as its own QA task, but it is an implementation task, so the repair is
  // turned down. The refusal is an answer for the caller to read: the Result is ok and is_error is
  // set.
  EXPECT_TRUE(repair->is_error);
  EXPECT_EQ(repair->content.at(0).text, "team: invalid repair target or worker budget exhausted");
}

}  // namespace
}  // namespace devuvovidu
