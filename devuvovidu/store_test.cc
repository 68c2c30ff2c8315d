/*
 * Runs a Store against a temporary project and checks the files it leaves, the errors it returns
 * and which operation may hold the lease. Most stores come from Open, which builds a new Store
 * value per call, so two of them meet only through the lease folder on disk, while calls on one
 * value also queue on its mutex. Lease ages are set rather than waited for: SetMtime dates the
 * lease folder and At freezes the clock it is compared with. The tests with threads hand over
 * control through a flag under a mutex and condition variable, so one operation is known to be
 * inside Locked before the next one starts.
 */
#include "devuvovidu/store.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <thread>

#include "devuvovidu/paths.h"
#include "devuvovidu/paths_testing.h"
#include "devuvovidu/team_testing.h"
#include "platform/files.h"

namespace devuvovidu {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = std::chrono::system_clock;
using std::chrono::seconds;

// A fixed point in time for the injected clock.
const Clock::time_point kT = Clock::time_point(seconds(1'800'000'000));

// Sets access and modification time to a whole second, which lets Mtime compare for equality
// later. A failed ASSERT here leaves only this helper; the calling test carries on.
void SetMtime(const std::string& path, Clock::time_point t) {
  struct timespec times[2];
  times[0].tv_sec = std::chrono::duration_cast<seconds>(t.time_since_epoch()).count();
  times[0].tv_nsec = 0;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Drops the nanoseconds, so a time written from the whole-second clock kT compares equal to kT.
// EXPECT is used because ASSERT cannot return from a function that gives a value.
Clock::time_point Mtime(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return Clock::time_point(seconds(st.st_mtim.tv_sec));
}

class StoreTest : public ::testing::Test {
 protected:
  // Two calls give two values with separate mutexes but the same folder and approval key: they
  // compete for the lease, yet the seals written by one verify in the other.
  std::shared_ptr<Store> Open(StoreOptions options = {}) {
    auto store = NewStore(p_.root(), TestApprovalKey(), std::move(options));
    EXPECT_TRUE(store.ok()) << store.error().text();
    return *store;
  }
  // The clock stands still at `t`, which is captured by value because the options outlive this
  // call. A lease's age is then exactly `t` minus the folder's mtime, however slowly the test
  // runs.
  StoreOptions At(Clock::time_point t) {
    StoreOptions o;
    o.now = [t] { return t; };
    return o;
  }
  // Builds the expected path without asking Store::Path, so the path tests compare two independent
  // results. The empty case avoids a trailing slash.
  std::string Team(std::string_view rel = "") const {
    return rel.empty() ? p_.Path(".quarnel/team") : p_.Path(".quarnel/team/" + std::string(rel));
  }
  // Writes the file directly, without Locked, so no lease is involved and the unfinished runs look
  // as a killed operation would leave them. "done" is the control: it must come through a later
  // Locked unchanged.
  void WriteStateWithRunningRun() {
    State s;
    s.runs["login"].status = "running";
    s.runs["login"].output = "half way";
    s.runs["check"].status = "checking";
    s.runs["done"].status = "passed";
    s.runs["done"].output = "fine";
    p_.Write(".quarnel/team/state.json", EncodeState(s));
  }
  // The test framework builds a new fixture for each test, so no lease or state file carries over
  // from one test to the next.
  TempProject p_;
};

// Root() must be the link's target, not the alias, so that two spellings of one folder share one
// team folder and one lease.
TEST_F(StoreTest, NewStoreResolvesTheFolder) {
  p_.Mkdir("real");
  p_.Link("alias", "real");
  auto store = NewStore(p_.Path("alias"), TestApprovalKey());
  ASSERT_TRUE(store.ok()) << store.error().text();
  EXPECT_EQ((*store)->Root(), p_.Path("real"));
  auto missing = NewStore(p_.Path("nowhere"), TestApprovalKey());
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(platform::IsNotExist(missing.error()));
}

// The limit is the project folder, not the team folder. From .quarnel/team, one ".." reaches
// .quarnel and is allowed, two reach the project itself, and the third in "../../../x" leaves it
// and is refused.
TEST_F(StoreTest, PathIsConfinedToTheProject) {
  auto store = Open();
  EXPECT_EQ(*store->Path(""), Team());
  EXPECT_EQ(*store->Path("artifacts/task-a-1.json"), Team("artifacts/task-a-1.json"));
  EXPECT_EQ(*store->Path("../notes.txt"), p_.Path(".quarnel/notes.txt"));
  auto out = store->Path("../../../x");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(), "path escapes workspace");
}

TEST_F(StoreTest, LoadOfAMissingStateIsFreshAndCreatesNothing) {
  auto store = Open();
  auto state = store->Load();
  ASSERT_TRUE(state.ok()) << state.error().text();
  EXPECT_EQ(*state, State{});
  EXPECT_EQ(state->execution_mode, "flexible");
  // Looks at the parent ".quarnel", so creating even the outer folder during a read would fail the
  // test.
  EXPECT_FALSE(platform::FileExists(p_.Path(".quarnel")));
}

TEST_F(StoreTest, LoadOfOldAndInvalidStates) {
  auto store = Open();
  // A stored state without an execution mode reads as "scoped", whereas a state with no file at
  // all starts as "flexible". Changing either default would switch the mode of existing projects.
  p_.Write(
      ".quarnel/team/state.json",
      R"({"schema_version":1,"revision":2,"artifacts":[],"approvals":{},"runs":{},"references":{}})");
  auto old = store->Load();
  ASSERT_TRUE(old.ok()) << old.error().text();
  EXPECT_EQ(old->execution_mode, "scoped");
  EXPECT_EQ(old->revision, 2);

  p_.Write(".quarnel/team/state.json", R"({"schema_version":1,"artifacts":null})");
  auto invalid = store->Load();
  ASSERT_FALSE(invalid.ok());
  EXPECT_TRUE(invalid.error().Is(ErrInvalidState()));
  EXPECT_EQ(invalid.error().text(), "unsupported or invalid team state");

  // Text that is not JSON only has to fail; which error comes back is left open here, unlike the
  // well-formed but invalid state above.
  p_.Write(".quarnel/team/state.json", "{broken");
  EXPECT_FALSE(store->Load().ok());
}

TEST_F(StoreTest, PersistRoundTripAndItsTemporaryName) {
  auto store = Open();
  State saved;
  platform::Status s = store->Locked([&](State& state) {
    state.revision = 5;
    // The reference must go in through SetReference, which also writes its seal. Load leaves out
    // references whose seal does not verify, so a bare entry would be lost and the round trip
    // would differ.
    EXPECT_TRUE(store->SetReference(state, "reference-1", "/x").ok());
    state.runs["t"].status = "passed";
    saved = state;
    return store->Persist(state);
  });
  ASSERT_TRUE(s.ok()) << s.error().text();
  auto back = store->Load();
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, saved);
  EXPECT_EQ(*platform::ReadFile(Team("state.json")), EncodeState(saved));
  struct stat st;
  ASSERT_EQ(::stat(Team("state.json").c_str(), &st), 0);
  // The mask strips the file type bits and keeps the permissions: the state file and its folder
  // are open to their owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(::stat(Team().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // One entry proves two cleanups at once: the temporary file was renamed away and the lease
  // folder was removed.
  EXPECT_THAT(*platform::ListDir(Team()), ElementsAre("state.json"));

  // A rename that fails names the temporary file and leaves nothing behind.
  ASSERT_TRUE(platform::RemoveAll(Team("state.json")).ok());
  // A folder now stands at state.json, and a file cannot be renamed over a folder. The failure
  // therefore does not depend on permissions and also happens when the tests run as root.
  p_.Mkdir(".quarnel/team/state.json/inside");
  // Called outside Locked, where there is no hold to check, so the write gets as far as the
  // rename.
  platform::Status failed = store->Persist(saved);
  ASSERT_FALSE(failed.ok());
  // The middle of the temporary name varies, so only the text before it and the ".tmp: " after it
  // are compared.
  const std::string head = "rename " + Team(".state-");
  ASSERT_EQ(failed.error().text().rfind(head, 0), 0u) << failed.error().text();
  EXPECT_THAT(failed.error().text().substr(head.size()), HasSubstr(".tmp: "));
  EXPECT_THAT(*platform::ListDir(Team()), ElementsAre("state.json"));
}

TEST_F(StoreTest, LeaseIsBusyAt119SecondsAndTakenOverAt120) {
  WriteStateWithRunningRun();
  // The child makes the stale lease a non-empty folder, which a plain rmdir could not remove. It
  // must exist before SetMtime, because adding an entry changes the folder's own mtime.
  p_.Mkdir(".quarnel/team/.lock/left-over");
  SetMtime(Team(".lock"), kT);

  bool ran = false;
  // The age is 119 s, one second short of kLeaseStaleAfter, so the lease still counts as live and
  // the operation must not run.
  platform::Status busy = Open(At(kT + seconds(119)))->Locked([&](State&) {
    ran = true;
    return platform::OkStatus();
  });
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().text(), "another team operation is active; retry when it finishes");
  EXPECT_TRUE(busy.error().Is(ErrTeamBusy()));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(platform::IsDirectory(Team(".lock")));  // not ours to remove

  State seen;
  // At exactly 120 s the lease is stale, since the limit itself counts. The checks inside the
  // operation show that the old folder's content and the takeover marker are gone before the
  // operation starts, not just after it ends.
  platform::Status taken = Open(At(kT + seconds(120)))->Locked([&](State& state) {
    seen = state;
    EXPECT_FALSE(platform::FileExists(Team(".lock/left-over")));
    EXPECT_FALSE(platform::FileExists(Team(".lock.recovery")));
    return platform::OkStatus();
  });
  ASSERT_TRUE(taken.ok()) << taken.error().text();
  EXPECT_EQ(seen.runs["login"].status, "interrupted");
  EXPECT_EQ(seen.runs["login"].output, kInterruptedOutput);
  EXPECT_EQ(seen.runs["check"].status, "interrupted");
  EXPECT_EQ(seen.runs["done"].status, "passed");
  EXPECT_EQ(seen.runs["done"].output, "fine");
  // Only the loaded copy changed.
  EXPECT_EQ(Open()->Load()->runs["login"].status, "running");
  EXPECT_FALSE(platform::FileExists(Team(".lock")));
  EXPECT_FALSE(platform::FileExists(Team(".lock.recovery")));
}

TEST_F(StoreTest, TakeoverMarkerRefusesUntilItAges) {
  p_.Mkdir(".quarnel/team/.lock");
  // At 600 s the lease is stale in both attempts, so the marker's age alone decides: 119 s at kT
  // refuses, 120 s at kT + 1 s lets the takeover go on.
  SetMtime(Team(".lock"), kT - seconds(600));
  p_.Mkdir(".quarnel/team/.lock.recovery");
  SetMtime(Team(".lock.recovery"), kT - seconds(119));

  platform::Status refused = Open(At(kT))->Locked([](State&) { return platform::OkStatus(); });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "another operation is recovering the lease: mkdir " +
                                        Team(".lock.recovery") + ": file exists");
  EXPECT_TRUE(platform::IsDirectory(Team(".lock.recovery")));

