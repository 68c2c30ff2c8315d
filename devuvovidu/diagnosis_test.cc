// The budget-stop diagnosis, on a run that really stopped at its step limit.
#include "devuvovidu/diagnosis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "devuvovidu/fingerprints.h"
#include "devuvovidu/pack.h"
#include "devuvovidu/recovery.h"
#include "devuvovidu/wave_testing.h"
#include "internal/agent/agent_testing.h"
#include "platform/files.h"

namespace devuvovidu {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using TaskRun = ::devuvovidu::Run;

// Has no read, write or checks lists, so the task names no files and no commands in advance.
const char* kTask = R"({"summary":"a","role":"implementation","acceptance":["works"]})";

// A usable continuation: it names a next step, without which the plan would be stored as blocked.
std::string ContinueReply() {
  return agent::fakes::ReplyBody(
      R"({"action":"continue","summary":"a.txt is written; the check was never run","next_steps":["run the check"]})");
}

// Every test starts from a real failed run made by a wave, with its work tree in place, not from a
// state written by hand.
class DiagnosisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The worker writes files until its 3-step budget runs out.
    ScriptedWorker endless;
    // Five writes against three steps, so the worker cannot finish within its limit.
    for (int i = 0; i < 5; ++i) endless.writes.push_back({"f" + std::to_string(i) + ".txt", "x"});
    g_.Script("a", endless);
    g_.runtime().max_steps = 3;
    auto wave = g_.runtime().runFlexibleWave(ctx_, {"a"});
    ASSERT_TRUE(wave.ok()) << wave.error().text();
    // A copy of the stored run, kept to compare its workspace, branch and id with later states.
    stopped_ = p_.Stored().runs.at("a");
    ASSERT_EQ(stopped_.status, "failed");
    ASSERT_EQ(stopped_.stop_reason, "step_limit");
    // The small limit was only for the first wave. Raising it and clearing the worker count keeps
    // that wave from using up what a test's own wave needs.
    g_.runtime().max_steps = 20;
    g_.runtime().workers_used = 0;
    tree_ = p_.Team(stopped_.workspace);
  }

  // Diagnosis requests answered by `replies` in order of their tool results.
  void Diagnose(std::vector<std::string> replies) {
    // The reply is picked by how many tool results the request already carries: 0 gives the first,
    // 1 the second. Past the end comes plain text, which is no recovery JSON. The replies are
    // captured by value because the handler outlives this call.
    g_.Otherwise([replies](const llm::RecordedRequest& r) {
      size_t step = ToolResults(r);
      return step < replies.size() ? replies[step] : agent::fakes::ReplyBody("nothing more");
    });
  }
  std::vector<llm::RecordedRequest> DiagnosisRequests() {
    std::vector<llm::RecordedRequest> out;
    for (auto& r : g_.gateway().Requests()) {
      // A diagnosis request is told from a worker's by this packet key.
      if (r.body.find("prior_summary") != std::string::npos) out.push_back(r);
    }
    return out;
  }

  // Declared before the gateway, which takes its store; members are built in this order and
  // destroyed in reverse.
  WaveProject p_{{{"a", kTask}}};
  WaveGateway g_{p_.store()};
  platform::Context ctx_;
  TaskRun stopped_;
  std::string tree_;
};

