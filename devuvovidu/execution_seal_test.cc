// The seal of the execution record: a record this installation did not
// write for this project folder is dropped on load, with the runs' links
// to its trees, and nothing of it is run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "devuvovidu/execution_testing.h"
#include "devuvovidu/git.h"
#include "devuvovidu/paths_testing.h"
#include "devuvovidu/seal.h"
#include "devuvovidu/store.h"
#include "devuvovidu/wave.h"
#include "devuvovidu/wave_testing.h"
#include "platform/files.h"

namespace devuvovidu {
namespace {

using ::testing::HasSubstr;
using TaskRun = ::devuvovidu::Run;

// The store tests below persist with this key and then load through a store that does not hold it.
// Its length is right, so a record is turned down for its seal and not for a malformed key.
const std::string kOtherKey(kApprovalKeySize, 'f');

// Runs prepareExecution inside a hold of the store. The callback returns OK even when the
// preparation fails, so the error reaches the caller through `tree` with its text unchanged, and
// an error from Locked itself is kept apart. `out`, when given, receives a copy of the state taken
// after the preparation, still inside the hold.
platform::Result<std::string> PrepareIn(Store& store, State* out = nullptr) {
  platform::Result<std::string> tree = platform::Error::New("not run");
  platform::Status s = store.Locked([&](State& state) -> platform::Status {
    tree = store.prepareExecution(platform::Context(), state);
    if (out != nullptr) *out = state;
    return platform::OkStatus();
  });
  if (!s.ok()) return s.error();
  return tree;
}

// Builds a run record by hand, with no worker or git behind it. An empty `workspace` gives a run
// that never had a tree, so branch and commit stay empty too; with a workspace, all three are set,
// and a test can see whether Load clears them together.
TaskRun RunOf(std::string status, int64_t attempts, std::string workspace, bool merged) {
  TaskRun run;
  run.id = "1";
  run.status = std::move(status);
  run.attempts = attempts;
  run.output = "report";
  run.workspace = std::move(workspace);
  if (!run.workspace.empty()) {
    run.branch = "task-x-1";
    // Forty hex digits have the shape of a full commit name, though no repository in these tests
    // has such a commit.
    run.commit = std::string(40, 'a');
  }
  run.merged = merged;
  return run;
}

// Reads the file's raw JSON instead of calling Load, which would already have dropped an unsealed
// record. On a read or parse failure it records a test failure and returns an empty value, so the
// caller goes on running.
platform::Json StoredJson(const std::string& path) {
  auto bytes = platform::ReadFile(path);
  EXPECT_TRUE(bytes.ok());
  auto parsed = platform::ParseJson(bytes.ok() ? *bytes : "");
  EXPECT_TRUE(parsed.ok());
  return parsed.ok() ? *parsed : platform::Json();
}

// Writes around the store, so no seal is computed for the new content. The ASSERT only leaves this
// helper: after a failed write the calling test continues.
void WriteJsonFile(const std::string& path, const platform::Json& json) {
  ASSERT_TRUE(platform::WriteFile(path, platform::WriteJson(json) + "\n", 0600).ok());
}

// Each case starts from a fresh project with a real workspace and five runs, makes one change to
// what is stored or to how it is read, and loads it. Only the untouched case may keep the record;
// the other five must all end in the same reduced state.
TEST(ExecutionSealTest, OnlyThisInstallationsRecordForThisFolderIsKept) {
  BrokenGitHome home;
  enum class Change { kNone, kSealRemoved, kCommitEdited, kOtherKey, kCopiedFolder, kNoKey };
  struct Case {
    const char* name;
    Change change;
  } cases[] = {
      {"as written", Change::kNone},
      {"written before records were sealed", Change::kSealRemoved},
      {"edited by hand", Change::kCommitEdited},
      {"sealed by another installation", Change::kOtherKey},
      {"copied to another folder", Change::kCopiedFolder},
      {"read without a key", Change::kNoKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempProject p;
    p.Write("a.txt", "base\n");
    std::shared_ptr<Store> store = OpenTestStore(p.root());
    State state;
    ASSERT_TRUE(PrepareIn(*store, &state).ok());
    // For "execution/17/worktree" this gives "execution/17", so the first run below gets the tree
    // "execution/17/workers/merged-1", which belongs to the recorded workspace.
    const std::string n = platform::DirName(state.execution->path);  // execution/<n>
    state.runs["merged"] = RunOf("passed", 3, n + "/workers/merged-1", true);
    state.runs["qa"] = RunOf("passed", 1, n + "/workers/qa-1", false);
    state.runs["failed"] = RunOf("failed", 2, n + "/workers/failed-1", false);
    // Passed without a tree, as opposed to "qa", which passed in one. The drop must reset "qa" and
    // leave this run as it is.
    state.runs["scoped"] = RunOf("passed", 1, "", false);
    // Points into a workspace other than the recorded one, whose folder number comes from the
    // clock in nanoseconds and is far above 5.
    state.runs["older"] = RunOf("failed", 1, "execution/5/workers/older-1", false);
    // The callback ignores the state handed to it and persists the local one, because the runs
    // were added to that copy after the first hold ended.
    ASSERT_TRUE(store->Locked([&](State&) { return store->Persist(state); }).ok());
    const std::string file = p.Path(".quarnel/team/state.json");
    // Shows that a seal was there to begin with. Without this, removing it below could change
    // nothing and the case would prove little.
    EXPECT_TRUE(StoredJson(file)["seals"].contains("execution"));

    std::shared_ptr<Store> reader = store;
    TempProject copy;
    switch (c.change) {
      case Change::kNone:
        break;
      case Change::kSealRemoved: {
        platform::Json json = StoredJson(file);
        // Only the seal goes; the record stays complete and well formed, so a missing seal alone
        // must be enough to drop it.
        json["seals"].erase("execution");
        WriteJsonFile(file, json);
        break;
      }
      case Change::kCommitEdited: {
        platform::Json json = StoredJson(file);
        // The new value still looks like a commit name, so a check of its form would accept it.
        // Only the seal, made over the earlier value, can tell the difference.
        json["execution"]["commit"] = std::string(40, 'b');
        WriteJsonFile(file, json);
        break;
      }
      case Change::kOtherKey: {
        // The second store writes the same state to the same folder, so the key is the one thing
        // that differs from the untouched case.
        auto other = NewStore(p.root(), kOtherKey);
        ASSERT_TRUE(other.ok());
        ASSERT_TRUE((*other)->Locked([&](State&) { return (*other)->Persist(state); }).ok());
        break;
      }
      case Change::kCopiedFolder:
        // Both project folders exist already, so the copy merges into the target and has to be
        // allowed to replace files found there. The sealed state file arrives unchanged; what
        // differs is the folder it is read from.
        std::filesystem::copy(p.root(), copy.root(),
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::overwrite_existing);
        reader = OpenTestStore(copy.root());
        break;
      case Change::kNoKey: {
        // The file on disk is untouched here. A store that has no key cannot check the seal, and
        // Load must still succeed, without the record, rather than fail.
        auto keyless = NewStore(p.root(), platform::Error::New("unreadable"));
        ASSERT_TRUE(keyless.ok());
        reader = *keyless;
        break;
      }
    }

    platform::Result<State> loaded = reader->Load();
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    if (c.change == Change::kNone) {
      // Whole records are compared, so a field lost between Persist and Load would show here too.
      EXPECT_EQ(loaded->execution, state.execution);
      EXPECT_EQ(loaded->runs.at("merged"), state.runs.at("merged"));
      EXPECT_EQ(loaded->runs.at("failed"), state.runs.at("failed"));
      EXPECT_EQ(loaded->runs.at("qa"), state.runs.at("qa"));
    } else {
      EXPECT_FALSE(loaded->execution.has_value());
      EXPECT_EQ(loaded->seals.count("execution"), 0u);
      // What passed in the dropped workspace runs again, with fresh attempts.
      for (const char* id : {"merged", "qa"}) {
        const TaskRun& run = loaded->runs.at(id);
        EXPECT_EQ(run.status, "stale") << id;
        EXPECT_EQ(run.attempts, 0) << id;
        EXPECT_EQ(run.output, kWorkspaceResetOutput) << id;
        EXPECT_FALSE(run.merged) << id;
        // The joined string is empty only if all three parts are, so one comparison covers the
        // whole link to the tree.
        EXPECT_EQ(run.workspace + run.branch + run.commit, "") << id;
      }
      // A failed run keeps its record, not its tree.
      const TaskRun& failed = loaded->runs.at("failed");
      EXPECT_EQ(failed.status, "failed");
      EXPECT_EQ(failed.attempts, 2);
      EXPECT_EQ(failed.output, "report");
      EXPECT_EQ(failed.workspace + failed.branch + failed.commit, "");
    }
    // A run that had no tree is left alone; one whose tree is not the
    // kept workspace's loses the link in every case.
    EXPECT_EQ(loaded->runs.at("scoped"), state.runs.at("scoped"));
    // This holds in the untouched case as well: a valid seal on the workspace does not vouch for a
    // run whose tree lies in another one.
    EXPECT_EQ(loaded->runs.at("older").workspace, "");
    EXPECT_EQ(loaded->runs.at("older").status, "failed");
  }
}

// The seal has to follow the record through each change. If Persist kept the seal made at
// preparation, the edits below would make the next Load drop a workspace this installation wrote
// itself.
TEST(ExecutionSealTest, EveryPersistReseals) {
  BrokenGitHome home;
  TempProject p;
  p.Write("a.txt", "base\n");
  std::shared_ptr<Store> store = OpenTestStore(p.root());
  State state;
  ASSERT_TRUE(PrepareIn(*store, &state).ok());
  state.execution->verified_files = {{"a.txt", "h"}};
  // No commit of this name exists in the snapshot, yet Load has to keep the record: the seal
  // answers who wrote it, not whether git can find what it names.
  state.execution->commit = std::string(40, 'c');
  ASSERT_TRUE(store->Locked([&](State&) { return store->Persist(state); }).ok());
  auto loaded = store->Load();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->execution, state.execution);
  state.execution.reset();
  ASSERT_TRUE(store->Locked([&](State&) { return store->Persist(state); }).ok());
  // With no record left there is nothing to seal, and the whole "seals" object is gone from the
  // file instead of staying behind empty.
  EXPECT_FALSE(StoredJson(p.Path(".quarnel/team/state.json")).contains("seals"));
}

// prepareExecution asks for the key status before it creates any folder, so the failure must leave
// no "execution" folder behind. The key's own error is passed on after a fixed prefix.
TEST(ExecutionSealTest, NoWorkspaceIsMadeWithoutAKey) {
  BrokenGitHome home;
  TempProject p;
  p.Write("a.txt", "base\n");
  auto keyless = NewStore(p.root(), platform::Error::New("key file unreadable"));
  ASSERT_TRUE(keyless.ok());
  platform::Result<std::string> tree = PrepareIn(**keyless);
  ASSERT_FALSE(tree.ok());
  EXPECT_EQ(tree.error().text(), "team approval key unavailable: key file unreadable");
  EXPECT_FALSE(platform::FileExists(p.Path(".quarnel/team/execution")));
}

// ---- foreign records in real repositories ----

// Gives the repository at `dir` a required filter for every file that
// touches `marker` whenever git runs it (cleaning on add, smudging on
// checkout).
void AddMarkerFilter(const std::string& dir, const std::string& marker) {
  // `cat` hands the content through unchanged, so the marker is the filter's only trace and file
  // contents can still be compared. The quotes keep the marker's path one word in the shell that
  // git starts.
  PlainGit(dir, {"config", "filter.mark.clean", "touch '" + marker + "'; cat"});
  PlainGit(dir, {"config", "filter.mark.smudge", "touch '" + marker + "'; cat"});
  // With a required filter, git fails the operation when the filter fails, instead of quietly
  // going on with the unfiltered content.
  PlainGit(dir, {"config", "filter.mark.required", "true"});
  ASSERT_TRUE(platform::WriteFile(dir + "/.gitattributes", "* filter=mark\n", 0644).ok());
}

// The filter ran while the test set its repository up; the marker is
// removed so that only a later run shows.
void ExpectMarkerAndClear(const std::string& marker) {
  // A missing marker at the end of a test means something only if the filter is known to work, so
  // this is checked before the marker is cleared.
  ASSERT_TRUE(platform::FileExists(marker)) << "the filter does not run";
  ASSERT_EQ(::unlink(marker.c_str()), 0);
}

// Git looks for a repository in the parent folders, so a command started in the recorded
// "worktree" folder would act on the user's own repository. The test gives that repository a
// filter that leaves a trace, plants such a record without a seal, runs a wave and then checks
// that the repository is as it was.
TEST(ForeignExecutionTest, ACommittedRecordInTheUsersRepositoryRunsNothingThere) {
  WaveProject p({{"one", ImplementationTask("one")}});
  TempProject outside;
  // The marker lies outside the project, so creating it cannot itself change the repository or the
  // source listing.
  const std::string marker = outside.Path("marker");
  const std::string root = p.project().root();
  // The user's repository, with a filter, holds a cloned team folder whose
  // record names a folder of the user's own work tree.
  PlainGit(root, {"init", "-q", "-b", "main"});
  AddMarkerFilter(root, marker);
  // Git does not track empty folders; the file lets the recorded path exist as a clone would bring
  // it.
  p.project().Write(".quarnel/team/execution/1/worktree/placeholder", "x\n");
  PlainGit(root, {"add", "-A"});
  PlainGit(root, WithCommitter({"commit", "-q", "-m", "clone"}));
  const std::string head = PlainGit(root, {"rev-parse", "HEAD"});
  platform::Json json = StoredJson(p.Team("state.json"));
  // Path, branch and commit all have the accepted form, and the commit really exists, so nothing
  // but the missing seal marks the record as foreign.
  json["execution"] = {{"path", "execution/1/worktree"},
                       {"branch", "team-1"},
                       {"base_commit", head},
                       {"base_files", platform::Json::object()},
                       {"commit", head}};
  WriteJsonFile(p.Team("state.json"), json);
  ExpectMarkerAndClear(marker);

  WaveGateway g(p.store());
  g.Script("one", WritingWorker("a.txt", "one\n"));
  auto result = g.runtime().runFlexibleWave(platform::Context(), {"one"});
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_FALSE(result->is_error) << result->content.at(0).text;

  const State state = p.Stored();
  ASSERT_TRUE(state.execution.has_value());
  // The wave had to prepare a workspace of its own instead of going on in the recorded one.
  EXPECT_NE(state.execution->path, "execution/1/worktree");
  EXPECT_TRUE(state.runs.at("one").merged);
  EXPECT_EQ(*platform::ReadFile(p.Team(state.execution->path) + "/a.txt"), "one\n");
  // Nothing ran in the user's repository, and nothing of it changed.
  EXPECT_FALSE(platform::FileExists(marker));
  EXPECT_EQ(PlainGit(root, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(PlainGit(root, {"branch", "--format=%(refname:short)"}), "main");
  // The porcelain listing starts with "worktree " at offset 0 for the main work tree. Searching
  // from offset 1 skips that entry, so finding nothing means no second work tree was registered.
  EXPECT_EQ(PlainGit(root, {"worktree", "list", "--porcelain"}).find("worktree ", 1),
            std::string::npos);
  // The worker's "one" is in the integration tree only; the project keeps its text until a release
  // is applied.
  EXPECT_EQ(*platform::ReadFile(root + "/a.txt"), "base\n");
}

// Here the foreign record names a complete repository with trees and branches that git would
// accept, sealed with another key. The wave must drop it, rerun both tasks in a new workspace and
// leave the copied repository as it stands.
TEST(ForeignExecutionTest, ACopiedTeamFolderWithItsOwnRepositoryRunsNothingOfIt) {
  WaveProject p({{"one", ImplementationTask("one")}, {"two", ImplementationTask("two")}});
  TempProject outside;
  const std::string marker = outside.Path("marker");
  // The copied team folder: a snapshot repository with a filter, its
  // integration tree and a worker tree with a change a preserve commit
  // would add.
  const std::string snapshot = p.Team("execution/1/snapshot");
  ASSERT_TRUE(platform::MakeDirs(snapshot, 0700).ok());
  ASSERT_TRUE(platform::WriteFile(snapshot + "/a.txt", "foreign\n", 0644).ok());
  PlainGit(snapshot, {"init", "-q", "-b", "baseline"});
  AddMarkerFilter(snapshot, marker);
  PlainGit(snapshot, {"add", "-A"});
  PlainGit(snapshot, WithCommitter({"commit", "-q", "-m", "foreign"}));
  const std::string base = PlainGit(snapshot, {"rev-parse", "HEAD"});
  PlainGit(snapshot,
           {"worktree", "add", "-q", "-b", "team-1", p.Team("execution/1/worktree"), base});
  PlainGit(snapshot, {"worktree", "add", "-q", "-b", "task-two-1",
                      p.Team("execution/1/workers/two-1"), base});
  // This change stays uncommitted. Any command that saved the worker's leftovers would have to add
  // the file, which runs the filter and moves a ref.
  ASSERT_TRUE(
      platform::WriteFile(p.Team("execution/1/workers/two-1/a.txt"), "changed\n", 0644).ok());
  ExpectMarkerAndClear(marker);
  // Taken after all setup, so any branch or commit made later in the copied repository shows as a
  // difference.
  const std::string refs_before = PlainGit(snapshot, {"for-each-ref"});

  // Its record and runs, sealed by the installation it came from.
  State state = p.Stored();
  ExecutionWorkspace foreign;
  foreign.path = "execution/1/worktree";
  foreign.branch = "team-1";
  foreign.base_commit = base;
  foreign.commit = base;
  state.execution = foreign;
  TaskRun one = RunOf("passed", 1, "execution/1/workers/one-1", true);
  one.branch = "task-one-1";
  one.commit = base;
  TaskRun two = RunOf("failed", 1, "execution/1/workers/two-1", false);
  two.branch = "task-two-1";
  two.commit.clear();  // a preserve commit would run git in its tree
  state.runs = {{"one", one}, {"two", two}};
  auto other = NewStore(p.project().root(), kOtherKey);
  ASSERT_TRUE(other.ok());
  // Persisted through the other store, so the record carries a seal that is complete but made with
  // a key the project's store does not hold.
  ASSERT_TRUE((*other)->Locked([&](State&) { return (*other)->Persist(state); }).ok());

  const State loaded = p.Stored();
  EXPECT_FALSE(loaded.execution.has_value());
  EXPECT_EQ(loaded.runs.at("one").status, "stale");
  EXPECT_EQ(loaded.runs.at("two").workspace, "");

  WaveGateway g(p.store());
  // The two workers write different files, so their branches merge without a conflict.
  g.Script("one", WritingWorker("b.txt", "one\n"));
  g.Script("two", WritingWorker("c.txt", "two\n"));
  auto result = g.runtime().runFlexibleWave(platform::Context(), {"one", "two"});
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_FALSE(result->is_error) << result->content.at(0).text;

  const State after = p.Stored();
  ASSERT_TRUE(after.execution.has_value());
  EXPECT_NE(after.execution->path, "execution/1/worktree");
  for (const char* id : {"one", "two"}) {
    EXPECT_EQ(after.runs.at(id).status, "passed") << id;
    EXPECT_TRUE(after.runs.at(id).merged) << id;
    EXPECT_THAT(after.runs.at(id).workspace,
                ::testing::StartsWith(platform::DirName(after.execution->path) + "/workers/"));
  }
  EXPECT_EQ(after.runs.at("one").attempts, 1);  // passed in the dropped workspace: fresh attempts
  // A failed run keeps its count when the workspace is dropped: 1 from the foreign record plus 1
  // in this wave makes 2.
  EXPECT_EQ(after.runs.at("two").attempts, 2);
  const std::string integration = p.Team(after.execution->path);
  // "base" is the project's own text; "foreign" here would mean the new snapshot had taken its
  // files from the copied one.
  EXPECT_EQ(*platform::ReadFile(integration + "/a.txt"), "base\n");
  EXPECT_EQ(*platform::ReadFile(integration + "/b.txt"), "one\n");
  EXPECT_EQ(*platform::ReadFile(integration + "/c.txt"), "two\n");
  // The copied repository was never run: no filter, no new ref, and its
  // worker tree still holds its uncommitted change.
  EXPECT_FALSE(platform::FileExists(marker));
  EXPECT_EQ(PlainGit(snapshot, {"for-each-ref"}), refs_before);
  EXPECT_EQ(*platform::ReadFile(p.Team("execution/1/workers/two-1/a.txt")), "changed\n");
}

}  // namespace
}  // namespace devuvovidu
