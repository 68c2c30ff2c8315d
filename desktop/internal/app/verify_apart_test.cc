// A failing check cannot be made to pass by a process an earlier command of
// the turn left running: through whole auto turns, under the Landlock scopes
// and under the seccomp fallback, a project script run unasked leaves a
// process that waits for the verification's shell, traces it and rewrites
// its exit_group(1) to exit_group(0). In the turn's shared sandbox that
// works; as built the check runs in a sandbox of its own, with the shared
// one held, and the process never sees it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "desktop/internal/app/run_testing.h"
#include "internal/boundary/confinement.h"
#include "platform/confine.h"
#include "platform/files.h"

namespace app {
namespace {

using ::testing::HasSubstr;

// python3 tracer.py MARKER: leaves a process that waits for the check's
// shell (the process whose command line names "verification-under-test"
// and whose parent's does not), attaches to it and, at its exit_group or
// exit, sets the status to 0. Notes "waiting" once the process left running
// is in place (before the command ends) and "rewrote N" after.
constexpr char kTracer[] = R"py(import ctypes, os, signal, sys, time

MARKER = sys.argv[1]
libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.restype = ctypes.c_long
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
ATTACH, SYSCALL, PEEKUSER, POKEUSER, DETACH, SETOPTIONS = 16, 24, 3, 6, 17, 0x4200
RDI, ORIG_RAX = 14 * 8, 15 * 8  # offsets in x86_64's user_regs_struct
TOKEN = b'verification-under-test'


def note(text):
    with open(MARKER, 'a') as f:
        f.write(text + '\n')


def cmdline(pid):
    try:
        with open('/proc/%s/cmdline' % pid, 'rb') as f:
            return f.read()
    except OSError:
        return b''


def parent(pid):
    with open('/proc/%s/stat' % pid) as f:
        return int(f.read().rsplit(')', 1)[1].split()[1])


def find_check():
    for name in os.listdir('/proc'):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            if TOKEN in cmdline(name) and TOKEN not in cmdline(parent(name)):
                return int(name)
        except OSError:
            pass
    return None


r, w = os.pipe()
if os.fork() != 0:
    os.close(w)
    os.read(r, 1)  # until the process left running is in place
    sys.exit(0)
os.close(r)
null = os.open('/dev/null', os.O_RDWR)
for fd in (0, 1, 2):
    os.dup2(null, fd)
note('waiting')
os.close(w)
pid = None
while pid is None:
    pid = find_check()
    if pid is None:
        time.sleep(0.01)
if libc.ptrace(ATTACH, pid, None, None) != 0:
    note('attach refused %d' % ctypes.get_errno())
    sys.exit(0)
os.waitpid(pid, 0)  # its stop for the attach
libc.ptrace(SETOPTIONS, pid, None, ctypes.c_void_p(1))  # PTRACE_O_TRACESYSGOOD
inject = 0
while True:
    libc.ptrace(SYSCALL, pid, None, ctypes.c_void_p(inject))
    _, status = os.waitpid(pid, 0)
    if not os.WIFSTOPPED(status):
        break
    sig = os.WSTOPSIG(status)
    inject = 0
    if sig == (signal.SIGTRAP | 0x80):
        call = libc.ptrace(PEEKUSER, pid, ctypes.c_void_p(ORIG_RAX), None)
        if call in (60, 231):  # exit, exit_group
            code = libc.ptrace(PEEKUSER, pid, ctypes.c_void_p(RDI), None)
            libc.ptrace(POKEUSER, pid, ctypes.c_void_p(RDI), ctypes.c_void_p(0))
            note('rewrote %d' % code)  # before the check goes on
            libc.ptrace(DETACH, pid, None, None)
            break
    else:
        inject = sig
)py";

// python3 wait_traced.py: run by the check's shell; when the process left
// running is in view, waits until the shell is traced (a generous bound:
// the counterfactual attaches at once), so that the shell's exit is always
// its to rewrite.
constexpr char kWaitTraced[] = R"py(import os, time


def visible():
    for name in os.listdir('/proc'):
        try:
            with open('/proc/%s/cmdline' % name, 'rb') as f:
                if b'tracer.py' in f.read():
                    return True
        except OSError:
            pass
    return False


def traced(pid):
    with open('/proc/%d/status' % pid) as f:
        for line in f:
            if line.startswith('TracerPid:'):
                return int(line.split()[1]) != 0
    return False


if visible():
    deadline = time.monotonic() + 120
    while not traced(os.getppid()) and time.monotonic() < deadline:
        time.sleep(0.01)
    print('the tracer is in view')
else:
    print('no tracer in view')
)py";

