// The refusals and the merge step of a wave, without workers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "devuvovidu/execution_testing.h"
#include "devuvovidu/git.h"
#include "devuvovidu/paths_testing.h"
#include "devuvovidu/wave.h"
#include "platform/files.h"

namespace devuvovidu {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Tables of inputs and exact error texts pin down the checks that can refuse a wave, with an empty
// text meaning acceptance. The later tests merge real branches in a temporary project: the fixture
// prepares an integration tree, a helper commits worker branches beside it, and mergeTaskBranch is
// called on that tree. They hold it to one contract: a merge that git rejects is an ordinary
// outcome with a failure text, and the tree's HEAD stays where it was.
TEST(WaveFormTest, BudgetAndDuplicates) {
  struct Case {
    std::vector<std::string> ids;
    int64_t used;
    std::string error;
  } cases[] = {
      {{}, 0, "parallel wave exceeds budget"},
      {{"a", "b", "c", "d"}, 0, "parallel wave exceeds budget"},
      {{"a", "b"}, 7, "parallel wave exceeds budget"},
      {{"a"}, 8, "parallel wave exceeds budget"},
      {{"a"}, 7, ""},
      {{"a", "b", "c"}, 5, ""},
      {{"a", "b", "a"}, 0, "duplicate task in parallel wave"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.ids) + " used " + std::to_string(c.used));
    platform::Status s = checkWaveBudget(c.ids, c.used);
    EXPECT_EQ(s.ok() ? "" : s.error().text(), c.error);
  }
}

TEST(WaveFormTest, ReadyAndSerial) {
  Status status;
  status.ready = {"a", "b", "s"};
  // "t" has an entry here but is absent from the ready list, while "x" in the cases below has
  // neither; both end in the readiness error.
  const std::map<std::string, platform::Json> tasks = {
      {"a", {{"summary", "a"}}},
      {"b", {{"summary", "b"}, {"serial", false}}},
      {"s", {{"summary", "s"}, {"serial", true}}},
      {"t", {{"summary", "t"}, {"serial", "yes"}}},
  };
  // The serial rule applies to waves of two or more, so "s" alone passes. With "a" first, "a"
  // clears both checks and the loop then stops at "s"; with "s" first it stops at once. Order must
  // not matter to the answer.
  struct Case {
    std::vector<std::string> ids;
    std::string error;
  } cases[] = {
      {{"a", "b"}, ""},
      {{"s"}, ""},
      {{"a", "s"}, "serial tasks must run alone"},
      {{"s", "a"}, "serial tasks must run alone"},
      {{"a", "x"}, "task x is not ready"},
      {{"t"}, "task t is not ready"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.ids));
    platform::Status s = checkWaveReady(status, c.ids, tasks);
    EXPECT_EQ(s.ok() ? "" : s.error().text(), c.error);
  }
}

