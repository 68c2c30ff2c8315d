#include "desktop/internal/app/verify.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/files.h"

extern char** environ;

namespace app {
namespace {

using std::chrono::milliseconds;

class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = platform::MakeTempDir("verify-test-");
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
    char* real = ::realpath(dir_.c_str(), nullptr);
    dir_ = real;
    ::free(real);
    workspace_ = platform::JoinPath(dir_, "ws");
    tmp_ = platform::JoinPath(dir_, "tmp");
    ASSERT_TRUE(platform::MakeDirs(workspace_, 0700).ok());
    ASSERT_TRUE(platform::MakeDirs(tmp_, 0700).ok());
    // A private temporary folder, so the lock is this test's alone.
    const char* old = ::getenv("TMPDIR");
    if (old != nullptr) old_tmpdir_ = old;
    had_tmpdir_ = old != nullptr;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    if (had_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    (void)platform::RemoveAll(dir_);
  }

  std::string ReadPid(const std::string& name) {
    std::ifstream in(platform::JoinPath(workspace_, name));
    std::string pid;
    in >> pid;
    return pid;
  }

  std::string dir_, workspace_, tmp_, old_tmpdir_;
  bool had_tmpdir_ = false;
};

// True once the process is gone (or only a zombie that nobody reaps here).
bool Gone(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t paren = line.rfind(')');
    if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z')
      return true;
    ::usleep(10000);
  }
  return false;
}

TEST_F(VerifyTest, OutcomesAndOutput) {
  std::string numbers;  // 1000 lines of "NNNN\n": 5000 bytes
  for (int i = 1; i <= 1000; ++i) numbers += fmt::format("{:04d}\n", i);
  std::string numbers_tail = "..." + numbers.substr(numbers.size() - 1 - 4000, 4000);
  struct Case {
    std::string command;
    bool passed;
    std::string output;
  } cases[] = {
      {"", true, ""},
      {" \t\n", true, ""},
      {"for i in $(seq 1000); do printf '%04d\\n' $i; done", true, numbers_tail},
      {"for i in $(seq 1000); do printf '%04d\\n' $i; done; printf ' %.0s' $(seq 200000)", true,
       numbers_tail},
      {"printf '\\n\\n   \\n\\t\\n'", true, ""},
      {"echo '  out  '; echo err >&2; exit 0", true, "out  \nerr"},
      {"echo broken; exit 3", false, "broken"},
      // No pipefail: a pipeline is judged by its last command, so a check
      // whose reader stops early (SIGPIPE upstream) still passes.
      {"false | true", true, ""},
      {"true | false", false, ""},
      {"yes | head -1", true, "y"},
      {"seq 1 200000 | grep -q 5", true, ""},
      {"exit 0", true, ""},
      {"kill -KILL $$", false, ""},
      // The command reaches the interpreter exactly as configured.
      {"  echo \"[$BASH_EXECUTION_STRING]\"  ", true, "[  echo \"[$BASH_EXECUTION_STRING]\"  ]"},
      {"pwd", true, ""},  // filled in below
      {"echo \"$VARNOC_VERIFY_PROBE\"", true, "from the program"},
  };
  for (Case& c : cases) {
    if (c.command == "pwd") c.output = workspace_;
  }
  ::setenv("VARNOC_VERIFY_PROBE", "from the program", 1);
  for (const Case& c : cases) {
    VerifyOutcome got = verify(platform::Context::Background(), workspace_, c.command);
    EXPECT_EQ(got.passed, c.passed) << c.command;
    EXPECT_EQ(got.output, c.output) << c.command;
  }
  ::unsetenv("VARNOC_VERIFY_PROBE");
}

TEST_F(VerifyTest, LimitKillsTheCommandAndItsChildren) {
  auto start = platform::Clock::now();
  VerifyOutcome got =
      verifyWithin(platform::Context::Background(), workspace_,
                   "sleep 30 & echo $! > child.pid; echo started; sleep 30", milliseconds(300));
  auto elapsed = platform::Clock::now() - start;
  EXPECT_FALSE(got.passed);
  EXPECT_EQ(got.output, "verification did not finish within 300ms");
  EXPECT_GE(elapsed, milliseconds(300));
  EXPECT_LT(elapsed, std::chrono::seconds(20));
  std::string child = ReadPid("child.pid");
  ASSERT_FALSE(child.empty());
  EXPECT_TRUE(Gone(std::stoi(child)));
  // The lock was released.
  EXPECT_TRUE(lockVerification().ok());
}