// Follows a plan through its whole life: made from two reads, stored, reused without a call,
// handed to the next worker and then moved to the run's trail.
TEST_F(DiagnosisTest, ContinueThenTheWaveContinuesInTheSameTree) {
  Diagnose({CallReply("r1", "read", {{"path", "f0.txt"}}),
            CallReply("r2", "read", {{"path", "f1.txt"}}), ContinueReply()});
  ASSERT_TRUE(g_.runtime().recoverBudgetTask(ctx_, "a").ok());
  // One diagnosis is charged, though it took three model calls.
  EXPECT_EQ(g_.runtime().recovery_used, 1);

  // The third call's request carries the notice, the second's does not.
  auto requests = DiagnosisRequests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_THAT(requests[2].body, HasSubstr("Two diagnostic calls remain, including this call."));
  EXPECT_THAT(requests[1].body, ::testing::Not(HasSubstr("Two diagnostic calls remain")));
  EXPECT_THAT(requests[0].body, HasSubstr(TeamPack().recovery_instructions.substr(0, 40)));

  TaskRun run = p_.Stored().runs.at("a");
  ASSERT_TRUE(run.recovery.has_value());
  const Recovery& r = *run.recovery;
  EXPECT_EQ(r.plan.action, "continue");
  EXPECT_THAT(r.plan.next_steps, ElementsAre("run the check"));
  // This equality is what lets the wave go on later; a differing hash would stop it.
  EXPECT_EQ(r.source_hash, *sourceHash(tree_));
  // The agent only read files and never called verify, so there is no check to record.
  EXPECT_TRUE(r.checks.empty());
  EXPECT_EQ(r.usage.calls, 3);
  EXPECT_TRUE(r.changed_files.empty());
  EXPECT_THAT(r.archive, StartsWith(".quarnel/team/recovery/a-" + stopped_.id + "-"));
  auto record = platform::ReadFile(p_.project().Path(r.archive));
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->back(), '}');

  // The reports: the coordinator's start, the diagnosis' reads, its record.
  std::vector<std::string> reports = g_.Reports();
  // Only the last four reports belong to the diagnosis; those before them come from the worker in
  // SetUp.
  std::vector<std::string> diagnosis(reports.end() - 4, reports.end());
  EXPECT_EQ(diagnosis[0], "coordinator-start-a|team");
  EXPECT_EQ(diagnosis[1], "r1|read");
  EXPECT_EQ(diagnosis[2], "r2|read");
  const std::string rid = r.archive.substr(std::string(".quarnel/team/recovery/").size());
  // Dropping the last five characters, the file's ending, leaves the recovery id used in the
  // report.
  EXPECT_EQ(diagnosis[3], "recovery-" + rid.substr(0, rid.size() - 5) + "|team");

  // A second call makes no model call.
  const size_t asked = g_.gateway().RequestCount();
  // The tree is unchanged, so the stored plan answers and neither the request count nor the budget
  // moves.
  ASSERT_TRUE(g_.runtime().recoverBudgetTask(ctx_, "a").ok());
  EXPECT_EQ(g_.gateway().RequestCount(), asked);
  EXPECT_EQ(g_.runtime().recovery_used, 1);

  // The wave continues in the same tree and branch with the plan.
  ScriptedWorker finish;
  finish.checks = {"test -f f0.txt"};
  g_.Script("a", finish);
  auto wave = g_.runtime().runFlexibleWave(ctx_, {"a"});
  ASSERT_TRUE(wave.ok()) << wave.error().text();
  EXPECT_FALSE(wave->is_error) << wave->content.at(0).text;
  EXPECT_EQ(g_.gateway().RequestCount(), asked + 2);  // the worker's two calls
  TaskRun next = p_.Stored().runs.at("a");
  EXPECT_EQ(next.status, "passed");
  EXPECT_EQ(next.attempts, 2);
  EXPECT_EQ(next.workspace, stopped_.workspace);
  EXPECT_EQ(next.branch, stopped_.branch);
  // The plan leaves the run's current slot once the next attempt has used it, so another stop at
  // the step limit would be diagnosed afresh.
  EXPECT_FALSE(next.recovery.has_value());
  ASSERT_EQ(next.recovery_trail.size(), 1u);
  EXPECT_EQ(next.recovery_trail[0], r);
  // The worker made two calls in this wave, so the second from the end is its first, the one that
  // opens with the packet.
  platform::Json packet = g_.PacketOf("a", g_.RequestsOf("a").size() - 2);
  EXPECT_EQ(packet["recovery_plan"]["action"], "continue");
  EXPECT_EQ(packet["recovery_plan"]["next_steps"][0], "run the check");
  EXPECT_EQ(packet["workspace"], tree_);
  EXPECT_THAT(PlainGit(tree_, {"log", "--format=%s", "-3"}),
              HasSubstr("Preserve coordinator continuation a"));
}

// The edit comes between the review and the wave, so the plan no longer describes the tree.
TEST_F(DiagnosisTest, SourceChangedAfterTheReviewFails) {
  Diagnose({CallReply("r1", "read", {{"path", "f0.txt"}}), ContinueReply()});
  ASSERT_TRUE(g_.runtime().recoverBudgetTask(ctx_, "a").ok());
  ASSERT_TRUE(platform::WriteFile(tree_ + "/f0.txt", "changed", 0644).ok());
  const size_t asked = g_.gateway().RequestCount();
  // The refusal is an error of the whole wave, not an error result for one task, and it comes
  // before any request.
  auto wave = g_.runtime().runFlexibleWave(ctx_, {"a"});
  ASSERT_FALSE(wave.ok());
  EXPECT_EQ(wave.error().text(),
            "worker source changed after coordinator review; review the preserved branch before "
            "retrying");
  EXPECT_EQ(g_.gateway().RequestCount(), asked);
  // A refused wave adds no attempt result: the run stays as the first wave left it.
  EXPECT_EQ(p_.Stored().runs.at("a").status, "failed");
}