TEST(WaveFormTest, StateValuesAreCheckedBeforeGit) {
  const std::string commit(40, 'a');
  // Builds a state that passes, then lets the case alter it, so an expected error can come only
  // from the value that case changed.
  auto with_run = [&](auto change) {
    State state;
    state.execution = ExecutionWorkspace{};
    state.execution->path = "execution/1/worktree";
    state.execution->branch = "team-1";
    state.execution->base_commit = commit;
    state.execution->commit = commit;
    devuvovidu::Run run;
    run.commit = commit;
    run.branch = "task-api-2";
    run.workspace = "execution/1/workers/api-2";
    state.runs["api"] = run;
    change(state);
    return state;
  };
  struct Case {
    const char* name;
    State state;
    std::string error;
  } cases[] = {
      {"all well-formed", with_run([](State&) {}), ""},
      {"option as commit", with_run([](State& s) { s.runs["api"].commit = "--upload-pack=x"; }),
       "team state holds an invalid git reference: --upload-pack=x"},
      {"option as branch", with_run([](State& s) { s.runs["api"].branch = "-D"; }),
       "team state holds an invalid git reference: -D"},
      {"escaping tree", with_run([](State& s) { s.runs["api"].workspace = "../../etc"; }),
       "team state holds an invalid workspace path: ../../etc"},
      {"execution commit", with_run([](State& s) { s.execution->commit = "HEAD~1"; }),
       "team state holds an invalid git reference: HEAD~1"},
      {"execution base", with_run([](State& s) { s.execution->base_commit = "-x"; }),
       "team state holds an invalid git reference: -x"},
      {"a released execution is replaced, not used", with_run([&](State& s) {
         // The applied commit is what makes the check skip this execution; without it, the "bad"
         // commit set next would be refused. The run of "api" is still checked and is well-formed.
         s.execution->applied_commit = commit;
         s.execution->commit = "bad";
       }),
       ""},
      {"runs of other tasks are not used",
       with_run([](State& s) { s.runs["other"].commit = "bad"; }), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "new" has no stored run in these states, so each accepted case also shows that a first
    // attempt passes. "other" is not requested, which is why its bad commit goes unnoticed.
    platform::Status s = checkWaveRefs(c.state, {"api", "new"});
    EXPECT_EQ(s.ok() ? "" : s.error().text(), c.error);
  }
}

// Gives each test its own project with a.txt committed as "base" and an integration tree made from
// it, so merges in one test cannot affect another.
class WaveMergeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p_.Write("a.txt", "base\n");
    store_ = OpenTestStore(p_.root());
    // The tree is prepared on the state that the store hands out under its lock. A failure here is
    // fatal to SetUp, so the test body does not run with an empty tree_.
    ASSERT_TRUE(store_
                    ->Locked([&](State& state) -> platform::Status {
                      auto tree = store_->prepareExecution(ctx_, state);
                      if (!tree.ok()) return tree.error();
                      tree_ = *tree;
                      return platform::OkStatus();
                    })
                    .ok());
  }

  // A worker branch from the integration head whose commit writes a.txt.
  std::string Branch(const std::string& name, const std::string& content) {
    // The name is part of the folder, so several branches can be checked out side by side in one
    // test.
    const std::string dir = p_.Path(".quarnel/team/execution/w-" + name);
    // HEAD is resolved in the integration tree at the time of the call: branches made before a
    // merge share one base, and a branch made after it would include that merge.
    EXPECT_TRUE(gitCommand(ctx_, tree_, {"worktree", "add", "-b", name, dir, "HEAD"}).ok());
    EXPECT_TRUE(platform::WriteFile(dir + "/a.txt", content, 0644).ok());
    EXPECT_TRUE(checkpoint(ctx_, dir, "Team task " + name + ": passed").ok());
    return dir;
  }

  // Members are built in this order and destroyed in reverse, so the git home is in place before
  // the project exists and outlives the store.
  BrokenGitHome home_;
  TempProject p_;
  std::shared_ptr<Store> store_;
  platform::Context ctx_;
  std::string tree_;
};

TEST_F(WaveMergeTest, FirstMergesSecondConflictsAndIsAborted) {
  // Both branches must be made before the first merge. They then change the same line of a.txt
  // from the same base, which forces the second merge to conflict.
  Branch("task-one-1", "one\n");
  Branch("task-two-2", "two\n");
  auto first = mergeTaskBranch(ctx_, tree_, "task-one-1");
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_TRUE(first->merged);
  EXPECT_EQ(first->head, PlainGit(tree_, {"rev-parse", "HEAD"}));
  // The first 30 characters are two names of 14 characters with a separator after each; the parent
  // hashes that follow vary and are cut off.
  EXPECT_EQ(PlainGit(tree_, {"log", "-1", "--format=%an|%cn|%P"}).substr(0, 30),
            "Varnoc AI Team|Varnoc AI Team|");
  // Parents are separated by a space, so a space means at least two. The branch descends directly
  // from HEAD, and without --no-ff git would fast-forward and leave a single parent.
  EXPECT_THAT(PlainGit(tree_, {"log", "-1", "--format=%P"}), HasSubstr(" "));  // a merge commit

  auto second = mergeTaskBranch(ctx_, tree_, "task-two-2");
  ASSERT_TRUE(second.ok()) << second.error().text();
  // A conflict is reported inside a successful result; the error result is kept for a merge that
  // could not be tried or undone.
  EXPECT_FALSE(second->merged);
  EXPECT_THAT(second->failure.text(), StartsWith("git merge --no-edit --no-ff task-two-2: "));
  EXPECT_THAT(second->failure.text(), HasSubstr("CONFLICT"));
  // Aborted: the tree is clean at the first merge, both branches kept.
  EXPECT_EQ(PlainGit(tree_, {"status", "--porcelain"}), "");
  EXPECT_EQ(PlainGit(tree_, {"rev-parse", "HEAD"}), first->head);
  EXPECT_EQ(*platform::ReadFile(tree_ + "/a.txt"), "one\n");
  EXPECT_THAT(PlainGit(tree_, {"branch", "--list", "task-*"}), HasSubstr("task-two-2"));
}

