// A reused integration work tree is checked, and repaired after a crash
// inside a merge, before a wave starts; real git throughout.
#include "devuvovidu/integration_tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "devuvovidu/execution_testing.h"
#include "devuvovidu/git.h"
#include "devuvovidu/paths_testing.h"
#include "devuvovidu/store.h"
#include "devuvovidu/wave.h"
#include "devuvovidu/wave_testing.h"
#include "platform/files.h"

namespace devuvovidu {
namespace {

using ::testing::HasSubstr;

// A project with a prepared build workspace.
struct Workspace {
  // The first Prepare creates the execution record, so the tree's path can be read from the state
  // only afterwards. A test's next Prepare then exercises reuse.
  Workspace() {
    p.Write("a.txt", "base\n");
    store = OpenTestStore(p.root());
    EXPECT_TRUE(Prepare().ok());
    tree = p.Path(".quarnel/team/" + state.execution->path);
    git_folder = PlainGit(tree, {"rev-parse", "--absolute-git-dir"});
  }

  // The callback returns OK even when prepareExecution fails, so the state is copied either way
  // and the failure travels in `out`. Tests can therefore inspect the state after a refused
  // repair.
  platform::Result<std::string> Prepare() {
    platform::Result<std::string> out = platform::Error::New("not run");
    platform::Status s = store->Locked([&](State& st) -> platform::Status {
      out = store->prepareExecution(platform::Context(), st);
      state = st;
      return platform::OkStatus();
    });
    if (!s.ok()) return s.error();
    return out;
  }

  // Persists the commit, so that the next Prepare compares the tree with this record instead of
  // the one made at creation.
  void Record(const std::string& commit) {
    ASSERT_TRUE(store
                    ->Locked([&](State& st) {
                      st.execution->commit = commit;
                      state = st;
                      return store->Persist(st);
                    })
                    .ok());
  }

  std::string Git(std::vector<std::string> args) const {
    return PlainGit(tree, WithCommitter(args));
  }

  // A task branch from the recorded commit that writes a.txt.
  void TaskBranch(const std::string& name, const std::string& content) const {
    // The branch starts at the tree's current HEAD, so call this before any merge moves it. The
    // branch gets its own linked work tree, which stays in place and keeps the branch checked out
    // there.
    Git({"branch", name});
    const std::string worker = p.Path(".quarnel/team/" + name);
    Git({"worktree", "add", "-q", worker, name});
    ASSERT_TRUE(platform::WriteFile(worker + "/a.txt", content, 0644).ok());
    PlainGit(worker, WithCommitter({"commit", "-q", "-am", name}));
  }

