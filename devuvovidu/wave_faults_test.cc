// Waves after crashes and Stops, with real git and workers scripted through
// the fake gateway: what a killed process left behind, workers that leave
// their branch, a QA attempt and a continuation cut off by a Stop, and a
// Stop of approved execution.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "devuvovidu/execution_testing.h"
#include "devuvovidu/fingerprints.h"
#include "devuvovidu/git.h"
#include "devuvovidu/run_approved.h"
#include "devuvovidu/runtime.h"
#include "devuvovidu/wave.h"
#include "devuvovidu/wave_testing.h"
#include "internal/agent/agent_testing.h"
#include "platform/files.h"

namespace devuvovidu {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using TaskRun = ::devuvovidu::Run;

constexpr char kLeftover[] = ".b.txt.tmp-0123456789ab";

void Plant(const std::string& path, std::string_view content) {
  ASSERT_TRUE(platform::WriteFile(path, content, 0644).ok()) << path;
}

ScriptedWorker Unchecked(std::string path, std::string content) {
  ScriptedWorker w = WritingWorker(std::move(path), std::move(content));
  w.checks.clear();
  return w;
}

std::string CommonDir(const std::string& tree) {
  return PlainGit(tree, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
}

// Every leftover of a killed process, planted in the integration tree or in
// the tree an interrupted worker left, and a wave after it that must repair
// it and complete.
TEST(WaveFaultsTest, EveryCrashLeftoverIsRepairedBeforeTheWorkersStart) {
  struct Where {
    std::string integration, old_tree, old_branch;
  };
  struct Case {
    const char* name;
    std::function<void(const Where&)> plant;
  } cases[] = {
      {"index.lock of the integration tree",
       [](const Where& w) {
         Plant(PlainGit(w.integration, {"rev-parse", "--absolute-git-dir"}) + "/index.lock", "");
       }},
      {"HEAD.lock and ORIG_HEAD.lock of the integration tree",
       [](const Where& w) {
         const std::string git = PlainGit(w.integration, {"rev-parse", "--absolute-git-dir"});
         Plant(git + "/HEAD.lock", "");
         Plant(git + "/ORIG_HEAD.lock", "");
       }},
      {"the integration branch's ref lock",
       [](const Where& w) {
         const std::string branch = PlainGit(w.integration, {"branch", "--show-current"});
         Plant(CommonDir(w.integration) + "/refs/heads/" + branch + ".lock", "");
       }},
      {"untracked and ignored files in the integration tree, one of a name the task adds",
       [](const Where& w) {
         Plant(CommonDir(w.integration) + "/info/exclude", "*.o\n");
         Plant(w.integration + "/b.txt", "half merged\n");
         Plant(w.integration + "/main.o", "ignored\n");
       }},
      {"a temporary file of the write tool in the integration tree",
       [](const Where& w) { Plant(w.integration + "/" + kLeftover, "partial\n"); }},
      {"index.lock, HEAD.lock and ORIG_HEAD.lock of the worker's tree",
       [](const Where& w) {
         const std::string git = PlainGit(w.old_tree, {"rev-parse", "--absolute-git-dir"});
         for (const char* lock : {"/index.lock", "/HEAD.lock", "/ORIG_HEAD.lock"}) {
           Plant(git + lock, "");
         }
       }},
      {"the worker branch's ref lock",
       [](const Where& w) {
         Plant(CommonDir(w.old_tree) + "/refs/heads/" + w.old_branch + ".lock", "");
       }},
      {"a temporary file of the write tool in the worker's tree",
       [](const Where& w) { Plant(w.old_tree + "/" + kLeftover, "partial\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WaveProject p({{"one", ImplementationTask("one")}});
    WaveGateway g(p.store());
    g.Script("one", Unchecked("b.txt", "first\n"));
    ASSERT_TRUE(g.runtime().runFlexibleWave(platform::Context(), {"one"}).ok());
    // The process was killed while the worker ran: "running", no commit.
    p.Change([](State& s) {
      s.runs["one"].status = "running";
      s.runs["one"].commit.clear();
    });
    const TaskRun old_run = p.Stored().runs.at("one");
    const Where where{p.Team(p.Stored().execution->path), p.Team(old_run.workspace),
                      old_run.branch};
    ASSERT_TRUE(platform::WriteFile(where.old_tree + "/wip.txt", "half done\n", 0644).ok());
    c.plant(where);

    g.Script("one", WritingWorker("b.txt", "one\n"));
    g.runtime().workers_used = 0;
    auto result = g.runtime().runFlexibleWave(platform::Context(), {"one"});
    ASSERT_TRUE(result.ok()) << result.error().text();
    EXPECT_FALSE(result->is_error) << result->content.at(0).text;
    const State state = p.Stored();
    const TaskRun& run = state.runs.at("one");
    EXPECT_EQ(run.status, "passed") << run.output;
    EXPECT_TRUE(run.merged);
    EXPECT_EQ(run.attempts, 2);
    // The preserve commit holds the worker's work and no leftover.
    EXPECT_EQ(PlainGit(where.old_tree, {"log", "-1", "--format=%s"}),
              "Preserve interrupted task one");
    EXPECT_THAT(PlainGit(where.old_tree, {"ls-tree", "-r", "--name-only", "HEAD"}),
                Not(HasSubstr(".tmp-")));
    EXPECT_FALSE(platform::FileExists(where.old_tree + "/" + kLeftover));
    // The integration holds the task's work, nothing else, and is clean.
    EXPECT_EQ(*platform::ReadFile(where.integration + "/b.txt"), "one\n");
    EXPECT_EQ(*platform::ReadFile(where.integration + "/wip.txt"), "half done\n");
    EXPECT_THAT(PlainGit(where.integration, {"ls-tree", "-r", "--name-only", "HEAD"}),
                Not(HasSubstr(".tmp-")));
    EXPECT_EQ(PlainGit(where.integration, {"status", "--porcelain", "--ignored"}), "");
    EXPECT_EQ(state.execution->commit, PlainGit(where.integration, {"rev-parse", "HEAD"}));
  }
}

TEST(WaveFaultsTest, AUsersOwnFileNamedLikeALeftoverStays) {
  WaveProject p({{"one", ImplementationTask("one")}}, {{"a.txt", "base\n"}, {kLeftover, "mine\n"}});
  WaveGateway g(p.store());
  g.Script("one", Unchecked("b.txt", "first\n"));
  ASSERT_TRUE(g.runtime().runFlexibleWave(platform::Context(), {"one"}).ok());
  p.Change([](State& s) {
    s.runs["one"].status = "running";
    s.runs["one"].commit.clear();
  });
  const std::string old_tree = p.Team(p.Stored().runs.at("one").workspace);
  g.Script("one", WritingWorker("b.txt", "one\n"));
  g.runtime().workers_used = 0;
  ASSERT_TRUE(g.runtime().runFlexibleWave(platform::Context(), {"one"}).ok());
  EXPECT_EQ(*platform::ReadFile(old_tree + "/" + kLeftover), "mine\n");
  EXPECT_EQ(*platform::ReadFile(p.Team(p.Stored().execution->path) + "/" + kLeftover), "mine\n");
  EXPECT_EQ(p.Stored().runs.at("one").status, "passed");
}

// Workers whose git moves their tree off the task branch: the command asks,
// and when the user lets it run the run fails instead of reading "passed".
TEST(WaveFaultsTest, AWorkerThatLeavesItsBranchFailsAndIsNotMerged) {
  const std::vector<std::string> commands = {
      "git switch -c elsewhere",
      "git checkout -b elsewhere",
      "git branch -M main",
      "git symbolic-ref HEAD refs/heads/other",
  };
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    WaveProject p({{"one", ImplementationTask("one")}});
    WaveGateway g(p.store());
    std::vector<std::string> asked;
    agent::fakes::ScriptedGuard yes([&](const agent::fakes::ScriptedGuard::Asked& a) {
      asked.push_back(a.arguments);
      return platform::Result<std::string>(std::string());
    });
    g.runtime().worker_guard = &yes;
    ScriptedWorker w = WritingWorker("b.txt", "one\n");
    // The fixture's home holds a broken git configuration.
    w.commands = {"GIT_CONFIG_GLOBAL=/dev/null " + command};
    g.Script("one", w);
    auto result = g.runtime().runFlexibleWave(platform::Context(), {"one"});
    ASSERT_TRUE(result.ok()) << result.error().text();
    EXPECT_TRUE(result->is_error);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_THAT(asked[0], HasSubstr(command));
    const State state = p.Stored();
    const TaskRun& run = state.runs.at("one");
    EXPECT_EQ(run.status, "failed");
    EXPECT_FALSE(run.merged);
    EXPECT_THAT(run.output, HasSubstr("The worker left its task branch " + run.branch));
    EXPECT_TRUE(run.commit.empty());
    const std::string integration = p.Team(state.execution->path);
    EXPECT_FALSE(platform::FileExists(integration + "/b.txt"));
  }
}

// A QA attempt stopped after it wrote its test: the retry still counts the
// test as new, merges it and records it.
TEST(WaveFaultsTest, AQATestWrittenBeforeAStopIsMergedByTheRetry) {
  WaveProject p({{"one", ImplementationTask("one")}});
  WaveGateway g(p.store());
  g.Script("one", WritingWorker("b.txt", "one\n"));
  ASSERT_TRUE(g.runtime().runFlexibleWave(platform::Context(), {"one"}).ok());
  ASSERT_EQ(p.Stored().runs.at("one").status, "passed");

  auto [ctx, stop] = platform::Context::WithCancel(platform::Context());
  ScriptedWorker qa;
  qa.writes = {{"tests/b.test.js", "test('b', () => {});\n"}};
  qa.checks = {"test -f tests/b.test.js"};
  qa.before = [stop = stop](int step, const llm::RecordedRequest&) {
    if (step == 1) stop();  // the user stops the turn once the test is written
  };
  g.Script("verify", qa);
  g.runtime().workers_used = 0;
  auto stopped = g.runtime().runFlexibleWave(ctx, {"verify"});
  ASSERT_TRUE(stopped.ok()) << stopped.error().text();
  const TaskRun interrupted = p.Stored().runs.at("verify");
  ASSERT_EQ(interrupted.status, "interrupted");

  qa.writes.clear();  // the test is in the preserved tree already
  qa.before = nullptr;
  g.Script("verify", qa);
  g.runtime().workers_used = 0;
  auto retry = g.runtime().runFlexibleWave(platform::Context(), {"verify"});
  ASSERT_TRUE(retry.ok()) << retry.error().text();
  EXPECT_FALSE(retry->is_error) << retry->content.at(0).text;
  const State state = p.Stored();
  const TaskRun& run = state.runs.at("verify");
  EXPECT_EQ(run.status, "passed") << run.output;
  EXPECT_EQ(run.attempts, 2);
  EXPECT_EQ(run.qa_test_files, std::vector<std::string>{"tests/b.test.js"});
  const std::string integration = p.Team(state.execution->path);
  EXPECT_EQ(*platform::ReadFile(integration + "/tests/b.test.js"), "test('b', () => {});\n");
  EXPECT_EQ(state.execution->commit, PlainGit(integration, {"rev-parse", "HEAD"}));
  EXPECT_EQ(PlainGit(integration, {"merge-base", "--is-ancestor", run.commit, "HEAD"}), "");
  EXPECT_EQ(state.execution->verified_files.count("tests/b.test.js"), 1u);
}

// A continuation whose preparation ends before any worker starts, after its
// tree received the integration: the tree goes back to its preserve commit,
// so the recovery review still matches and the next wave continues it.
TEST(WaveFaultsTest, AContinuationCutOffBeforeItsWorkerStartsIsPutBack) {
  WaveProject p({{"one", ImplementationTask("one")},
                 {"two", ImplementationTask("two")},
                 {"three", ImplementationTask("three")}});
  int64_t used = 0;
  int started = 0;
  waveServices s;
  s.store = p.store();
  s.workers_used = &used;
  s.execute = [&](const platform::Context& ctx, const flexibleJob& job, TaskRun run) {
    ++started;
    EXPECT_TRUE(platform::WriteFile(job.root + "/" + job.id + ".txt", job.id + "\n", 0644).ok());
    platform::Result<std::string> commit = checkpoint(ctx, job.root, "Team task " + job.id);
    EXPECT_TRUE(commit.ok());
    run.commit = commit.ok() ? *commit : "";
    run.status = job.id == "one" && started == 1 ? "failed" : "passed";
    return jobOutcome{std::move(run), {}};
  };
  ASSERT_TRUE(runFlexibleWave(platform::Context(), s, {"one"}).ok());
  ASSERT_TRUE(runFlexibleWave(platform::Context(), s, {"two"}).ok());  // the integration moves on
  const std::string tree = p.Team(p.Stored().runs.at("one").workspace);
  platform::Result<std::string> hash = sourceHash(tree);
  ASSERT_TRUE(hash.ok());
  p.Change([&](State& st) {
    TaskRun& one = st.runs.at("one");
    one.stop_reason = "step_limit";
    one.recovery = Recovery{};
    one.recovery->plan.action = "continue";
    one.recovery->plan.summary = "finish";
    one.recovery->plan.next_steps = {"finish one"};
    one.recovery->source_hash = *hash;
    // "three" paused in a tree that is gone: its preparation fails after
    // the continuation of "one" was prepared.
    TaskRun& three = st.runs["three"];
    three.id = "5";
    three.status = "paused";
    three.stop_reason = "quota";
    three.attempts = 1;
    three.branch = "task-three-5";
    three.workspace = one.workspace.substr(0, one.workspace.rfind('/')) + "/three-5";
    three.commit = one.commit;
  });
  const std::string before = PlainGit(tree, {"rev-parse", "HEAD"});
  started = 0;
  used = 0;
  ASSERT_FALSE(runFlexibleWave(platform::Context(), s, {"one", "three"}).ok());
  EXPECT_EQ(started, 0);
  // The preserve commit stays; the merge of the integration is gone.
  EXPECT_EQ(PlainGit(tree, {"log", "-1", "--format=%s"}), "Preserve coordinator continuation one");
  EXPECT_EQ(PlainGit(tree, {"rev-parse", "HEAD^"}), before);
  EXPECT_FALSE(platform::FileExists(tree + "/two.txt"));
  EXPECT_EQ(PlainGit(tree, {"status", "--porcelain"}), "");
  EXPECT_EQ(*sourceHash(tree), *hash);

  p.Change([](State& st) { st.runs.erase("three"); });
  started = 1;  // the next attempt passes
  used = 0;
  auto continued = runFlexibleWave(platform::Context(), s, {"one"});
  ASSERT_TRUE(continued.ok()) << continued.error().text();
  const TaskRun run = p.Stored().runs.at("one");
  EXPECT_EQ(run.status, "passed") << run.output;
  EXPECT_EQ(run.recovery_trail.size(), 1u);
  EXPECT_EQ(run.workspace, p.Stored().runs.at("one").workspace);
  const std::string integration = p.Team(p.Stored().execution->path);
  EXPECT_EQ(*platform::ReadFile(integration + "/one.txt"), "one\n");
  EXPECT_EQ(*platform::ReadFile(integration + "/two.txt"), "two\n");
}

// A Stop during a wave of approved execution: the wave is not judged, no
// review goes to the coordinator, and the answer is the Stop with the lines
// of what was integrated.
TEST(WaveFaultsTest, AStopDuringApprovedExecutionIsAStop) {
  WaveProject p({{"one", ImplementationTask("one")}, {"two", ImplementationTask("two")}});
  WaveGateway g(p.store());
  auto [ctx, stop] = platform::Context::WithCancel(platform::Context());
  g.Script("one", WritingWorker("b.txt", "one\n"));
  ScriptedWorker two = WritingWorker("c.txt", "two\n");
  two.before = [&, stop = stop](int step, const llm::RecordedRequest&) {
    if (step != 0) return;
    // "one" is merged first; then the user stops the turn.
    for (int i = 0; i < 6000 && !p.Stored().runs.at("one").merged; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
  };
  g.Script("two", two);
  ApprovedRun ran = g.runtime().RunApproved(ctx);
  EXPECT_TRUE(ran.error.Is(ctx.Err())) << ran.error.text();
  EXPECT_EQ(ran.error.Find<ExecutionReview>(), nullptr);
  EXPECT_EQ(ran.text, "Verified and integrated one.");
  EXPECT_EQ(ran.dispatched, 2);
  const State state = p.Stored();
  EXPECT_EQ(state.runs.at("one").status, "passed");
  EXPECT_EQ(state.runs.at("two").status, "interrupted");
}

}  // namespace
}  // namespace devuvovidu
