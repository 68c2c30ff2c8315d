// Retries within waves: from a failed commit, from a pause, from a tree an
// interrupted worker left without a commit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devuvovidu/wave.h"
#include "devuvovidu/wave_testing.h"
#include "platform/files.h"

namespace devuvovidu {
namespace {

using ::testing::HasSubstr;
using TaskRun = ::devuvovidu::Run;

// Completes without any recorded check: "verification_failed", committed.
ScriptedWorker Unverified(std::string path, std::string content) {
  ScriptedWorker w = WritingWorker(std::move(path), std::move(content));
  w.checks.clear();
  return w;
}

// Both tasks live in one project whose state and git trees last from wave to wave, so a test runs
// a first wave, may edit the stored state, and then runs a second wave that meets what the first
// left. p_ stands before g_ because g_ is built from p_'s store.
class WaveRetryTest : public ::testing::Test {
 protected:
  WaveProject p_{{{"one", ImplementationTask("one")}, {"two", ImplementationTask("two")}}};
  WaveGateway g_{p_.store()};
  platform::Context ctx_;

  platform::Result<tools::Result> Wave(const std::vector<std::string>& ids) {
    // The preparation adds the number of its jobs to workers_used; the reset keeps a retry from
    // being charged on top of the first wave.
    g_.runtime().workers_used = 0;
    return g_.runtime().runFlexibleWave(ctx_, ids);
  }
  // Needs a wave to have run before, since it follows the execution in the stored state.
  std::string Integration() { return p_.Team(p_.Stored().execution->path); }
};

TEST_F(WaveRetryTest, ARetryFromAFailedCommitMergesTheIntegrationIntoItsNewTree) {
  g_.Script("one", WritingWorker("b.txt", "one\n"));
  g_.Script("two", Unverified("c.txt", "two\n"));
  ASSERT_TRUE(Wave({"one", "two"}).ok());
  const TaskRun failed = p_.Stored().runs.at("two");
  ASSERT_EQ(failed.stop_reason, "verification_failed");
  // A run that has not passed but has a commit gives the retry its base: the new tree starts there
  // instead of at HEAD, and the integration is then merged into it.
  ASSERT_FALSE(failed.commit.empty());

  g_.Script("two", WritingWorker("c.txt", "two again\n"));
  auto retry = Wave({"two"});
  ASSERT_TRUE(retry.ok()) << retry.error().text();
  EXPECT_FALSE(retry->is_error) << retry->content.at(0).text;
  const TaskRun run = p_.Stored().runs.at("two");
  EXPECT_EQ(run.attempts, 2);
  // Branch and tree names end in the run id, which is new for this retry.
  EXPECT_NE(run.branch, failed.branch);
  EXPECT_NE(run.workspace, failed.workspace);
  const std::string tree = p_.Team(run.workspace);
  // The new tree started at the failed attempt's commit and gained the
  // integration's work before the worker began.
  EXPECT_EQ(PlainGit(tree, {"merge-base", "--is-ancestor", failed.commit, "HEAD"}), "");
  // Counted back from the end to land in the retry's requests; the previous_attempt read below is
  // put into a packet only when the task has an earlier run.
  platform::Json packet = g_.PacketOf("two", g_.RequestsOf("two").size() - 3);
  EXPECT_FALSE(packet.contains("merge_conflicts"));
  EXPECT_EQ(packet["previous_attempt"]["stop_reason"], "verification_failed");
  EXPECT_EQ(packet["workspace"], tree);
  EXPECT_EQ(*platform::ReadFile(tree + "/b.txt"), "one\n");
  EXPECT_EQ(*platform::ReadFile(Integration() + "/c.txt"), "two again\n");
}

TEST_F(WaveRetryTest, AConflictingRetryListsTheConflictsInThePacket) {
  g_.Script("one", WritingWorker("a.txt", "one\n"));
  g_.Script("two", WritingWorker("a.txt", "two\n"));
  auto first = Wave({"one", "two"});
  ASSERT_TRUE(first.ok()) << first.error().text();
  const State state = p_.Stored();
  // Either worker may be merged first, so the stored state decides which task has to retry.
  const std::string loser = state.runs.at("one").merged ? "two" : "one";
  const TaskRun failed = state.runs.at(loser);
  ASSERT_THAT(failed.output, HasSubstr("Merge conflict"));

  g_.Script(loser, WritingWorker("a.txt", "resolved\n"));
  auto retry = Wave({loser});
  ASSERT_TRUE(retry.ok()) << retry.error().text();
  platform::Json packet = g_.PacketOf(loser, g_.RequestsOf(loser).size() - 3);
  // The preparation does not abort the failed merge. It leaves it open in the worker's tree and
  // hands over the unmerged paths, here the one file both tasks wrote.
  EXPECT_EQ(packet["merge_conflicts"], "a.txt");
  // The worker resolved it in its tree; its branch now merges.
  const TaskRun run = p_.Stored().runs.at(loser);
  EXPECT_EQ(run.status, "passed") << run.output;
  EXPECT_TRUE(run.merged);
  EXPECT_EQ(*platform::ReadFile(Integration() + "/a.txt"), "resolved\n");
}

TEST_F(WaveRetryTest, APausedRunResumesInItsTreeWithItsChecksAndAttempt) {
  g_.Script("one", Unverified("b.txt", "one\n"));
  ASSERT_TRUE(Wave({"one"}).ok());
  Check earlier;
  earlier.command = "npm test";
  earlier.output = "quota hit before the end";
  // The first wave supplied a real tree, branch and commit; only the fields that make the run a
  // paused one are edited, so the resume has something to return to.
  p_.Change([&](State& s) {
    TaskRun& r = s.runs["one"];
    r.status = "paused";
    r.stop_reason = "quota";
    r.checks = {earlier};
    r.qa_test_files = {"tests/x_test.js"};
  });
  const TaskRun paused = p_.Stored().runs.at("one");

  g_.Script("one", WritingWorker("b.txt", "one, finished\n"));
  auto resumed = Wave({"one"});
  ASSERT_TRUE(resumed.ok()) << resumed.error().text();
  const TaskRun run = p_.Stored().runs.at("one");
  // A pause spends no attempt: the count is carried over as it was, where a failed run would have
  // gone up by one.
  EXPECT_EQ(run.attempts, paused.attempts);
  EXPECT_EQ(run.workspace, paused.workspace);
  EXPECT_EQ(run.branch, paused.branch);
  ASSERT_GE(run.checks.size(), 2u);
  // The new run begins with the paused run's checks, and those of the resumed worker follow them.
  EXPECT_EQ(run.checks[0], earlier);
  EXPECT_EQ(run.qa_test_files, paused.qa_test_files);
  EXPECT_NE(run.id, paused.id);
  EXPECT_EQ(run.status, "passed") << run.output;
}

TEST_F(WaveRetryTest, AnUncommittedTreeIsPreservedFirst) {
  g_.Script("one", Unverified("b.txt", "one\n"));
  ASSERT_TRUE(Wave({"one"}).ok());
  const TaskRun before = p_.Stored().runs.at("one");
  const std::string old_tree = p_.Team(before.workspace);
  // A worker that died mid-way: "running", its last edit not committed.
  ASSERT_TRUE(platform::WriteFile(old_tree + "/wip.txt", "half done\n", 0644).ok());
  p_.Change([](State& s) {
    s.runs["one"].status = "running";
    // A workspace without a commit is what makes the preparation commit the old tree before it
    // builds the new one.
    s.runs["one"].commit.clear();
  });

  g_.Script("one", WritingWorker("b.txt", "one, finished\n"));
  auto retry = Wave({"one"});
  ASSERT_TRUE(retry.ok()) << retry.error().text();
  EXPECT_EQ(PlainGit(old_tree, {"log", "-1", "--format=%an|%s"}),
            "Varnoc AI Team|Preserve interrupted task one");
  const TaskRun run = p_.Stored().runs.at("one");
  EXPECT_EQ(run.attempts, 2);
  // The preserve commit is the base of the new tree, which is how the unfinished file reaches it.
  EXPECT_EQ(*platform::ReadFile(p_.Team(run.workspace) + "/wip.txt"), "half done\n");
}

}  // namespace
}  // namespace devuvovidu