  TempProject p;
  std::shared_ptr<Store> store;
  // A copy from the latest Prepare or Record, not a live view of the store.
  State state;
  std::string tree, git_folder;
};

// Each case damages a fresh workspace in its own way and calls Prepare again. All must reach the
// same end: recorded commit and branch, clean tree, "baseline" at the base commit.
TEST(IntegrationTreeTest, WhatACrashLeftIsRepairedBeforeReuse) {
  BrokenGitHome home;
  struct Case {
    const char* name;
    std::function<void(Workspace&)> crash;
    std::string content;  // a.txt after the repair
  } cases[] = {
      {"an unfinished merge",
       [](Workspace& w) {
         w.TaskBranch("task-a-1", "a\n");
         // Leaves MERGE_HEAD and a staged a.txt while the branch itself has not moved, so aborting
         // the merge is enough.
         w.Git({"merge", "--no-ff", "--no-commit", "task-a-1"});
       },
       "base\n"},
      {"a conflicted merge on a branch ahead of its record",
       [](Workspace& w) {
         w.TaskBranch("task-a-1", "a\n");
         // Both branches are made before the first merge, so they change the same line from the
         // same base and the second merge conflicts.
         w.TaskBranch("task-b-1", "b\n");
         w.Git({"merge", "--no-ff", "--no-edit", "task-a-1"});
         // Aborting this merge leads back only to the unrecorded merge of task-a-1, which still
         // has "a" in a.txt. The branch must also be moved back to its record to give "base".
         platform::Result<std::string> conflict =
             gitCommand(platform::Context(), w.tree, {"merge", "--no-ff", "--no-edit", "task-b-1"});
         EXPECT_FALSE(conflict.ok());
       },
       "base\n"},
      {"a stale index.lock",
       [](Workspace& w) {
         ASSERT_TRUE(platform::WriteFile(w.git_folder + "/index.lock", "", 0644).ok());
       },
       "base\n"},
      {"a lock and an unfinished merge",
       [](Workspace& w) {
         w.TaskBranch("task-a-1", "a\n");
         w.Git({"merge", "--no-ff", "--no-commit", "task-a-1"});
         // Git cannot write the index while this file exists, so the abort works only if the locks
         // are removed first.
         ASSERT_TRUE(platform::WriteFile(w.git_folder + "/index.lock", "", 0644).ok());
       },
       "base\n"},
      {"a merge made but not recorded",
       [](Workspace& w) {
         w.TaskBranch("task-a-1", "a\n");
         // The tree is clean and no merge is open; only comparing the branch with the recorded
         // commit reveals the difference.
         w.Git({"merge", "--no-ff", "--no-edit", "task-a-1"});
       },
       "base\n"},
      {"a branch behind its record",
       [](Workspace& w) {
         w.TaskBranch("task-a-1", "a\n");
         w.Git({"merge", "--no-ff", "--no-edit", "task-a-1"});
         // Recorded while HEAD is still the merge. The reset then moves the branch back to the
         // base, and the repair must go forward to the record, hence "a" as the expected content.
         w.Record(w.Git({"rev-parse", "HEAD"}));
         w.Git({"reset", "-q", "--hard", w.state.execution->base_commit});
       },
       "a\n"},
      {"changed tracked files",
       [](Workspace& w) {
         // The refs are all correct here, so the reset depends on the status check alone.
         ASSERT_TRUE(platform::WriteFile(w.tree + "/a.txt", "half merged\n", 0644).ok());
       },
       "base\n"},
      {"another branch checked out",
       [](Workspace& w) {
         w.TaskBranch("task-a-1", "a\n");
         // A new name is needed because task-a-1 is already checked out in its worker tree. The
         // repair points HEAD back without touching files, and the hard reset then restores a.txt.
         w.Git({"checkout", "-q", "-b", "elsewhere", "task-a-1"});
       },
       "base\n"},
      {"the integration branch renamed",
       [](Workspace& w) {
         // Git moves the tree's HEAD along with the rename, so the recorded branch no longer
         // exists and has to be created again.
         w.Git({"branch", "-m", w.state.execution->branch, "team-1"});
       },
       "base\n"},
      {"baseline re-pointed and renamed",
       [](Workspace& w) {
         w.TaskBranch("task-a-1", "a\n");
         // Only the ref moves; the snapshot's files and index stay at the base commit. That is why
         // its status is clean once "baseline" points back, without a reset there.
         w.Git({"update-ref", "refs/heads/baseline", "task-a-1"});
         w.Git({"branch", "-m", "baseline", "elsewhere"});
       },
       "base\n"},
      {"stale locks of every kind",
       [](Workspace& w) {
         w.TaskBranch("task-a-1", "a\n");
         const std::string common =
             PlainGit(w.tree, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
         // Asked from inside the worker's tree, since each linked work tree has a private git
         // folder with its own index and HEAD locks.
         const std::string worker =
             PlainGit(w.p.Path(".quarnel/team/task-a-1"), {"rev-parse", "--absolute-git-dir"});
         for (const std::string& lock :
              {w.git_folder + "/index.lock", w.git_folder + "/HEAD.lock",
               w.git_folder + "/ORIG_HEAD.lock", worker + "/index.lock", worker + "/HEAD.lock",
               common + "/refs/heads/" + w.state.execution->branch + ".lock",
               common + "/refs/heads/task-a-1.lock", common + "/refs/heads/baseline.lock",
               common + "/packed-refs.lock"}) {
           ASSERT_TRUE(platform::WriteFile(lock, "", 0644).ok()) << lock;
         }
         // Each lock blocks the git it guards until it is gone.
         ASSERT_FALSE(gitCommand(platform::Context(), w.p.Path(".quarnel/team/task-a-1"),
                                 {"commit", "--allow-empty", "-m", "x"})
                          .ok());
       },
       "base\n"},
      {"untracked, ignored and temporary files of a killed merge",
       [](Workspace& w) {
         const std::string common =
             PlainGit(w.tree, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
         // Makes main.o an ignored file, which a clean without -x would leave. The nested dist
         // folder likewise needs -d.
         ASSERT_TRUE(platform::WriteFile(common + "/info/exclude", "*.o\n", 0644).ok());
         ASSERT_TRUE(platform::MakeDirs(w.tree + "/dist/deep", 0755).ok());
         ASSERT_TRUE(platform::WriteFile(w.tree + "/dist/deep/new.js", "x\n", 0644).ok());
         ASSERT_TRUE(platform::WriteFile(w.tree + "/main.o", "ignored\n", 0644).ok());
         ASSERT_TRUE(platform::WriteFile(w.tree + "/.a.txt.tmp-0123456789ab", "x\n", 0644).ok());
       },
       "base\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    c.crash(w);
    platform::Result<std::string> tree = w.Prepare();
    ASSERT_TRUE(tree.ok()) << tree.error().text();
    // The same path shows that the tree was reused.
    EXPECT_EQ(*tree, w.tree);
    EXPECT_FALSE(platform::FileExists(w.git_folder + "/MERGE_HEAD"));
    EXPECT_FALSE(platform::FileExists(w.git_folder + "/index.lock"));
    EXPECT_EQ(w.Git({"rev-parse", "HEAD"}), w.state.execution->commit);
    EXPECT_EQ(w.Git({"branch", "--show-current"}), w.state.execution->branch);
    // With --ignored, leftover ignored files are listed too, so an empty answer covers them.
    EXPECT_EQ(w.Git({"status", "--porcelain", "--ignored"}), "");
    EXPECT_EQ(*platform::ReadFile(w.tree + "/a.txt"), c.content);
    EXPECT_EQ(w.Git({"rev-parse", "refs/heads/baseline"}), w.state.execution->base_commit);
    const std::string snapshot = platform::DirName(w.tree) + "/snapshot";
    EXPECT_EQ(PlainGit(snapshot, {"symbolic-ref", "HEAD"}), "refs/heads/baseline");
    EXPECT_EQ(PlainGit(snapshot, {"status", "--porcelain"}), "");
    // git works again wherever a lock stood.
    EXPECT_EQ(w.Git({"update-ref", "refs/heads/" + w.state.execution->branch, "HEAD"}), "");
    // A task branch keeps its work for the retry.
    if (c.content == "base\n" && w.Git({"branch", "--list", "task-a-1"}) != "") {
      EXPECT_EQ(w.Git({"show", "task-a-1:a.txt"}), "a");
    }
  }
}

// Each case must fail with an error naming the tree, and the record must keep its path rather than
// get a new workspace.
TEST(IntegrationTreeTest, WhatCannotBeRepairedStopsNamingTheTree) {
  BrokenGitHome home;
  TempProject other;
  other.Write("a.txt", "other\n");
  PlainGit(other.root(), {"init", "-q"});
  PlainGit(other.root(), {"add", "-A"});
  // The other repository needs a commit before a work tree can be added from it below.
  PlainGit(other.root(), WithCommitter({"commit", "-q", "-m", "other"}));
  struct Case {
    const char* name;
    std::function<void(Workspace&)> change;
    std::string error;  // after the tree's path
  } cases[] = {
      {"a recorded commit the repository lacks",
       [](Workspace& w) { w.Record(std::string(40, 'e')); },
       " lacks its recorded commit " + std::string(40, 'e')},
      {"a folder inside the user's repository",
       [](Workspace& w) {
         // Without its own .git, the recreated folder makes git walk up to this repository. The
         // query succeeds, but the top level it reports is the project root and not the tree.
         PlainGit(w.p.root(), {"init", "-q"});
         ASSERT_TRUE(platform::RemoveAll(w.tree).ok());
         w.p.Write(".quarnel/team/" + w.state.execution->path + "/placeholder", "x\n");
       },
       " is not the integration work tree of the team's snapshot repository"},
      {"a work tree of another repository",
       [&other](Workspace& w) {
         ASSERT_TRUE(platform::RemoveAll(w.tree).ok());
         // The top level matches the recorded path this time, so only the common git folder shows
         // that the tree belongs elsewhere.
         PlainGit(other.root(), {"worktree", "add", "-q", w.tree});
       },
       " is not the integration work tree of the team's snapshot repository"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    // Copied first, because Prepare overwrites the state.
    const std::string path = w.state.execution->path;
    c.change(w);
    platform::Result<std::string> tree = w.Prepare();
    ASSERT_FALSE(tree.ok());
    EXPECT_THAT(tree.error().text(), HasSubstr(w.tree + c.error));
    EXPECT_EQ(w.state.execution->path, path);  // not rebuilt
  }
}

// The next wave after a crash inside a merge merges its task as usual.
TEST(IntegrationTreeTest, AWaveAfterACrashedMergeMergesItsTask) {
  WaveProject p({{"one", ImplementationTask("one")}});
  const std::string integration = p.Integration();
  // Gives the recorded branch and commit, which the damage below leaves unchanged in the store.
  const State before = p.Stored();
  const std::string git_folder = PlainGit(integration, {"rev-parse", "--absolute-git-dir"});
  // An earlier task merged without its record saved, then a second merge
  // stopped half-way with its lock.
  PlainGit(integration, {"checkout", "-q", "-b", "task-old-1"});
  ASSERT_TRUE(platform::WriteFile(integration + "/old.txt", "old\n", 0644).ok());
  PlainGit(integration, {"add", "old.txt"});
  PlainGit(integration, WithCommitter({"commit", "-q", "-m", "old"}));
  PlainGit(integration, {"checkout", "-q", before.execution->branch});
  // Moves the integration branch past its record and brings old.txt into the tree.
  PlainGit(integration, WithCommitter({"merge", "-q", "--no-ff", "--no-edit", "task-old-1"}));
  // Starts at the recorded commit, so this branch lacks old.txt and the coming merge has two real
  // sides.
  PlainGit(integration, {"checkout", "-q", "-b", "task-half-1", before.execution->commit});
  ASSERT_TRUE(platform::WriteFile(integration + "/a.txt", "half\n", 0644).ok());
  PlainGit(integration, WithCommitter({"commit", "-q", "-am", "half"}));
  PlainGit(integration, {"checkout", "-q", before.execution->branch});
  PlainGit(integration, WithCommitter({"merge", "-q", "--no-ff", "--no-commit", "task-half-1"}));
  // Written last, as the git commands above need the index themselves.
  ASSERT_TRUE(platform::WriteFile(git_folder + "/index.lock", "", 0644).ok());

  WaveGateway g(p.store());
  // Writes the same file as the half-made merge, so remains of that merge would get in the way of
  // this one.
  g.Script("one", WritingWorker("a.txt", "one\n"));
  auto result = g.runtime().runFlexibleWave(platform::Context(), {"one"});
  ASSERT_TRUE(result.ok()) << result.error().text();
  // A failed wave can come back as a successful call with is_error set, so both are checked.
  EXPECT_FALSE(result->is_error) << result->content.at(0).text;
  const State after = p.Stored();
  EXPECT_EQ(after.runs.at("one").status, "passed");
  EXPECT_TRUE(after.runs.at("one").merged);
  // The new merge must be both made and saved.
  EXPECT_EQ(after.execution->commit, PlainGit(integration, {"rev-parse", "HEAD"}));
  EXPECT_EQ(*platform::ReadFile(integration + "/a.txt"), "one\n");
  EXPECT_FALSE(platform::FileExists(integration + "/old.txt"));  // never recorded
  // The repair discards the unrecorded merge but not the branch that was merged.
  EXPECT_EQ(PlainGit(integration, {"show", "task-old-1:old.txt"}), "old");
}

}  // namespace
}  // namespace devuvovidu