// The stored block must also stop a later wave, not only the call that made it.
TEST_F(DiagnosisTest, ABlockedPlanHandsTheTaskBack) {
  Diagnose({CallReply("r1", "read", {{"path", "f0.txt"}}),
            agent::fakes::ReplyBody(R"({"action":"blocked","summary":"needs a database"})")});
  platform::Status s = g_.runtime().recoverBudgetTask(ctx_, "a");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "coordinator needs attention for a: needs a database");
  // Every later wave fails at once, without a model call.
  const size_t asked = g_.gateway().RequestCount();
  auto wave = g_.runtime().runFlexibleWave(ctx_, {"a"});
  ASSERT_FALSE(wave.ok());
  EXPECT_EQ(wave.error().text(), "coordinator needs attention for a: needs a database");
  EXPECT_EQ(g_.gateway().RequestCount(), asked);
}

// The reply parses and says "continue" but names no next steps, so the stored action differs from
// the one the model gave.
TEST_F(DiagnosisTest, AnUnusableReplyIsRecordedBlocked) {
  Diagnose({CallReply("r1", "read", {{"path", "f0.txt"}}),
            agent::fakes::ReplyBody(R"({"action":"continue","summary":"go on"})")});
  platform::Status s = g_.runtime().recoverBudgetTask(ctx_, "a");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(
      s.error().text(),
      "coordinator needs attention for a: coordinator continuation has no concrete next steps");
  TaskRun run = p_.Stored().runs.at("a");
  ASSERT_TRUE(run.recovery.has_value());
  EXPECT_EQ(run.recovery->plan.action, "blocked");
  EXPECT_TRUE(run.recovery->plan.next_steps.empty());
}

TEST_F(DiagnosisTest, SourceChangedDuringTheDiagnosisIsBlocked) {
  const std::string tree = tree_;
  // The handler edits the tree while answering the first request, which falls between the two
  // fingerprints. The model then still says "continue", so the blocked result can only come from
  // comparing the source.
  g_.Otherwise([tree](const llm::RecordedRequest& r) {
    if (ToolResults(r) == 0) {
      EXPECT_TRUE(platform::WriteFile(tree + "/f1.txt", "edited meanwhile", 0644).ok());
      return CallReply("r1", "read", {{"path", "f0.txt"}});
    }
    return ContinueReply();
  });
  platform::Status s = g_.runtime().recoverBudgetTask(ctx_, "a");
  ASSERT_FALSE(s.ok());
  TaskRun run = p_.Stored().runs.at("a");
  ASSERT_TRUE(run.recovery.has_value());
  EXPECT_EQ(run.recovery->plan.summary,
            "Application source changed during diagnosis: f1.txt. Review the preserved branch "
            "before continuing.");
  // Names only the edited file; f0.txt was read, and reading does not count as a change.
  EXPECT_THAT(run.recovery->changed_files, ElementsAre("f1.txt"));
}

// The count is set by hand to the limit, so the refusal is tested without running three diagnoses.
TEST_F(DiagnosisTest, TheFourthDiagnosisOfATurnIsRefused) {
  g_.runtime().recovery_used = 3;
  const size_t asked = g_.gateway().RequestCount();
  platform::Status s = g_.runtime().recoverBudgetTask(ctx_, "a");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "coordinator recovery budget reached (three diagnostic passes per batch)");
  EXPECT_EQ(g_.gateway().RequestCount(), asked);
  // With nothing stored, a turn with a fresh count can still diagnose this task.
  EXPECT_FALSE(p_.Stored().runs.at("a").recovery.has_value());
}

TEST_F(DiagnosisTest, ACancelledDiagnosisRecordsNothing) {
  auto [ctx, cancel] = platform::Context::WithCancel(ctx_);
  // Cancels from inside the first model request, after the budget was charged, and still returns a
  // valid reply. The init capture gives the handler its own copy of the cancel function.
  g_.Otherwise([cancel = cancel](const llm::RecordedRequest&) {
    cancel();
    return CallReply("r1", "read", {{"path", "f0.txt"}});
  });
  platform::Status s = g_.runtime().recoverBudgetTask(ctx, "a");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(platform::ErrCanceled())) << s.error().text();
  EXPECT_FALSE(p_.Stored().runs.at("a").recovery.has_value());
  struct stat st;
  // stat must fail: not even the recovery folder has been made.
  EXPECT_NE(::stat(p_.Team("recovery").c_str(), &st), 0);
  EXPECT_EQ(g_.runtime().recovery_used, 1);  // never given back
}

TEST_F(DiagnosisTest, OtherStopsAreLeftAlone) {
  // Only the reason changes and the status stays "failed", which shows that failure alone does not
  // start a diagnosis.
  p_.Change([](State& state) { state.runs["a"].stop_reason = "verification_failed"; });
  ASSERT_TRUE(g_.runtime().recoverBudgetTask(ctx_, "a").ok());
  EXPECT_TRUE(DiagnosisRequests().empty());
  EXPECT_EQ(g_.runtime().recovery_used, 0);
}

}  // namespace
}  // namespace devuvovidu
