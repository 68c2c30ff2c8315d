/*
 * Checks how the build workspace is prepared, reused and refused, using real git repositories in a
 * temporary project. The fixture fills a small project and calls prepareExecution under the
 * store's lock; the tests then compare the returned path, the state and the files and commits on
 * disk. One group follows a workspace from creation through reuse to its replacement after a
 * release. The rest damage the work tree or the recorded values and expect an exact error instead
 * of a silent rebuild.
 */
#include "devuvovidu/execution.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "devuvovidu/execution_testing.h"
#include "devuvovidu/paths.h"
#include "devuvovidu/paths_testing.h"
#include "devuvovidu/source_files.h"
#include "devuvovidu/store.h"
#include "platform/files.h"

namespace devuvovidu {
namespace {

using ::testing::HasSubstr;

// The members are built in the order they are declared and destroyed in reverse, so `home_` is in
// place before the store is opened, and the store's pointer is let go before the project folder.
class ExecutionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p_.Write("src/app.js", "console.log('app');\n");
    p_.Write("bin/run.sh", "#!/bin/sh\necho run\n");
    // One executable file lets the tests follow the mode through the copy, the commit and the
    // checkout.
    Chmod(p_.Path("bin/run.sh"), 0755);
    p_.Write(".gitignore", "dist/\n");
    // Listed in .gitignore yet part of the sources, so the baseline commit contains it only
    // because files are added with force.
    p_.Write("dist/bundle.js", "ignored by git, still a source file\n");
    p_.Write("node_modules/dep/index.js", "not copied\n");
    store_ = OpenTestStore(p_.root());
  }

  // prepareExecution inside a hold, as a wave calls it.
  platform::Result<std::string> Prepare(State* out = nullptr) {
    // The callback always returns OK, so an expected failure of the preparation comes back in
    // `tree` and does not trip the check on the hold.
    platform::Result<std::string> tree = platform::Error::New("not run");
    platform::Status s = store_->Locked([&](State& state) -> platform::Status {
      tree = store_->prepareExecution(platform::Context(), state);
      if (out != nullptr) *out = state;
      return platform::OkStatus();
    });
    EXPECT_TRUE(s.ok()) << s.error().text();
    return tree;
  }

  std::string Team(std::string_view rel) const {
    return p_.Path(".quarnel/team/" + std::string(rel));
  }

  BrokenGitHome home_;
  TempProject p_;
  std::shared_ptr<Store> store_;
};

// Follows one preparation through everything it leaves behind: the record, its stored copy, the
// snapshot repository, the integration tree and the summary given by ExecutionInfo.
TEST_F(ExecutionTest, CreatesTheSnapshotAndTheIntegrationTree) {
  State state;
  auto tree = Prepare(&state);
  ASSERT_TRUE(tree.ok()) << tree.error().text();
  ASSERT_TRUE(state.execution.has_value());
  const ExecutionWorkspace& ex = *state.execution;
  std::string n;
  ASSERT_TRUE(RE2::FullMatch(ex.path, R"(execution/(\d+)/worktree)", &n)) << ex.path;
  EXPECT_TRUE(RE2::FullMatch(ex.branch, R"(team-\d+)")) << ex.branch;
  EXPECT_EQ(*tree, Team(ex.path));
  EXPECT_EQ(ex.base_commit.size(), 40u);
  // Nothing has been merged yet, so the workspace's current commit is still the baseline.
  EXPECT_EQ(ex.commit, ex.base_commit);
  EXPECT_TRUE(ex.verified_files.empty());
  EXPECT_TRUE(ex.applied_commit.empty());
  auto listing = sourceFiles(p_.root());
  ASSERT_TRUE(listing.ok());
  // The record's hashes were taken from the bytes while they were copied. An independent listing
  // of the unchanged project must give the same map.
  EXPECT_EQ(ex.base_files, *listing);
  EXPECT_EQ(ex.base_files.count("dist/bundle.js"), 1u);

  // The state was persisted.
  auto stored = store_->Load();
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->execution, state.execution);

  const std::string snapshot = Team("execution/" + n + "/snapshot");
  // The snapshot folder itself is closed to other users, while the source folders inside it are
  // created with 0755.
  EXPECT_EQ(ModeOf(snapshot), 0700u);
  EXPECT_EQ(ModeOf(snapshot + "/src"), 0755u);
  EXPECT_EQ(PlainGit(snapshot, {"branch", "--show-current"}), "baseline");
  // The commit carries the team's own name and address, not an identity from the user's git
  // settings.
  EXPECT_EQ(PlainGit(snapshot, {"log", "--format=%an <%ae> %s", "baseline"}),
            "Varnoc AI Team <team@varnoc.localhost> Project baseline before team execution");
  EXPECT_EQ(PlainGit(snapshot, {"ls-tree", "-r", "--name-only", "HEAD"}),
            ".gitignore\nbin/run.sh\ndist/bundle.js\nsrc/app.js");
  EXPECT_EQ(PlainGit(*tree, {"branch", "--show-current"}), ex.branch);
  // The source's mode is read with its bytes and given to the copy; git then records the
  // executable bit and restores it on checkout.
  EXPECT_EQ(ModeOf(*tree + "/bin/run.sh"), 0755u);
  EXPECT_EQ(ModeOf(*tree + "/src/app.js"), 0644u);
  EXPECT_EQ(*platform::ReadFile(*tree + "/dist/bundle.js"),
            "ignored by git, still a source file\n");
  EXPECT_FALSE(platform::FileExists(*tree + "/node_modules"));

  auto info = store_->ExecutionInfo(state);
  ASSERT_TRUE(info.has_value());
  // The comparison is on the exact text: keys come out in alphabetical order, and "applied_commit"
  // is absent because it is empty before a release.
  EXPECT_EQ(platform::WriteJson(*info), "{\"base_commit\":\"" + ex.base_commit +
                                            "\",\"branch\":\"" + ex.branch + "\",\"commit\":\"" +
                                            ex.commit + "\",\"path\":\"" + ex.path +
                                            "\",\"root\":\"" + *tree + "\"}");
  EXPECT_FALSE(store_->ExecutionInfo(State{}).has_value());
}

