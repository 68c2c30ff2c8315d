/*
 * Runs each sample value through all four form checks and then tests the error texts and the check
 * of a whole execution record. Since a row states the answer of every check, it also proves that a
 * value valid in one place is refused in the others.
 */
#include "devuvovidu/git_refs.h"

#include <gtest/gtest.h>

namespace devuvovidu {
namespace {

// Most refused rows differ from a valid one in a single point: 39 digits instead of 40, capital
// letters, a missing number, a trailing slash. The rows with ".." would leave the expected folder,
// and those beginning with "-" could be taken for options by git.
TEST(GitRefs, Forms) {
  const std::string sha1(40, 'a'), sha256(64, '0');
  struct Case {
    std::string value;
    bool commit, branch, execution, worker;
  } cases[] = {
      {sha1, true, false, false, false},
      {sha256, true, false, false, false},
      {std::string(39, 'a'), false, false, false, false},
      {std::string(40, 'A'), false, false, false, false},
      {std::string(40, 'g'), false, false, false, false},
      {"-" + std::string(39, 'a'), false, false, false, false},
      {"HEAD", false, false, false, false},
      {"team-1734000000000000000", false, true, false, false},
      {"team-", false, false, false, false},
      {"team-12a", false, false, false, false},
      {"task-api-17", false, true, false, false},
      {"task-api-v2-17", false, true, false, false},
      {"task-Api-17", false, false, false, false},
      {"task--17", false, false, false, false},
      {"task-api-", false, false, false, false},
      {"--upload-pack=x", false, false, false, false},
      {"execution/17/worktree", false, false, true, false},
      {"execution//worktree", false, false, false, false},
      {"execution/17/../worktree", false, false, false, false},
      {"execution/17/worktree/", false, false, false, false},
      {"execution/17/workers/api-18", false, false, false, true},
      {"execution/17/workers/api-v2-18", false, false, false, true},
      {"execution/17/workers/../worktree", false, false, false, false},
      {"execution/x/workers/api-18", false, false, false, false},
      {"execution/17/workers/api-18/..", false, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidCommit(c.value), c.commit) << c.value;
    EXPECT_EQ(ValidBranch(c.value), c.branch) << c.value;
    EXPECT_EQ(ValidExecutionPath(c.value), c.execution) << c.value;
    EXPECT_EQ(ValidWorkerPath(c.value), c.worker) << c.value;
  }
  EXPECT_EQ(CheckCommit("HEAD").error().text(), "team state holds an invalid git reference: HEAD");
  EXPECT_EQ(CheckWorkerPath("../x").error().text(),
            "team state holds an invalid workspace path: ../x");
  // The record is changed step by step, so each expectation has one cause. With the branch
  // corrected it passes although commit and applied commit are still empty.
  ExecutionWorkspace ex;
  ex.path = "execution/1/worktree";
  ex.branch = "task-api-1";  // a worker branch is not an integration branch
  ex.base_commit = sha1;
  EXPECT_EQ(CheckExecution(ex).error().text(),
            "team state holds an invalid git reference: task-api-1");
  ex.branch = "team-1";
  EXPECT_TRUE(CheckExecution(ex).ok());
  // Once set, even an optional commit must have the full form.
  ex.applied_commit = "x";
  EXPECT_EQ(CheckExecution(ex).error().text(), "team state holds an invalid git reference: x");
}

}  // namespace
}  // namespace devuvovidu