  // A marker as old as a stale lease was left by a process that died.
  bool ran = false;
  platform::Status taken = Open(At(kT + seconds(1)))->Locked([&](State&) {
    ran = true;
    return platform::OkStatus();
  });
  ASSERT_TRUE(taken.ok()) << taken.error().text();
  EXPECT_TRUE(ran);
  EXPECT_THAT(*platform::ListDir(Team()), ElementsAre());  // no marker, no set-aside copy
}

TEST_F(StoreTest, LeaseRenewedDuringTakeoverIsNotStolen) {
  // The lease looks stale by the clock of the first look and fresh by the
  // second (another process took it over in between).
  p_.Mkdir(".quarnel/team/.lock");
  SetMtime(Team(".lock"), kT);
  std::atomic<int> calls{0};
  StoreOptions o;
  // The first reading gives the lease an age of 200 s, which starts a takeover; later readings
  // give 60 s, which is below the limit. The age must be checked again once the marker is held, or
  // a lease just renewed would be removed.
  o.now = [&] { return ++calls == 1 ? kT + seconds(200) : kT + seconds(60); };
  platform::Status s = Open(o)->Locked([](State&) { return platform::OkStatus(); });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "another operation recovered the lease");
  // The lease stays with its new owner, but the marker made by this attempt must go, or it would
  // block later takeovers until it aged.
  EXPECT_TRUE(platform::IsDirectory(Team(".lock")));
  EXPECT_FALSE(platform::FileExists(Team(".lock.recovery")));
}

