// The worker rule for git that moves a tree off its task branch, over a real
// linked work tree on a task branch.
#include <gtest/gtest.h>

#include "devuvovidu/command_rules.h"
#include "devuvovidu/execution_testing.h"
#include "devuvovidu/paths_testing.h"
#include "devuvovidu/project_command.h"
#include "platform/files.h"

namespace devuvovidu {
namespace {

// Judges each command line from a linked work tree with task-a-1 checked out. The commands in the
// table are never run, so the rows cannot affect one another and their order is free. Some rows
// differ by one detail: "rebase other task-a-1" has two operands and so checks out the second,
// while in "rebase --onto other task-a-1" the word "other" is the option's value, which leaves one
// operand and no move.
TEST(WorkerMovesBranchTest, SwitchingRenamingAndRePointingAskInEveryDisguise) {
  BrokenGitHome home;
  TempProject p;
  // Both files reach the linked tree through the commit. "git checkout a.txt src/main.js" counts
  // as restoring files only because each name exists in the tree and is neither a ref nor shaped
  // like a revision.
  p.Write("repo/a.txt", "a\n");
  p.Write("repo/src/main.js", "x\n");
  const std::string repo = p.Path("repo");
  PlainGit(repo, {"init", "-q", "-b", "baseline"});
  PlainGit(repo, {"add", "-A"});
  // The branch, the tag and the work tree below all need a commit to point at, so this comes
  // first.
  PlainGit(repo, WithCommitter({"commit", "-q", "-m", "base"}));
  PlainGit(repo, {"branch", "other"});
  PlainGit(repo, {"tag", "v1"});
  const std::string tree = p.Path("tree");
  // In a linked tree ".git" is a file naming a private folder, whose "commondir" leads on to the
  // repository with the refs. HEAD in the private folder gives task-a-1, which is why "git
  // checkout task-a-1" is no move; "git switch task-a-1" still is one, as switch is judged by the
  // command name alone.
  PlainGit(repo, {"worktree", "add", "-q", "-b", "task-a-1", tree});
  // Packing removes the loose files, so looking up "other" has to match " refs/heads/other\n" in
  // the repository's packed-refs.
  PlainGit(repo, {"pack-refs", "--all"});  // "other" and "v1" only as packed refs

  struct Case {
    const char* command;
    bool moves;
  } cases[] = {
      // The plain forms.
      {"git switch -c x", true},
      {"git switch other", true},
      {"git switch task-a-1", true},
      {"git checkout -b x", true},
      {"git checkout -B x", true},
      {"git checkout --orphan x", true},
      {"git checkout --detach", true},
      {"git checkout other", true},
      {"git checkout v1", true},
      {"git checkout HEAD~1", true},
      {"git checkout 1a2b3c4", true},
      {"git checkout -", true},
      {"git checkout -qb x", true},
      {"git branch -m x", true},
      {"git branch -M main", true},
      {"git branch -c x", true},
      {"git branch -C x", true},
      {"git branch -f other HEAD", true},
      {"git branch --move task-a-1 main", true},
      {"git branch --force other", true},
      {"git branch -fm x", true},
      {"git symbolic-ref HEAD refs/heads/other", true},
      {"git update-ref refs/heads/task-a-1 other", true},
      {"git worktree add ../w other", true},
      {"git stash branch x", true},
      {"git bisect start", true},
      {"git rebase other task-a-1", true},
      // Disguised forms.
      {"git -C . switch other", true},
      {"git -c core.pager=cat switch other", true},
      {"git --no-pager 'switch' other", true},
      {"git \"checkout\" -b x", true},
      {"git sw\\itch other", true},
      {"/usr/bin/git switch other", true},
      {"env GIT_TRACE=0 git switch other", true},
      {"timeout 5 git switch other", true},
      {"command git branch -M main", true},
      {"npm test && git switch other", true},
      {"true; git branch -m x", true},
      {"echo x | xargs git switch", true},
      {"find . -maxdepth 0 -exec git switch other ;", true},
      {"sh -c 'git switch other'", true},
      {"bash -lc \"npm test && git checkout -b x\"", true},
      {"git sw other", true},  // an alias, perhaps of switch
      {"git -c alias.sw=switch sw other", true},
      {"git switch other > /dev/null", true},
      // Work on the task branch stays unasked.
      {"git status", false},
      {"git add -A && git commit -m 'work'", false},
      {"git commit --amend --no-edit", false},
      {"git reset --hard HEAD^", false},
      {"git reset --soft other", false},
      {"git merge other", false},
      {"git merge --abort", false},
      {"git rebase other", false},
      {"git rebase --onto other task-a-1", false},
      {"git branch", false},
      {"git branch --list", false},
      {"git branch -v", false},
      {"git branch new-one", false},
      {"git checkout", false},
      {"git checkout task-a-1", false},
      {"git checkout -- a.txt", false},
      {"git checkout other -- a.txt", false},
      {"git checkout a.txt src/main.js", false},
      {"git checkout -p", false},
      {"git restore a.txt", false},
      {"git stash && git stash pop", false},
      {"git diff other", false},
      {"git log --oneline -3", false},
      {"git --version", false},
      {"grep -r switch .", false},
      {"echo git switch other", false},
      {"npm test", false},
  };
  // Each call builds its judge anew from the files on disk. EXPECT lets the loop go on after a
  // mismatch, and the streamed command names the row that failed.
  for (const Case& c : cases) {
    EXPECT_EQ(workerMovesBranch(tree, c.command), c.moves) << c.command;
  }
  // A command the rules cannot read counts as moving.
  EXPECT_TRUE(workerMovesBranch(tree, "git switch $(echo other)"));
  // "git checkout <name>" of a file counts only for a name in the tree.
  EXPECT_TRUE(workerMovesBranch(tree, "git checkout missing.txt"));
}

}  // namespace
}  // namespace devuvovidu
