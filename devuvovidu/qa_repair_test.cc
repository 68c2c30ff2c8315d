// Independent QA in a wave, and the repair from its findings.
#include "devuvovidu/qa_repair.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "devuvovidu/fingerprints.h"
#include "devuvovidu/source_files.h"
#include "devuvovidu/wave_testing.h"
#include "platform/files.h"

namespace devuvovidu {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using TaskRun = ::devuvovidu::Run;

// A minimal task pair: the QA task depends on the build task, so a QA wave needs a passed build
// first.
const char* kBuild = R"({"summary":"build","role":"implementation","acceptance":["works"]})";
const char* kQA =
    R"({"summary":"check","role":"qa","acceptance":["checked"],"depends_on":["build"]})";

// A worker that writes one file and records one shell check. The check decides whether the run has
// a failure: testing for the file just written passes, testing for another missing file fails.
ScriptedWorker Worker(std::string path, std::string content, std::string check) {
  ScriptedWorker w;
  w.writes = {{std::move(path), std::move(content)}};
  w.checks = {std::move(check)};
  return w;
}

// Holds a project with a plan of tasks and a scripted gateway. Tests call Build before using
// integration_, which is empty until then.
class QATest : public ::testing::Test {
 public:  // the case tables change the fixture through lambdas
  explicit QATest(std::vector<std::pair<std::string, std::string>> tasks = {{"build", kBuild},
                                                                            {"verify", kQA}})
      : p_(tasks), g_(p_.store()) {}

  // Runs the implementation task to a passed state, so that QA has something merged to look at.
  // The ASSERTs return only from this helper.
  void Build() {
    g_.Script("build", Worker("a.txt", "built\n", "test -f a.txt"));
    auto wave = g_.runtime().runFlexibleWave(ctx_, {"build"});
    ASSERT_TRUE(wave.ok()) << wave.error().text();
    // A wave can return a result and still report failed tasks in it, hence both tests.
    ASSERT_FALSE(wave->is_error) << wave->content.at(0).text;
    integration_ = p_.Team(p_.Stored().execution->path);
  }

