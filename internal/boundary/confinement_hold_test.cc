// The hold before a command a person approved: nothing a confined command
// left running writes while it runs. Each kind of process that a stop signal
// to each process misses is tried under that old hold (the control: it
// writes on) and under the freezer (it writes nothing); two Confinements on
// one root hold each other's sandbox; where nothing can be frozen the
// sandbox ends first and the output says so; the time a command is held
// does not count against its own time limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "internal/boundary/confinement.h"
#include "internal/boundary/sandbox_holds.h"
#include "internal/boundary/test_tree.h"
#include "platform/confine.h"
#include "platform/files.h"
#include "platform/sandbox.h"
#include "platform/text.h"

namespace boundary {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// python3 leader.py LOG: a process whose main thread has ended while its
// other thread writes on (its thread-group leader reads as a zombie; the
// thread writes only once it does).
constexpr char kLeaderGone[] = R"py(import ctypes, os, sys, threading, time
LOG = sys.argv[1]
if os.fork():
    sys.exit(0)
os.setsid()
null = os.open('/dev/null', os.O_RDWR)
for fd in (0, 1, 2):
    os.dup2(null, fd)
def write():
    while True:
        with open('/proc/self/stat') as f:
            if f.read().rsplit(')', 1)[1].split()[0] == 'Z':
                break
        time.sleep(0.001)
    while True:
        with open(LOG, 'a') as f:
            f.write('x')
        time.sleep(0.002)
threading.Thread(target=write).start()
ctypes.CDLL(None).pthread_exit(None)
)py";

// python3 chain.py LOG: three chains of processes, each of which writes,
// starts the next and ends.
constexpr char kChain[] = R"py(import os, sys
LOG = sys.argv[1]
if os.fork():
    sys.exit(0)
os.setsid()
null = os.open('/dev/null', os.O_RDWR)
for fd in (0, 1, 2):
    os.dup2(null, fd)
os.fork()
os.fork()
while True:
    with open(LOG, 'a') as f:
        f.write('c')
    if os.fork():
        os._exit(0)
)py";

// python3 ring.py LOG: four writers that continue one another (SIGCONT),
// and a process that continues them all, a new one each round.
constexpr char kRing[] = R"py(import os, signal, sys, time
LOG = sys.argv[1]
if os.fork():
    sys.exit(0)
os.setsid()
null = os.open('/dev/null', os.O_RDWR)
for fd in (0, 1, 2):
    os.dup2(null, fd)
pids = []
def cont(others):
    for p in others:
        try:
            os.kill(p, signal.SIGCONT)
        except OSError:
            pass
for i in range(4):
    pid = os.fork()
    if pid == 0:
        while not os.path.exists('ring.pids'):
            time.sleep(0.001)
        with open('ring.pids') as f:
            peers = [int(p) for p in f.read().split()]
        while True:
            cont(peers)
            with open(LOG, 'a') as f:
                f.write('r')
            time.sleep(0.002)
    pids.append(pid)
with open('ring.pids.new', 'w') as f:
    f.write(' '.join(str(p) for p in pids))
os.rename('ring.pids.new', 'ring.pids')
while True:
    cont(pids)
    time.sleep(0.001)
    if os.fork():
        os._exit(0)
)py";

// The approved command: how much LOG grew while it ran.
std::string Measure(const std::string& log) {
  return "a=$(stat -c %s " + log + "); sleep 0.5; b=$(stat -c %s " + log +
         "); echo \"grew $((b-a))\"";
}

class ConfinementHoldTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!CommandsConfinable()) {
      GTEST_SKIP() << "commands cannot be confined here: "
                   << platform::ConfinementSupport().summary;
    }
    platform::ForceSocketFilter(GetParam());
  }
  void TearDown() override {
    platform::ForceSocketFilter(false);
    platform::WeakenSandboxForTesting(0);
    SandboxHolds::SetNearForTesting(true);
  }

  // With kAtOnce (commands run unasked), the preparation starts the first
  // command's sandbox ahead.
  static std::shared_ptr<Confinement> Boundary(
      const std::string& root,
      Confinement::Options::Registries registries = Confinement::Options::Registries::kAtOnce) {
    Confinement::Options options;
    options.root = root;
    options.registries = registries;
    platform::Result<std::shared_ptr<Confinement>> made = Confinement::New(options);
    EXPECT_TRUE(made.ok()) << made.error().text();
    if (!made.ok()) return nullptr;
    // Prepared, as a turn's first command finds it: a hold a test times
    // does not wait for another Confinement's preparation.
    (*made)->WaitForPreparationForTesting();
    return *made;
  }

  static platform::ProcessSpec Shell(const std::string& root, const std::string& command) {
    platform::ProcessSpec spec;
    spec.program = "/bin/bash";
    spec.args = {"-c", command};
    spec.dir = root;
    spec.env = {"PATH=/usr/bin:/bin", "HOME=" + root};
    return spec;
  }

  static std::string Confined(const Confinement& c, const std::string& root,
                              const std::string& command) {
    platform::Result<platform::ProcessOutcome> ran =
        c.Run(platform::Context::Background(), Shell(root, command));
    EXPECT_TRUE(ran.ok()) << ran.error().text();
    return ran.ok() ? ran->output : "";
  }

  static std::string Approved(const Confinement& c, const std::string& root,
                              const std::string& command) {
    platform::Result<platform::ProcessOutcome> ran =
        c.RunOutside(platform::Context::Background(), Shell(root, command));
    EXPECT_TRUE(ran.ok()) << ran.error().text();
    return ran.ok() ? ran->output : "";
  }

  // Waits (a generous bound) until `path` has grown past `size`.
  static bool Grows(const std::string& path, size_t size) {
    for (int i = 0; i < 3000; ++i) {
      if (platform::ReadFile(path).value_or("").size() > size) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

// Each kind writes on under the stop signals (once at least in a few
// holds: the ring escapes only when a continue lands after a stop) and
// writes nothing under the freezer, every time; after the hold it goes on.
TEST_P(ConfinementHoldTest, NothingLeftRunningWritesWhileAnApprovedCommandRuns) {
  struct Kind {
    const char* name;
    const char* program;
    const char* runner;
    int tries;  // holds under the signals until one shows the harm
  } kinds[] = {
      {"leader.py", kLeaderGone, "python3", 1},
      {"chain.py", kChain, "python3", 5},
      {"ring.py", kRing, "python3", 5},
  };
  for (const Kind& kind : kinds) {
    for (bool signals : {true, false}) {
      SCOPED_TRACE(std::string(kind.name) + (signals ? ", held by signals" : ", frozen"));
      platform::WeakenSandboxForTesting(signals ? unsigned{platform::kSignalHold} : 0u);
      TestTree tree(true);
      const std::string root = tree.At("project");
      tree.Write(std::string("project/") + kind.name, kind.program);
      std::shared_ptr<Confinement> c = Boundary(root);
      ASSERT_NE(c, nullptr);
      const std::string log = root + "/out.log";
      Confined(*c, root, std::string(kind.runner) + " " + kind.name + " " + log + "; echo started");
      ASSERT_TRUE(Grows(log, 0));
      int wrote = 0;
      for (int i = 0; i < (signals ? kind.tries : 3); ++i) {
        const std::string text = Approved(*c, root, Measure(log));
        EXPECT_THAT(text, HasSubstr(std::string(kSandboxHeldNote)));
        if (text.find("grew 0\n") == std::string::npos) ++wrote;
        if (signals && wrote > 0) break;
        // It goes on after the hold.
        EXPECT_TRUE(Grows(log, platform::ReadFile(log).value_or("").size()));
      }
      if (signals) {
        EXPECT_GT(wrote, 0) << "the stop signals held it";
      } else {
        EXPECT_EQ(wrote, 0);
      }
      c.reset();
      platform::WeakenSandboxForTesting(0);
    }
  }
}

// Another Confinement on the same root (a second conversation), and one
// on a folder inside it (a work tree), are held too; before the registry
// each Confinement held only its own sandbox.
TEST_P(ConfinementHoldTest, TheSandboxesOfOtherConfinementsNearTheRootAreHeld) {
  for (bool near : {false, true}) {
    SCOPED_TRACE(near ? "held near" : "only its own");
    SandboxHolds::SetNearForTesting(near);
    TestTree tree(true);
    const std::string root = tree.At("project");
    tree.Dir("project/tree");
    std::shared_ptr<Confinement> first = Boundary(root);
    std::shared_ptr<Confinement> inside = Boundary(root + "/tree");
    // No sandbox of its own (started ahead) for the approved command to
    // hold: the control sees only the others.
    std::shared_ptr<Confinement> second =
        Boundary(root, Confinement::Options::Registries::kWhenReached);
    ASSERT_TRUE(first != nullptr && inside != nullptr && second != nullptr);
    const std::string writer = "(exec </dev/null >/dev/null 2>&1; while :; do echo -n w >>";
    Confined(*first, root, writer + root + "/first.log; sleep 0.005; done) & echo started");
    Confined(*inside, root + "/tree",
             writer + root + "/tree/inside.log; sleep 0.005; done) & echo started");
    ASSERT_TRUE(Grows(root + "/first.log", 0));
    ASSERT_TRUE(Grows(root + "/tree/inside.log", 0));
    const std::string text = Approved(
        *second, root, Measure(root + "/first.log") + "; " + Measure(root + "/tree/inside.log"));
    if (near) {
      EXPECT_THAT(text, HasSubstr("grew 0\ngrew 0\n"));
      EXPECT_THAT(text, HasSubstr(std::string(kSandboxHeldNote)));
    } else {
      EXPECT_THAT(text, Not(HasSubstr("grew 0\n")));
      EXPECT_THAT(text, Not(HasSubstr(std::string(kSandboxHeldNote))));
    }
    SandboxHolds::SetNearForTesting(true);
  }
}

// A sandbox the preparation started ahead, before any command ran in it,
// is registered as one a command started: another conversation's approved
// command holds it. The control: a preparation that starts none leaves
// nothing to hold.
TEST_P(ConfinementHoldTest, ASandboxStartedAheadIsHeldToo) {
  for (Confinement::Options::Registries registries :
       {Confinement::Options::Registries::kWhenReached,
        Confinement::Options::Registries::kAtOnce}) {
    const bool ahead = registries == Confinement::Options::Registries::kAtOnce;
    SCOPED_TRACE(ahead ? "started ahead" : "none started");
    TestTree tree(true);
    const std::string root = tree.At("project");
    tree.Dir("project");
    std::shared_ptr<Confinement> first = Boundary(root, registries);
    std::shared_ptr<Confinement> second =
        Boundary(root, Confinement::Options::Registries::kWhenReached);
    ASSERT_TRUE(first != nullptr && second != nullptr);
    // The sandbox started ahead is there before the approved command (one
    // still starting then would wait for the command's end: SandboxHolds).
    first->WaitForPreparationForTesting();
    const std::string text = Approved(*second, root, "echo approved");
    EXPECT_THAT(text, HasSubstr("approved"));
    if (ahead) {
      EXPECT_THAT(text, HasSubstr(std::string(kSandboxHeldNote)));
    } else {
      EXPECT_THAT(text, Not(HasSubstr(std::string(kSandboxHeldNote))));
    }
  }
}

// Where no freezer can be used, the sandbox is ended before the approved
// command runs, and its output says so; the next command starts a new one.
TEST_P(ConfinementHoldTest, ASandboxThatCannotBeFrozenEndsFirstAndTheOutputSaysSo) {
  platform::WeakenSandboxForTesting(platform::kNoFreezer);
  TestTree tree(true);
  const std::string root = tree.At("project");
  tree.Dir("project");
  std::shared_ptr<Confinement> c = Boundary(root);
  ASSERT_NE(c, nullptr);
  const std::string log = root + "/out.log";
  Confined(*c, root,
           "(exec </dev/null >/dev/null 2>&1; while :; do echo -n w >>" + log +
               "; sleep 0.005; done) & echo started");
  ASSERT_TRUE(Grows(log, 0));
  const std::string text = Approved(*c, root, Measure(log));
  EXPECT_THAT(text, HasSubstr("grew 0\n"));
  EXPECT_THAT(text, HasSubstr(std::string(kSandboxEndedNote)));
  EXPECT_THAT(text, Not(HasSubstr(std::string(kSandboxHeldNote))));
  // The writer is gone for good.
  const size_t after = platform::ReadFile(log).value_or("").size();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(platform::ReadFile(log).value_or("").size(), after);
  EXPECT_THAT(Confined(*c, root, "echo again"), HasSubstr("again"));
}

// A command whose sandbox is held by another conversation's approved
// command is not ended by its time limit for the time it was held: it ran
// for a moment of its three seconds, though more than four passed. The
// control: the same limit as a deadline of the command's context ends it.
TEST_P(ConfinementHoldTest, TheTimeACommandIsHeldDoesNotCountAgainstItsLimit) {
  for (bool own_limit : {false, true}) {
    SCOPED_TRACE(own_limit ? "the sandbox's limit" : "a deadline");
    TestTree tree(true);
    const std::string root = tree.At("project");
    tree.Dir("project");
    std::shared_ptr<Confinement> first = Boundary(root);
    std::shared_ptr<Confinement> second = Boundary(root);
    ASSERT_TRUE(first != nullptr && second != nullptr);
    platform::Result<platform::ProcessOutcome> ran = platform::Errorf("not run");
    std::thread command([&] {
      const platform::ProcessSpec spec =
          Shell(root, "touch " + root + "/started; while [ ! -e " + root +
                          "/go ]; do sleep 0.05; done; echo finished");
      if (own_limit) {
        ran = first->Run(platform::Context::Background(), spec, std::chrono::seconds(3));
      } else {
        auto [ctx, cancel] = platform::Context::WithTimeout(platform::Context::Background(),
                                                            std::chrono::seconds(3));
        ran = first->Run(ctx, spec);
        cancel();
      }
    });
    for (int i = 0; i < 30000 && !platform::FileExists(root + "/started"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto begun = std::chrono::steady_clock::now();
    const std::string text = Approved(*second, root, "sleep 4; echo approved");
    EXPECT_THAT(text, HasSubstr(std::string(kSandboxHeldNote)));
    // The command waits for this file rather than a fixed sleep, so a slow
    // start of the approved command cannot let it finish before it is held.
    ASSERT_TRUE(platform::WriteFile(root + "/go", "", 0644).ok());
    command.join();
    EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::seconds(4));
    ASSERT_TRUE(ran.ok()) << ran.error().text();
    EXPECT_EQ(ran->killed, !own_limit);
    EXPECT_FALSE(ran->timed_out);
    EXPECT_EQ(ran->output.find("finished") != std::string::npos, own_limit) << ran->output;
    if (!own_limit) continue;

    // Its own running time still counts.
    platform::Result<platform::ProcessOutcome> slow =
        first->Run(platform::Context::Background(), Shell(root, "sleep 30; echo finished"),
                   std::chrono::milliseconds(500));
    ASSERT_TRUE(slow.ok()) << slow.error().text();
    EXPECT_TRUE(slow->timed_out);
    EXPECT_TRUE(slow->killed);
    EXPECT_THAT(slow->output, Not(HasSubstr("finished")));
  }
}

// Two checks run apart at once on one root (two workers' verify calls on
// one repository) come one after the other; neither holds the other's own
// sandbox while it waits for the other's end.
TEST_P(ConfinementHoldTest, TwoChecksApartOnOneRootBothFinish) {
  TestTree tree(true);
  const std::string root = tree.At("project");
  tree.Dir("project");
  std::shared_ptr<Confinement> first = Boundary(root);
  std::shared_ptr<Confinement> second = Boundary(root);
  ASSERT_TRUE(first != nullptr && second != nullptr);
  Confined(*first, root, "echo shared");
  Confined(*second, root, "echo shared");
  platform::Result<platform::ProcessOutcome> ran[2] = {platform::Errorf("not run"),
                                                       platform::Errorf("not run")};
  std::thread other([&] {
    ran[0] = first->RunApart(platform::Context::Background(),
                             Shell(root, "sleep 0.5; echo first apart"));
  });
  ran[1] = second->RunApart(platform::Context::Background(),
                            Shell(root, "sleep 0.5; echo second apart"));
  other.join();
  ASSERT_TRUE(ran[0].ok()) << ran[0].error().text();
  ASSERT_TRUE(ran[1].ok()) << ran[1].error().text();
  EXPECT_THAT(ran[0]->output, HasSubstr("first apart"));
  EXPECT_THAT(ran[1]->output, HasSubstr("second apart"));
}

INSTANTIATE_TEST_SUITE_P(Modes, ConfinementHoldTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("SocketFilter")
                                             : std::string("Landlock");
                         });

}  // namespace
}  // namespace boundary