// A second preparation must return the recorded workspace without making another. Only a release,
// marked by a filled `applied_commit`, makes prepareExecution discard the record and take a new
// snapshot.
TEST_F(ExecutionTest, ReusesTheWorkspaceAndRebuildsAfterARelease) {
  State first;
  auto tree = Prepare(&first);
  ASSERT_TRUE(tree.ok()) << tree.error().text();
  State again;
  auto same = Prepare(&again);
  ASSERT_TRUE(same.ok()) << same.error().text();
  EXPECT_EQ(*same, *tree);
  EXPECT_EQ(again.execution, first.execution);

  // Once released, the next preparation snapshots the updated project.
  ASSERT_TRUE(store_
                  ->Locked([&](State& state) {
                    state.execution->applied_commit = state.execution->commit;
                    return store_->Persist(state);
                  })
                  .ok());
  // Added after the release and only to the project, so finding it in the new tree proves that the
  // sources were copied again.
  p_.Write("src/new.js", "new\n");
  State rebuilt;
  auto fresh = Prepare(&rebuilt);
  ASSERT_TRUE(fresh.ok()) << fresh.error().text();
  EXPECT_NE(*fresh, *tree);
  EXPECT_NE(rebuilt.execution->path, first.execution->path);
  EXPECT_EQ(rebuilt.execution->base_files.count("src/new.js"), 1u);
  EXPECT_TRUE(platform::FileExists(*fresh + "/src/new.js"));
  EXPECT_TRUE(platform::FileExists(*tree));  // old workspaces stay
}

// The recorded tree may hold merged work, so a tree that git cannot open must end in an error
// rather than be replaced by an empty start.
TEST_F(ExecutionTest, ABrokenWorkTreeIsReportedNotRebuilt) {
  State state;
  auto tree = Prepare(&state);
  ASSERT_TRUE(tree.ok()) << tree.error().text();
  ASSERT_TRUE(platform::RemoveAll(*tree).ok());
  ASSERT_TRUE(platform::MakeDirs(*tree, 0700).ok());
  // A linked work tree finds its repository through this file. The folder therefore exists, but
  // its link leads nowhere.
  ASSERT_TRUE(platform::WriteFile(*tree + "/.git", "gitdir: /nowhere\n", 0644).ok());
  auto broken = Prepare();
  ASSERT_FALSE(broken.ok());
  // `rfind` with position 0 tests for a prefix: it returns 0 only if the text begins with it. What
  // git writes after "fatal: " is left open.
  EXPECT_EQ(broken.error().text().rfind("build workspace unavailable: git rev-parse "
                                        "--path-format=absolute --show-toplevel "
                                        "--git-common-dir --git-dir: fatal: ",
                                        0),
            0u)
      << broken.error().text();
}

// Each case spoils one field of a valid record. Both prepareExecution and ApplyExecution must
// refuse it with the same message, which names the value.
TEST_F(ExecutionTest, StateValuesAreCheckedBeforeGitSeesThem) {
  State good;
  ASSERT_TRUE(Prepare(&good).ok());
  struct Case {
    std::string path, branch, base, commit;
    std::string error;
  } cases[] = {
      {"../../../etc", "", "", "", "team state holds an invalid workspace path: ../../../etc"},
      {"execution/1/worktree/../../x", "", "", "",
       "team state holds an invalid workspace path: execution/1/worktree/../../x"},
      {"execution/12/workers/api-1", "", "", "",
       "team state holds an invalid workspace path: execution/12/workers/api-1"},
      {"", "--upload-pack=touch /tmp/x", "", "",
       "team state holds an invalid git reference: --upload-pack=touch /tmp/x"},
      {"", "task-api-1", "", "", "team state holds an invalid git reference: task-api-1"},
      {"", "", "HEAD", "", "team state holds an invalid git reference: HEAD"},
      {"", "", "", "-n", "team state holds an invalid git reference: -n"},
  };
  for (const Case& c : cases) {
    // Each case works on its own copy, and an empty string in the table keeps the valid value, so
    // one case cannot affect the next.
    State state = good;
    ExecutionWorkspace& ex = *state.execution;
    if (!c.path.empty()) ex.path = c.path;
    if (!c.branch.empty()) ex.branch = c.branch;
    if (!c.base.empty()) ex.base_commit = c.base;
    if (!c.commit.empty()) ex.commit = c.commit;
    auto r = store_->prepareExecution(platform::Context(), state);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(store_->ApplyExecution(state).error().text(), c.error);
  }
}

}  // namespace
}  // namespace devuvovidu
