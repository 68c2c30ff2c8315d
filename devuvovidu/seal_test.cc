/*
 * Checks the key file, the seal function and what a Store keeps of a sealed state. The key tests
 * work on a temporary folder that starts out empty. The state tests write state.json through
 * EncodeState, with seals made by TestSeal and not by the store, then load it through a store
 * opened with a chosen key and folder and look at which entries are left. The last tests go the
 * other way: they call the store's own methods, with a key and without one, and check what these
 * leave behind.
 */
#include "devuvovidu/seal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "devuvovidu/status_testing.h"
#include "platform/files.h"

namespace devuvovidu {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

TEST(ApprovalKeyTest, MadeOnceAndReadAfterwards) {
  TempProject root;
  ApprovalKey first = LoadApprovalKey(root.root());
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->size(), 32u);
  const std::string path = root.Path("team-approvals.key");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*platform::ReadFile(path), *first);
  // The key file stands alone, so the temporary file it was linked from is gone.
  EXPECT_THAT(*platform::ListDir(root.root()), ElementsAre("team-approvals.key"));
  ApprovalKey again = LoadApprovalKey(root.root());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);

  // A key file of another length is unreadable, and stays as it is.
  root.Write("team-approvals.key", std::string(31, 'x'));
  // The lengths 31 and 33 lie on either side of the 32 that is accepted.
  EXPECT_FALSE(LoadApprovalKey(root.root()).ok());
  root.Write("team-approvals.key", std::string(33, 'x'));
  EXPECT_FALSE(LoadApprovalKey(root.root()).ok());
  // Still 33 bytes: a failed load must not put a new key in place of the file, since seals made
  // under the old key would then stop verifying.
  EXPECT_EQ(platform::ReadFile(path)->size(), 33u);
  // A store root that does not exist is an error for the caller to handle.
  EXPECT_FALSE(LoadApprovalKey(root.Path("missing")).ok());
}