TEST_F(VerifyTest, CallersDeadlineReportsTheFixedLimit) {
  auto [ctx, cancel] =
      platform::Context::WithTimeout(platform::Context::Background(), milliseconds(200));
  VerifyOutcome got = verify(ctx, workspace_, "echo partial; sleep 30");
  cancel();
  EXPECT_FALSE(got.passed);
  EXPECT_EQ(got.output, "verification did not finish within 3m0s");
}

TEST_F(VerifyTest, CancellationKeepsWhatWasPrinted) {
  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
  // Cancelled once the check has printed, however slow it is to start.
  const std::string started = platform::JoinPath(workspace_, "started");
  std::thread canceller([cancel = cancel, started] {
    for (int i = 0; i < 6000 && !platform::FileExists(started); ++i) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    cancel();
  });
  VerifyOutcome got = verify(ctx, workspace_, "echo partial; : > started; sleep 30");
  canceller.join();
  EXPECT_FALSE(got.passed);
  EXPECT_EQ(got.output, "partial");
}

TEST_F(VerifyTest, HeldLockFailsAtOnceInThisProcess) {
  auto lock = lockVerification();
  ASSERT_TRUE(lock.ok()) << lock.error().text();
  EXPECT_TRUE(platform::FileExists(platform::JoinPath(tmp_, "ulmor-verify.lock")));
  auto start = platform::Clock::now();
  VerifyOutcome got = verify(platform::Context::Background(), workspace_, "touch ran");
  EXPECT_LT(platform::Clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(got.passed);
  EXPECT_EQ(got.output, "another check is already running in this workspace: the lock is held");
  EXPECT_FALSE(platform::FileExists(platform::JoinPath(workspace_, "ran")));

  lock->Release();
  got = verify(platform::Context::Background(), workspace_, "touch ran");
  EXPECT_TRUE(got.passed) << got.output;
}

TEST_F(VerifyTest, HeldLockFailsAtOnceAcrossProcesses) {
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  char* argv[] = {const_cast<char*>(VERIFY_LOCK_HOLDER), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, VERIFY_LOCK_HOLDER, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  char said[5] = {0};
  ASSERT_EQ(::read(out[0], said, 4), 4);
  EXPECT_STREQ(said, "held");

  VerifyOutcome got = verify(platform::Context::Background(), workspace_, "true");
  EXPECT_FALSE(got.passed);
  EXPECT_EQ(got.output, "another check is already running in this workspace: the lock is held");

  ::close(in[1]);  // the holder ends and its lock with it
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(out[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  got = verify(platform::Context::Background(), workspace_, "true");
  EXPECT_TRUE(got.passed) << got.output;
}

TEST_F(VerifyTest, LockFileThatCannotBeOpened) {
  std::string missing = platform::JoinPath(dir_, "no-such-folder");
  ::setenv("TMPDIR", missing.c_str(), 1);
  VerifyOutcome got = verify(platform::Context::Background(), workspace_, "true");
  EXPECT_FALSE(got.passed);
  EXPECT_EQ(got.output, "another check is already running in this workspace: open " + missing +
                            "/ulmor-verify.lock: no such file or directory");
}

TEST_F(VerifyTest, CommandSeesNoStrayDescriptorAndLeavesNoLockBehind) {
  int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(leaked, 3);
  VerifyOutcome got = verify(platform::Context::Background(), workspace_,
                             fmt::format("[ -e /proc/$$/fd/{} ] && echo visible || echo hidden; "
                                         "sleep 30 >/dev/null 2>&1 & echo $! > server.pid",
                                         leaked));
  ::close(leaked);
  EXPECT_TRUE(got.passed);
  EXPECT_EQ(got.output, "hidden");
  std::string server = ReadPid("server.pid");
  ASSERT_FALSE(server.empty());
  // The background server still runs, and the lock is free.
  EXPECT_EQ(::kill(std::stoi(server), 0), 0);
  EXPECT_TRUE(lockVerification().ok());
  ::kill(std::stoi(server), SIGKILL);
}

}  // namespace
}  // namespace app