  // Declared before g_, which is constructed from this project's store.
  WaveProject p_;
  WaveGateway g_;
  platform::Context ctx_;
  std::string integration_;
};

// Follows a QA run that adds nothing but a test file: the run passes, its test reaches the
// integration tree and the execution record moves along.
TEST_F(QATest, OnlyNewTestsAreMergedWithAMergeCommitAndVerifyTheFiles) {
  Build();
  // Taken before the QA wave, because it must turn up as the first parent of the merge commit.
  const std::string before = PlainGit(integration_, {"rev-parse", "HEAD"});
  g_.Script("verify", Worker("tests/a_test.js", "test('a')\n", "test -f tests/a_test.js"));
  auto wave = g_.runtime().runFlexibleWave(ctx_, {"verify"});
  ASSERT_TRUE(wave.ok()) << wave.error().text();
  EXPECT_FALSE(wave->is_error) << wave->content.at(0).text;
  const State state = p_.Stored();
  const TaskRun& qa = state.runs.at("verify");
  EXPECT_EQ(qa.status, "passed");
  EXPECT_THAT(qa.qa_test_files, ElementsAre("tests/a_test.js"));
  // The flag stays false for a QA run even though its commit was merged, so merged alone does not
  // tell whether the tests arrived.
  EXPECT_FALSE(qa.merged);
  // A merge commit with the test, and the verified listing of the result.
  EXPECT_EQ(PlainGit(integration_, {"log", "-1", "--format=%P"}), before + " " + qa.commit);
  // The recorded commit must follow the merge, or later work would start from the tree without the
  // new test.
  EXPECT_EQ(state.execution->commit, PlainGit(integration_, {"rev-parse", "HEAD"}));
  EXPECT_EQ(*platform::ReadFile(integration_ + "/tests/a_test.js"), "test('a')\n");
  EXPECT_EQ(state.execution->verified_files, *sourceFiles(integration_));
  EXPECT_EQ(state.execution->verified_files.count("tests/a_test.js"), 1u);
  // The change summary went to the QA worker.
  EXPECT_THAT(g_.PacketOf("verify")["change_summary"].get<std::string>(),
              StartsWith("1 application source files changed."));
}

// Two QA tasks that both depend only on build, so one wave can run them side by side.
class TwoQATest : public QATest {
 public:  // the case tables change the fixture through lambdas
  TwoQATest() : QATest({{"build", kBuild}, {"verify", kQA}, {"review", kQA}}) {}
};

// Forces an order on two parallel QA runs. The first to merge changes the tree the second one
// judged, so the second must fail although its own check passes.
TEST_F(TwoQATest, ATaskMergedFirstMakesTheOtherQAVerifyAgain) {
  Build();
  const std::string head = PlainGit(integration_, {"rev-parse", "HEAD"});
  g_.Script("verify", Worker("tests/a_test.js", "test('a')\n", "test -f tests/a_test.js"));
  ScriptedWorker late = Worker("tests/b_test.js", "test('b')\n", "test -f tests/b_test.js");
  const std::string integration = integration_;
  // Captures copies of the path and the head, since the hook is called later, during the wave.
  // Other steps pass straight through; step 2 polls until HEAD moves, at most 600 times 100 ms,
  // about a minute.
  late.before = [integration, head](int step, const llm::RecordedRequest&) {
    if (step != 2) return;
    // Report only once the other QA task's tests are merged.
    for (int i = 0; i < 600 && PlainGit(integration, {"rev-parse", "HEAD"}) == head; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  };
  g_.Script("review", late);
  auto wave = g_.runtime().runFlexibleWave(ctx_, {"verify", "review"});
  ASSERT_TRUE(wave.ok()) << wave.error().text();
  // One failed task makes the whole wave an error, even with the other one passed.
  EXPECT_TRUE(wave->is_error);
  const State state = p_.Stored();
  EXPECT_EQ(state.runs.at("verify").status, "passed");
  EXPECT_EQ(state.runs.at("review").status, "failed");
  EXPECT_EQ(state.runs.at("review").output,
            "Integration changed during QA; verify the combined result again.");
  // The listing keeps the first task's test; the failure of the second does not undo that merge.
  EXPECT_EQ(state.execution->verified_files.count("tests/a_test.js"), 1u);
}

// Starts each test from a passed build and a QA run with findings, the state in which a repair is
// allowed.
class RepairTest : public QATest {
 public:  // the case tables change the fixture through lambdas
  // The virtual hook runs Build itself, so tests of this fixture do not call it again.
  void SetUp() override {
    Build();
    // QA adds a test and records a failing check: findings.
    ScriptedWorker qa = Worker("tests/a_test.js", "test('a')\n", "test -f missing.txt");
    // A blocked outcome together with the failing check is what ends the run with qa_findings, as
    // asserted below.
    qa.report = R"({"outcome":"blocked","summary":"a.txt lacks the greeting","blockers":["x"]})";
    g_.Script("verify", qa);
    auto wave = g_.runtime().runFlexibleWave(ctx_, {"verify"});
    ASSERT_TRUE(wave.ok()) << wave.error().text();
    const TaskRun run = p_.Stored().runs.at("verify");
    ASSERT_EQ(run.stop_reason, "qa_findings") << run.output;
    qa_tree_ = p_.Team(run.workspace);
    // The setup waves may have used workers; with zero the budget cannot decide a case by
    // accident.
    g_.runtime().workers_used = 0;
  }
  std::string qa_tree_;
};

// Each case breaks one precondition of a state that is otherwise repairable, then expects that
// precondition's message. As the checks run in a fixed order, a change must leave the earlier ones
// satisfied.
TEST_F(RepairTest, Refusals) {
  const std::string stored = *platform::ReadFile(p_.Team("state.json"));
  struct Case {
    const char* name;
    // Null where the ids alone cause the refusal and the state stays as it is.
    std::function<void(State&, RepairTest&)> change;
    std::string id, qa_id;
    std::string error;
  } cases[] = {
      {"the same task twice", nullptr, "verify", "verify",
       "invalid repair target or worker budget exhausted"},
      {"eight workers used", [](State&, RepairTest& t) { t.g_.runtime().workers_used = 8; },
       "build", "verify", "invalid repair target or worker budget exhausted"},
      {"a QA task as the implementation", nullptr, "verify", "build",
       "repair requires recorded QA findings and an existing approved implementation task"},
      {"a QA run that passed", [](State& s, RepairTest&) { s.runs["verify"].status = "passed"; },
       "build", "verify",
       "repair requires recorded QA findings and an existing approved implementation task"},
      {"QA changed source",
       [](State& s, RepairTest&) { s.runs["verify"].stop_reason = "qa_source_changed"; }, "build",
       "verify",
       "repair requires recorded QA findings and an existing approved implementation task"},
      {"no implementation run", [](State& s, RepairTest&) { s.runs.erase("build"); }, "build",
       "verify",
       "repair requires recorded QA findings and an existing approved implementation task"},
      {"a fourth repair", [](State& s, RepairTest&) { s.runs["verify"].qa_repair_rounds = 3; },
       "build", "verify", "QA repair budget reached; review findings before another attempt"},
      {"a failed implementation with three attempts",
       [](State& s, RepairTest&) {
         // Both fields are needed: with status passed the attempt limit is not applied, and the
         // repair would go ahead.
         s.runs["build"].status = "failed";
         s.runs["build"].attempts = 3;
       },
       "build", "verify", "QA repair budget reached; review findings before another attempt"},
      {"no failed check",
       [](State& s, RepairTest&) {
         // One failed check is enough for a repair, so all of them have to be turned to passed.
         for (Check& c : s.runs["verify"].checks) c.passed = true;
       },
       "build", "verify", "QA repair requires an actual failed recorded check"},
      {"the QA tree changed",
       [](State&, RepairTest& t) {
         // Edits the file but leaves the recorded hash, so the hash comparison refuses first.
         ASSERT_TRUE(platform::WriteFile(t.qa_tree_ + "/tests/a_test.js", "changed", 0644).ok());
       },
       "build", "verify", "QA source changed since findings were recorded"},
      {"application changes in the QA tree",
       [](State& s, RepairTest& t) {
         // Records the hash of the edited tree too. Otherwise the case would stop at the changed
         // source check and never reach the comparison with the integration tree.
         ASSERT_TRUE(platform::WriteFile(t.qa_tree_ + "/a.txt", "qa edit", 0644).ok());
         s.runs["verify"].reviewed_source_hash = *sourceHash(t.qa_tree_);
       },
       "build", "verify", "QA branch contains application changes; repair cannot reuse it"},
      {"a changed plan", [](State& s, RepairTest& t) { t.p_.store()->RemoveApproval(s, "spec"); },
       "build", "verify", "repair requires an unchanged approved flexible plan"},
      {"a bad QA commit", [](State& s, RepairTest&) { s.runs["verify"].commit = "-x"; }, "build",
       "verify", "team state holds an invalid git reference: -x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read before the change, because two cases edit these files and the next case needs them as
    // QA left them.
    const std::string test_file = *platform::ReadFile(qa_tree_ + "/tests/a_test.js");
    const std::string app_file = *platform::ReadFile(qa_tree_ + "/a.txt");
    if (c.change) p_.Change([&](State& s) { c.change(s, *this); });
    // Taken after the case's own change, so the comparison below sees only what the refused repair
    // wrote.
    const std::string changed = *platform::ReadFile(p_.Team("state.json"));
    auto result = g_.runtime().repairFromQA(ctx_, c.id, c.qa_id);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(), c.error);
    EXPECT_EQ(*platform::ReadFile(p_.Team("state.json")), changed);  // nothing changed
    // Back to the findings.
    ASSERT_TRUE(platform::WriteFile(p_.Team("state.json"), stored, 0600).ok());
    ASSERT_TRUE(platform::WriteFile(qa_tree_ + "/tests/a_test.js", test_file, 0644).ok());
    ASSERT_TRUE(platform::WriteFile(qa_tree_ + "/a.txt", app_file, 0644).ok());
    // The case with eight workers would otherwise make later cases fail on the budget.
    g_.runtime().workers_used = 0;
  }
}

// Runs the whole path: the findings reopen the passed build task, and one wave repairs and merges
// it.
TEST_F(RepairTest, AWaveStartsFromTheQACommit) {
  // Plants a release approval so that its removal by the repair can be seen.
  p_.Change([&](State& s) { ASSERT_TRUE(p_.store()->SetApproval(s, "release", "x").ok()); });
  // Kept from before the repair, for the commit that the repaired tree must contain.
  const TaskRun qa = p_.Stored().runs.at("verify");
  // This check looks for the QA test, which the worker does not write itself, so it passes only in
  // a tree that already has it.
  g_.Script("build", Worker("a.txt", "built with greeting\n", "test -f tests/a_test.js"));
  auto result = g_.runtime().repairFromQA(ctx_, "build", "verify");
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_FALSE(result->is_error) << result->content.at(0).text;
  const State state = p_.Stored();
  const TaskRun& build = state.runs.at("build");
  EXPECT_EQ(build.status, "passed");
  EXPECT_EQ(build.attempts, 1);  // a passed task starts its count afresh
  EXPECT_EQ(build.repair_from, "verify");
  // Reopening sets merged to false, so true here comes from the new wave and not from the first
  // build.
  EXPECT_TRUE(build.merged);
  EXPECT_EQ(state.runs.at("verify").qa_repair_rounds, 1);
  EXPECT_EQ(state.approvals.count("release"), 0u);
  // The worker's tree started at the QA commit: the test came along.
  platform::Json packet = g_.PacketOf("build", g_.RequestsOf("build").size() - 2);
  EXPECT_EQ(packet["qa_repair"]["qa_id"], "verify");
  EXPECT_EQ(packet["qa_repair"]["instruction"], std::string(kQARepairInstruction));
  // The brief comes first and the QA report follows directly, with no separator added.
  EXPECT_THAT(packet["previous_attempt"]["summary"].get<std::string>(),
              StartsWith(std::string(kQARepairBrief) + "{\"outcome\":\"blocked\""));
  EXPECT_EQ(PlainGit(p_.Team(build.workspace), {"merge-base", "--is-ancestor", qa.commit, "HEAD"}),
            "");
  EXPECT_EQ(*platform::ReadFile(integration_ + "/tests/a_test.js"), "test('a')\n");
}

}  // namespace
}  // namespace devuvovidu