// Threads stand in for processes here. The vector has its full size before they start, so each one
// writes its own element without a lock.
TEST(ApprovalKeyTest, RacingProcessesAgreeOnOneKey) {
  TempProject root;
  std::vector<std::string> keys(6);
  std::vector<std::thread> threads;
  for (std::string& key : keys) {
    threads.emplace_back([&] {
      ApprovalKey k = LoadApprovalKey(root.root());
      // A failure is stored as text, so it shows up in the comparison below, or in the length
      // check if all six fail alike.
      key = k.ok() ? *k : "failed: " + k.error().text();
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& key : keys) EXPECT_EQ(key, keys.front());
  EXPECT_EQ(keys.front().size(), 32u);
  EXPECT_THAT(*platform::ListDir(root.root()), ElementsAre("team-approvals.key"));
}

TEST(SealTest, SealOfIsTheHmacOfRootNameAndValue) {
  EXPECT_EQ(SealOf(TestApprovalKey(), "/p", "approvals/spec", "h"),
            TestSeal(TestApprovalKey(), "/p", "approvals/spec", "h"));
  // Name and value join to the same characters in both calls, "approvals/spech"; the zero byte
  // between them is what makes the seals differ.
  EXPECT_NE(SealOf(TestApprovalKey(), "/p", "approvals/spec", "h"),
            SealOf(TestApprovalKey(), "/p", "approvals/spe", "ch"));
}

// Keeps in state_ what was written to disk, so that a test can compare it with what a store loads.
class SealedStateTest : public TeamTest {
 protected:
  // A state file with a design approval and a reference; `seal` decides
  // whether they carry seals made under `key` for `root`.
  void WriteState(bool seal, const std::string& key, const std::string& root) {
    FlexiblePlan();
    state_.references["reference-1"] = "/designs";
    state_.approvals["design"] = GateHash(state_, "design");
    if (seal) {
      state_.seals["approvals/design"] =
          TestSeal(key, root, "approvals/design", state_.approvals["design"]);
      state_.seals["references/reference-1"] =
          TestSeal(key, root, "references/reference-1", "/designs");
    }
    // Written past the store, so that the file can hold entries the store's helpers would not have
    // produced.
    p_.Write(".quarnel/team/state.json", EncodeState(state_));
  }
  // Opens a new store on `folder` with `key` and loads its state. A failed load is recorded as a
  // test failure and answered with an empty State.
  State LoadWith(ApprovalKey key, const std::string& folder) {
    auto store = NewStore(folder, std::move(key));
    EXPECT_TRUE(store.ok());
    auto state = (*store)->Load();
    EXPECT_TRUE(state.ok());
    return state.ok() ? *state : State{};
  }
};

TEST_F(SealedStateTest, SealedEntriesCount) {
  WriteState(true, TestApprovalKey(), p_.root());
  State loaded = Stored();
  EXPECT_EQ(loaded.approvals, state_.approvals);
  EXPECT_EQ(loaded.references, state_.references);
  EXPECT_EQ(loaded.seals, state_.seals);
  platform::Result<Status> status = store_->Status();
  ASSERT_TRUE(status.ok());
  // The design approval alone does not move the stage past the spec.
  EXPECT_EQ(status->stage, "awaiting_spec_approval");
  // Seals stay out of the status, both as a field and in its JSON.
  EXPECT_THAT(status->seals, IsEmpty());
  EXPECT_EQ(EncodeStatus(*status).find("seals"), std::string::npos);
}

// Each case breaks one thing: the seal is absent, its root or key is wrong, or the key used for
// loading is wrong or unavailable. An empty seal_root stands for the fixture's own folder.
TEST_F(SealedStateTest, HandWrittenCopiedOrForeignEntriesCountForNothing) {
  struct Case {
    const char* name;
    bool seal;
    std::string seal_key;
    std::string seal_root;
    ApprovalKey load_key;
  } cases[] = {
      {"hand-written", false, "", "", TestApprovalKey()},
      {"sealed for another folder", true, TestApprovalKey(), "/elsewhere", TestApprovalKey()},
      {"sealed under another key", true, OtherApprovalKey(), "", TestApprovalKey()},
      {"read with a wrong key", true, TestApprovalKey(), "", OtherApprovalKey()},
      {"read without a key", true, TestApprovalKey(), "", platform::Error::New("no key here")},
  };
  for (const Case& c : cases) {
    // WriteState adds to state_, so the seals of the case before would otherwise be carried into
    // this one.
    state_ = State{};
    WriteState(c.seal, c.seal_key, c.seal_root.empty() ? p_.root() : c.seal_root);
    State loaded = LoadWith(c.load_key, p_.root());
    EXPECT_THAT(loaded.approvals, IsEmpty()) << c.name;
    EXPECT_THAT(loaded.references, IsEmpty()) << c.name;
    EXPECT_THAT(loaded.seals, IsEmpty()) << c.name;
    // Artifacts carry no seal and must survive when the sealed entries are dropped.
    EXPECT_EQ(loaded.artifacts, state_.artifacts) << c.name;
  }
}

TEST_F(SealedStateTest, AChangedValueOrAMovedFolderLosesItsEntry) {
  WriteState(true, TestApprovalKey(), p_.root());
  state_.approvals["design"] = std::string(64, 'a');  // forged: the seal is for the old hash
  state_.approvals["spec"] = "x";                     // no seal at all
  state_.seals["approvals/release"] = "stray";        // a seal without an entry
  p_.Write(".quarnel/team/state.json", EncodeState(state_));
  State loaded = Stored();
  EXPECT_THAT(loaded.approvals, IsEmpty());
  // One seal is left: the stale one of the changed approval and the stray one for "release" go,
  // while the untouched reference keeps its own.
  EXPECT_THAT(loaded.seals, ElementsAre(::testing::Key("references/reference-1")));
  EXPECT_EQ(loaded.references.size(), 1u);

  // The same team folder copied into another project folder.
  TempProject other;
  other.Write(".quarnel/team/state.json", *platform::ReadFile(p_.Path(".quarnel/team/state.json")));
  // The bytes and the key are the same, but the seal covers the project root, which differs here.
  EXPECT_THAT(LoadWith(TestApprovalKey(), other.root()).references, IsEmpty());
}

TEST_F(SealedStateTest, HelpersWriteAndRemoveEntriesWithTheirSeals) {
  FlexiblePlan();
  ASSERT_TRUE(store_->SetApproval(state_, "design", "h").ok());
  ASSERT_TRUE(store_->SetReference(state_, "reference-1", "/d").ok());
  EXPECT_EQ(state_.seals.at("approvals/design"),
            TestSeal(TestApprovalKey(), p_.root(), "approvals/design", "h"));
  EXPECT_EQ(state_.seals.at("references/reference-1"),
            TestSeal(TestApprovalKey(), p_.root(), "references/reference-1", "/d"));
  store_->RemoveApproval(state_, "design");
  store_->RemoveReference(state_, "reference-1");
  EXPECT_THAT(state_.approvals, IsEmpty());
  EXPECT_THAT(state_.references, IsEmpty());
  EXPECT_THAT(state_.seals, IsEmpty());

  auto keyless =
      NewStore(p_.root(), platform::Error::New("open /store/team-approvals.key: denied"));
  ASSERT_TRUE(keyless.ok());
  platform::Status refused = (*keyless)->SetApproval(state_, "design", "h");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "team approval key unavailable: open /store/team-approvals.key: denied");
  // A refused approval leaves neither an entry nor a seal, as an entry without its seal would be
  // dropped at the next load.
  EXPECT_THAT(state_.approvals, IsEmpty());
  EXPECT_THAT(state_.seals, IsEmpty());
}

TEST_F(SealedStateTest, AttachWithoutAKeyFailsAndWritesNothing) {
  p_.Mkdir("designs");
  auto keyless = NewStore(p_.root(), platform::Error::New("no key"));
  ASSERT_TRUE(keyless.ok());
  platform::Result<Status> attached = (*keyless)->Attach("designs");
  ASSERT_FALSE(attached.ok());
  EXPECT_EQ(attached.error().text(), "team approval key unavailable: no key");
  // Not even the folder for the state is made, so the key is asked for before the first write.
  EXPECT_FALSE(platform::FileExists(p_.Path(".quarnel")));
}

}  // namespace
}  // namespace devuvovidu