TEST_F(StoreTest, LockedReturnsTheOperationsErrorAndReleases) {
  const platform::Error mine = platform::Error::New("operation failed");
  platform::Status s = Open()->Locked([&](State&) { return mine; });
  ASSERT_FALSE(s.ok());
  // The operation's own error has to come back as the same error, not as a new one with similar
  // text.
  EXPECT_TRUE(s.error().SameAs(mine));
  EXPECT_FALSE(platform::FileExists(Team(".lock")));
  EXPECT_FALSE(platform::FileExists(Team("state.json")));  // Locked never writes

  // A state that cannot be loaded fails the operation before it runs.
  p_.Write(".quarnel/team/state.json", "[]");
  bool ran = false;
  platform::Status bad = Open()->Locked([&](State&) {
    ran = true;
    return platform::OkStatus();
  });
  EXPECT_FALSE(bad.ok());
  EXPECT_FALSE(ran);
  // The lease has to be released on this path too, or one unreadable state would keep later
  // operations busy until the lease went stale.
  EXPECT_FALSE(platform::FileExists(Team(".lock")));
}

// The team folder's own ".gitignore" keeps the team's files out of the
// user's commits; it is written when the team folder is made, and an
// existing one (or a link in its place) is never written through.
TEST_F(StoreTest, TheNewTeamFolderIsIgnoredByGit) {
  auto ok = [](State&) { return platform::OkStatus(); };
  ASSERT_TRUE(Open()->Locked(ok).ok());
  platform::Result<std::string> ignore = platform::ReadFile(p_.Path(".quarnel/.gitignore"));
  ASSERT_TRUE(ignore.ok());
  EXPECT_EQ(*ignore, "*\n");
  // Written once: a later operation leaves an edited file as it is.
  p_.Write(".quarnel/.gitignore", "mine\n");
  ASSERT_TRUE(Open()->Locked(ok).ok());
  EXPECT_EQ(*platform::ReadFile(p_.Path(".quarnel/.gitignore")), "mine\n");

  // Made beside the user's own ".quarnel" content, the file is not written
  // over; a link in its place is not followed out of the folder.
  struct Case {
    std::string name;
    std::function<void(const TempProject&, const std::string& outside)> plant;
    bool locked_ok;
    std::string kept;  // the file's content afterwards ("" when not read)
  } cases[] = {
      {"the user's own file",
       [](const TempProject& p, const std::string&) { p.Write(".quarnel/.gitignore", "keep\n"); },
       true, "keep\n"},
      {"a link out of the folder",
       [](const TempProject& p, const std::string& outside) {
         // The link's target does not exist, so writing through the link would create it. The
         // check that `outside` is still absent catches exactly that.
         p.Mkdir(".quarnel");
         p.Link(".quarnel/.gitignore", outside);
       },
       true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own project, because the fixture's already has a ".gitignore" from the
    // steps above.
    TempProject project, elsewhere;
    const std::string outside = elsewhere.Path("target");
    c.plant(project, outside);
    auto store = NewStore(project.root(), TestApprovalKey());
    ASSERT_TRUE(store.ok());
    EXPECT_EQ((*store)->Locked(ok).ok(), c.locked_ok);
    EXPECT_FALSE(platform::FileExists(outside));
    // The link case has nothing to read: following the dangling link would fail.
    if (!c.kept.empty()) {
      EXPECT_EQ(*platform::ReadFile(project.Path(".quarnel/.gitignore")), c.kept);
    }
  }
}

TEST_F(StoreTest, TheToucherRenewsTheLease) {
  StoreOptions o = At(kT);
  o.touch_every = std::chrono::milliseconds(5);
  platform::Status s = Open(o)->Locked([&](State&) {
    // Dates the lease 500 s back. The frozen clock reads kT, so only a renewal during the
    // operation can bring the mtime to exactly kT.
    SetMtime(Team(".lock"), kT - seconds(500));
    // Gives up after about 4 s (2000 waits of 2 ms), so a toucher that does not run fails the
    // check below instead of hanging the test.
    for (int i = 0; i < 2000 && Mtime(Team(".lock")) != kT; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(Mtime(Team(".lock")), kT);
    return platform::OkStatus();
  });
  ASSERT_TRUE(s.ok()) << s.error().text();
}

TEST_F(StoreTest, OneStoreQueuesAndTwoStoresRefuse) {
  auto first = Open();
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false, release = false;
  std::thread holder([&] {
    EXPECT_TRUE(first
                    ->Locked([&](State&) {
                      std::unique_lock<std::mutex> lock(mu);
                      holding = true;
                      cv.notify_all();
                      // Waiting gives up `mu` but keeps the lease and the store's mutex, which is
                      // the situation the other two calls must meet.
                      cv.wait(lock, [&] { return release; });
                      return platform::OkStatus();
                    })
                    .ok());
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    // Without this wait the other Store could take the lease first, and the holder would be the
    // one refused.
    cv.wait(lock, [&] { return holding; });
  }
  // Another Store value of the same folder fails at once.
  platform::Status other = Open()->Locked([](State&) { return platform::OkStatus(); });
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(other.error().Is(ErrTeamBusy()));
  // The same value waits for the holder and then runs.
  std::atomic<bool> second_ran{false};
  std::thread waiter([&] {
    EXPECT_TRUE(first
                    ->Locked([&](State&) {
                      second_ran = true;
                      return platform::OkStatus();
                    })
                    .ok());
  });
  // Gives the waiter time to reach the store's mutex. If the thread is slower than that, the check
  // still passes, so a loaded machine cannot cause a false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second_ran);
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  holder.join();
  waiter.join();
  EXPECT_TRUE(second_ran);
  EXPECT_FALSE(platform::FileExists(Team(".lock")));
}

TEST_F(StoreTest, ContentChecksPathAndHash) {
  auto store = Open();
  const std::string bytes = "{\n  \"summary\": \"Login\"\n}\n";
  p_.Write(".quarnel/team/artifacts/task-login-1.json", bytes);
  // The hash is taken over the exact file bytes, so even a change of white space would count as a
  // change to the artifact.
  Artifact a{"task", "login", "artifacts/task-login-1.json", hash(bytes), "Login", 1};
  auto content = store->Content(a);
  ASSERT_TRUE(content.ok()) << content.error().text();
  EXPECT_EQ((*content)["summary"], "Login");

  // The cases with empty `file_bytes` must be refused for the path alone.
  // "artifacts/../state.json" starts with the right folder but leads out of it, so a prefix check
  // would not be enough.
  struct Case {
    std::string path;
    std::string file_bytes;  // written at the path when not empty
    std::string error;
  } cases[] = {
      {"artifacts/task-login-2.json", "{\n  \"summary\": \"Logon\"\n}\n",
       "artifact login changed outside the workflow; save a new revision"},
      {"state.json", "", "invalid artifact path"},
      {"artifacts/../state.json", "", "invalid artifact path"},
      {"artifacts/.git/x.json", "", "invalid artifact path"},
      {"/abs/artifacts/x.json", "", "invalid artifact path"},
  };
  for (const Case& c : cases) {
    if (!c.file_bytes.empty()) p_.Write(".quarnel/team/" + c.path, c.file_bytes);
    // Keeps the hash of the "Login" bytes. The "Logon" file has the same length, so only comparing
    // the hash can tell them apart.
    Artifact bad = a;
    bad.path = c.path;
    auto got = store->Content(bad);
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_EQ(got.error().text(), c.error) << c.path;
  }
  Artifact missing = a;
  missing.path = "artifacts/task-login-9.json";
  auto none = store->Content(missing);
  ASSERT_FALSE(none.ok());
  // A missing revision is reported as not existing, distinct from one that was changed.
  EXPECT_TRUE(platform::IsNotExist(none.error()));
}

}  // namespace
}  // namespace devuvovidu

namespace devuvovidu {
namespace {

TEST_F(StoreTest, ATakenOverLeaseSavesNothingAndIsLeftToItsNewHolder) {
  // The first operation's clock stands still, so its lease ages past 120 s
  // for the second one, whose clock runs ahead.
  auto first = Open(At(kT));
  auto second = Open(At(kT + seconds(200)));
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by `mu`: 1 means the first operation is inside its hold, 2 means the second has taken
  // over and saved its state.
  int step = 0;
  platform::Status first_saved;
  std::thread holder([&] {
    platform::Status s = first->Locked([&](State& state) {
      std::unique_lock<std::mutex> lock(mu);
      step = 1;
      cv.notify_all();
      cv.wait(lock, [&] { return step == 2; });
      state.revision = 1;
      first_saved = first->Persist(state);
      return first_saved;
    });
    EXPECT_FALSE(s.ok());
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return step == 1; });
  }
  // Pins the lease at kT whatever mtime it got when it was made. By the second store's clock it is
  // then 200 s old, past the 120 s limit, while its owner is still running.
  SetMtime(Team(".lock"), kT);
  std::string second_token;
  platform::Status taken = second->Locked([&](State& state) {
    second_token = *platform::ReadFile(Team(".lock/holder"));
    state.revision = 2;
    // Saved before step 2 is announced, so the first operation's late Persist finds revision 2 on
    // disk and would overwrite it if the token were not checked.
    if (platform::Status s = second->Persist(state); !s.ok()) return s;
    {
      // The inner scope must end before the join below: the first operation needs `mu` to wake
      // from its wait, and joining with it held would deadlock.
      std::lock_guard<std::mutex> lock(mu);
      step = 2;
    }
    cv.notify_all();
    holder.join();  // the first returns while the second still holds the lease
    // The first operation has now finished its cleanup. Removing the folder by its path alone
    // would have released the second operation's lease.
    EXPECT_TRUE(platform::IsDirectory(Team(".lock")));
    EXPECT_EQ(*platform::ReadFile(Team(".lock/holder")), second_token);
    return platform::OkStatus();
  });
  ASSERT_TRUE(taken.ok()) << taken.error().text();
  ASSERT_FALSE(first_saved.ok());
  EXPECT_EQ(first_saved.error().text(),
            "team lease was taken over by another operation; nothing was saved");
  EXPECT_TRUE(first_saved.error().Is(ErrLeaseTakenOver()));
  // Revision 1 from the first operation must not appear, neither in place of the second's state
  // nor after it.
  EXPECT_EQ(Open()->Load()->revision, 2);
  EXPECT_EQ(second_token.size(), 32u);
  EXPECT_FALSE(platform::FileExists(Team(".lock")));  // the second released its own lease
}

TEST_F(StoreTest, TheHolderTokenIsWrittenAndPersistChecksIt) {
  auto store = Open();
  platform::Status s = store->Locked([&](State& state) {
    auto token = platform::ReadFile(Team(".lock/holder"));
    EXPECT_TRUE(token.ok());
    EXPECT_TRUE(store->HoldsLease().ok());
    // Someone else's token: nothing is written.
    EXPECT_TRUE(platform::WriteFile(Team(".lock/holder"), "someone-else", 0600).ok());
    EXPECT_TRUE(store->Persist(state).error().Is(ErrLeaseTakenOver()));
    EXPECT_FALSE(platform::FileExists(Team("state.json")));
    return platform::OkStatus();
  });
  // Losing the lease does not turn into an error of Locked by itself: the operation returned
  // success, and the release just leaves the folder alone.
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(platform::IsDirectory(Team(".lock")));  // not ours any more, so left alone
}

}  // namespace
}  // namespace devuvovidu