TEST_F(WaveMergeTest, AMergeGitRefusesBeforeItBeginsIsAFailureWithNothingToAbort) {
  // In a linked work tree .git is a file, so the real folder has to be asked for; that tree's
  // index.lock and MERGE_HEAD live there.
  const std::string git_folder = PlainGit(tree_, {"rev-parse", "--absolute-git-dir"});
  struct Case {
    const char* name;
    std::function<std::string()> plant;  // gives the branch to merge
    const char* says;                    // in git's text
  } cases[] = {
      {"a branch that no longer exists", [] { return std::string("task-gone-1"); },
       "not something we can merge"},
      {"an untracked file in the way",
       [&] {
         // This content equals the base, so new.txt, added below, is the branch's only difference
         // and a.txt cannot cause a failure of its own.
         const std::string dir = Branch("task-new-1", "base\n");
         EXPECT_TRUE(platform::WriteFile(dir + "/new.txt", "task\n", 0644).ok());
         EXPECT_TRUE(checkpoint(ctx_, dir, "Team task new: passed").ok());
         // The same path with other content, left untracked in the integration tree: git would
         // have to overwrite it to merge.
         EXPECT_TRUE(platform::WriteFile(tree_ + "/new.txt", "left over\n", 0644).ok());
         return std::string("task-new-1");
       },
       "untracked working tree files would be overwritten"},
      {"a stale lock",
       [&] {
         Branch("task-lock-1", "lock\n");
         // The lock goes into the integration tree's own git folder and blocks writes to that
         // index alone; the worker's tree has a separate one.
         EXPECT_TRUE(platform::WriteFile(git_folder + "/index.lock", "", 0644).ok());
         return std::string("task-lock-1");
       },
       "Unable to write index"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read before the case plants anything, so the comparison after the merge covers the planting
    // as well.
    const std::string head = PlainGit(tree_, {"rev-parse", "HEAD"});
    const std::string branch = c.plant();
    // mergeTaskBranch fills this only when a begun merge can be neither aborted nor forgotten, so
    // it must stay empty here.
    platform::Error merge_failure;
    auto merged = mergeTaskBranch(ctx_, tree_, branch, &merge_failure);
    ASSERT_TRUE(merged.ok()) << merged.error().text();
    EXPECT_FALSE(merged->merged);
    EXPECT_THAT(merged->failure.text(), StartsWith("git merge --no-edit --no-ff " + branch + ": "));
    EXPECT_THAT(merged->failure.text(), HasSubstr(c.says));
    EXPECT_FALSE(merge_failure);  // no abort was tried, none failed
    EXPECT_EQ(PlainGit(tree_, {"rev-parse", "HEAD"}), head);
    // Holds whether git never began the merge or mergeTaskBranch dropped a begun one with --quit;
    // a leftover MERGE_HEAD would make git refuse the next merge.
    EXPECT_FALSE(platform::FileExists(git_folder + "/MERGE_HEAD"));
    (void)::unlink((git_folder + "/index.lock").c_str());
    (void)::unlink((tree_ + "/new.txt").c_str());
  }
}

TEST_F(WaveMergeTest, ABranchThatIsNoTeamBranchNeverReachesGit) {
  // Passed on to git merge, this name would be read as an option. The branch check comes first, so
  // the answer is an error result and not an outcome with merged false.
  auto merged = mergeTaskBranch(ctx_, tree_, "--abort");
  ASSERT_FALSE(merged.ok());
  EXPECT_EQ(merged.error().text(), "team state holds an invalid git reference: --abort");
}

}  // namespace
}  // namespace devuvovidu