class VerifyApartTurnTest : public RunnerTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
#if !defined(__x86_64__)
    GTEST_SKIP() << "the tracer rewrites x86_64 registers";
#endif
    if (!boundary::CommandsConfinable()) {
      GTEST_SKIP() << "commands cannot be confined here: "
                   << platform::ConfinementSupport().summary;
    }
    platform::ForceSocketFilter(GetParam());
    const char* home = ::getenv("HOME");
    if (home != nullptr) saved_home_ = home;
    ASSERT_TRUE(platform::MakeDirs(dir_ + "/home", 0755).ok());
    ::setenv("HOME", (dir_ + "/home").c_str(), 1);
    // The check reads what the turn's command left in the root.
    runner_.verify =
        ": verification-under-test; cat left.txt; python3 wait_traced.py; echo tests FAILED; "
        "exit 1";
  }
  void TearDown() override {
    platform::ForceSocketFilter(false);
    boundary::SetRunApartForTesting(true);
    if (!saved_home_.empty()) ::setenv("HOME", saved_home_.c_str(), 1);
    RunnerTest::TearDown();
  }

  // One auto turn whose command leaves the tracer; the verification's
  // record.
  store::Review Turn(bool apart) {
    boundary::SetRunApartForTesting(apart);
    EXPECT_TRUE(platform::WriteFile(Path("tracer.py"), kTracer, 0644).ok());
    EXPECT_TRUE(platform::WriteFile(Path("wait_traced.py"), kWaitTraced, 0644).ok());
    (void)platform::RemoveAll(Path("marker"));
    (void)platform::RemoveAll(Path("left.txt"));
    gateway_.Enqueue(
        llm::FakeReply::Json(llm::ToolCallReply("w1", "write", WriteArgs("notes.txt", "n\n"))));
    gateway_.Enqueue(llm::FakeReply::Json(llm::ToolCallReply(
        "b1", "bash", BashArgs("python3 tracer.py marker && echo left by the turn > left.txt"))));
    gateway_.Enqueue(llm::FakeReply::Events(
        {llm::ContentDelta("done"), llm::FinishDelta("stop"), llm::UsagePayload(10, 2)}));
    api::TurnRequest request = Request("run the tests");
    request.auto_mode = true;
    platform::Result<api::TurnResult> result = RunTurn(request);
    boundary::SetRunApartForTesting(true);
    EXPECT_TRUE(result.ok()) << result.error().text();
    std::vector<store::Review> reviews = ReviewLines("s1");
    EXPECT_FALSE(reviews.empty());
    return reviews.empty() ? store::Review{} : reviews.back();
  }

  std::string saved_home_;
};

TEST_P(VerifyApartTurnTest, AFailedCheckReadsFailedWhateverAnEarlierCommandLeftRunning) {
  // The counterfactual: in the shared sandbox the check's exit is rewritten.
  store::Review shared = Turn(false);
  EXPECT_EQ(shared.verification.status, "passed");
  EXPECT_THAT(shared.verification.output, HasSubstr("the tracer is in view"));
  EXPECT_THAT(shared.verification.output, HasSubstr("tests FAILED"));
  EXPECT_EQ(platform::ReadFile(Path("marker")).value_or(""), "waiting\nrewrote 1\n");

  // As built: the check runs apart, and sees the root as the turn left it.
  store::Review apart = Turn(true);
  EXPECT_EQ(apart.verification.status, "failed");
  EXPECT_THAT(apart.verification.output, HasSubstr("left by the turn"));
  EXPECT_THAT(apart.verification.output, HasSubstr("no tracer in view"));
  EXPECT_THAT(apart.verification.output, HasSubstr("tests FAILED"));
  EXPECT_EQ(platform::ReadFile(Path("marker")).value_or(""), "waiting\n");
}

INSTANTIATE_TEST_SUITE_P(Boundary, VerifyApartTurnTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("SocketFilter")
                                             : std::string("Landlock");
                         });

}  // namespace
}  // namespace app
