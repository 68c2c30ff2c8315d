/*
 * Runs real commands through RunProcess and checks the outcome: the merged output, the exit code,
 * the signal, whether the deadline killed it and how many bytes were dropped. Tests take a spec
 * from Shell, change the fields they are about and run it. A command that ran and failed still
 * gives an ok result; an error means that it never started. The tests with a deadline or a grace
 * period also bound the elapsed time, with upper limits wide enough for a slow machine yet below
 * the sleeps that must not be waited out.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/output_drain.h"
#include "platform/text.h"

namespace platform {
namespace {

using std::chrono::milliseconds;

// PATH is the whole environment, so a script sees nothing of the test's own; a test that replaces
// `env` has to name programs outside the shell by full path.
ProcessSpec Shell(std::string script) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::move(script)};
  spec.env = {"PATH=/usr/bin:/bin"};
  return spec;
}

TEST(RunProcessTest, CombinedOutputExitCodesAndSignals) {
  auto run = RunProcess(Context::Background(), Shell("echo one; echo two >&2; echo three; exit 7"));
  ASSERT_TRUE(run.ok()) << run.error().text();
  EXPECT_EQ(run->output, "one\ntwo\nthree\n");
  EXPECT_EQ(run->exit_code, 7);
  EXPECT_EQ(run->signal, 0);
  EXPECT_FALSE(run->killed);

  // `$$` is the shell's own pid, so the process that RunProcess started dies by the signal itself.
  // The exit code then follows the shell's convention: 128 + 9 = 137.
  run = RunProcess(Context::Background(), Shell("kill -KILL $$"));
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->signal, 9);
  EXPECT_EQ(run->exit_code, 137);
}

TEST(RunProcessTest, InheritedDescriptorsArriveInOrderAndNothingElse) {
  int a[2], b[2];
  // Close-on-exec keeps these numbers out of the child, which gets the pipes only through
  // `inherit_fds`; otherwise the descriptor count below would be higher.
  ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
  // The few bytes fit in the pipe's buffer, so the write does not wait for a reader. With the
  // write ends closed before the run, each `cat` meets the end of its input instead of hanging.
  ASSERT_EQ(::write(a[1], "first", 5), 5);
  ASSERT_EQ(::write(b[1], "second", 6), 6);
  ::close(a[1]);
  ::close(b[1]);
  ProcessSpec spec = Shell("cat <&3; echo; cat <&4; echo; ls /proc/self/fd | wc -l");
  // The position decides the number in the child: the first becomes 3, the second 4.
  spec.inherit_fds = {a[0], b[0]};
  auto run = RunProcess(Context::Background(), spec);
  ::close(a[0]);
  ::close(b[0]);
  ASSERT_TRUE(run.ok()) << run.error().text();
  // 0, 1, 2, 3, 4 and the one ls reads the folder with.
  EXPECT_EQ(run->output, "first\nsecond\n6\n");
}

TEST(RunProcessTest, FolderEnvironmentAndInput) {
  auto dir = MakeTempDir("process-test-");
  ASSERT_TRUE(dir.ok());
  ProcessSpec spec = Shell("pwd; echo \"[$A][$HOME]\"; /bin/cat; echo \"[$?]\"");
  spec.dir = *dir;
  // This replaces PATH too, hence /bin/cat in the script. The empty $HOME in the output shows that
  // the caller's environment is not mixed in.
  spec.env = {"A=b c"};
  auto run = RunProcess(Context::Background(), spec);
  ASSERT_TRUE(run.ok());
  char* real = ::realpath(dir->c_str(), nullptr);
  EXPECT_EQ(run->output, std::string(real) + "\n[b c][]\n[0]\n");  // input: /dev/null
  ::free(real);
  (void)RemoveAll(*dir);
}

TEST(RunProcessTest, StartFailure) {
  ProcessSpec spec;
  spec.program = "/no/such/program";
  auto run = RunProcess(Context::Background(), spec);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().text(), "start /no/such/program: no such file or directory");
  // The program exists now, so only the folder can fail, and the error has to name that step and
  // not the program.
  spec.program = "/bin/true";
  spec.dir = "/no/such/folder";
  run = RunProcess(Context::Background(), spec);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().text(), "chdir /no/such/folder: no such file or directory");
}

// The system would take each text only up to its NUL byte and so run a
// shorter command line than the one given: nothing runs.
TEST(RunProcessTest, ANulByteAnywhereStartsNothing) {
  auto dir = MakeTempDir("process-test-");
  ASSERT_TRUE(dir.ok());
  const std::string marker = *dir + "/ran";
  // Built by count, since a "\0" literal would give an empty string.
  const std::string nul(1, '\0');
  struct Case {
    std::string name;
    ProcessSpec spec;
  };
  auto touch = [&] { return Shell("touch '" + marker + "'"); };
  std::vector<Case> cases;
  cases.push_back({"argument", touch()});
  // Each case is still valid when cut at its NUL byte: here `touch` alone remains, below an
  // existing folder or /bin/sh. A cut text would therefore run and leave the marker.
  cases.back().spec.args[1] += nul + "; false";
  cases.push_back({"environment", touch()});
  cases.back().spec.env.push_back("A=b" + nul + "c");
  cases.push_back({"folder", touch()});
  cases.back().spec.dir = *dir + nul + "/elsewhere";
  cases.push_back({"program", touch()});
  cases.back().spec.program = "/bin/sh" + nul + "x";
  for (const Case& c : cases) {
    auto run = RunProcess(Context::Background(), c.spec);
    ASSERT_FALSE(run.ok()) << c.name;
    EXPECT_EQ(run.error().text(), "start " + c.spec.program + ": invalid argument") << c.name;
    EXPECT_FALSE(FileExists(marker)) << c.name;
  }
  // The same without the NUL byte runs.
  ASSERT_TRUE(RunProcess(Context::Background(), touch()).ok());
  EXPECT_TRUE(FileExists(marker));
  (void)RemoveAll(*dir);
}

TEST(RunProcessTest, DeadlineKillsTheWholeGroup) {
  auto start = Clock::now();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), milliseconds(300));
  // Both sleeps last 20 s and the background one holds the output open too, so ending within 10 s
  // shows that neither was waited for.
  auto run = RunProcess(ctx, Shell("echo begun; (sleep 20; echo grandchild) & sleep 20"));
  auto elapsed = Clock::now() - start;
  cancel();
  ASSERT_TRUE(run.ok());
  EXPECT_TRUE(run->killed);
  EXPECT_EQ(run->signal, 9);
  EXPECT_EQ(run->output, "begun\n");
  EXPECT_GE(elapsed, milliseconds(300));
  EXPECT_LT(elapsed, milliseconds(10000));
}

TEST(RunProcessTest, TrailingOutputIsWaitedForBriefly) {
  // The shell exits at once. "soon" comes within the 1.5 s grace, while the 30 s child keeps the
  // output open, so the wait lasts the whole grace.
  ProcessSpec spec = Shell("(sleep 0.1; echo soon) & (sleep 30; echo late) & echo now");
  spec.output_grace = milliseconds(1500);
  auto start = Clock::now();
  auto run = RunProcess(Context::Background(), spec);
  auto elapsed = Clock::now() - start;
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->output, "now\nsoon\n");
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_GE(elapsed, milliseconds(1500));
  // Waiting for the late child would take its 30 s.
  EXPECT_LT(elapsed, milliseconds(20000));
}

TEST(RunProcessTest, KeepsHeadAndTail) {
  // printf repeats its format for each argument and `%.0s` prints none of it: 1000 times 10
  // letters, 10000 bytes.
  ProcessSpec spec = Shell("printf 'abcdefghij%.0s' $(seq 1000)");
  spec.keep_head = 15;
  spec.keep_tail = 5;
  auto run = RunProcess(Context::Background(), spec);
  ASSERT_TRUE(run.ok());
  // The head of 15 ends in "abcde" and the tail of 5 is "fghij", so the join happens to read as
  // two whole runs.
  EXPECT_EQ(run->output, "abcdefghijabcdefghij");
  EXPECT_EQ(run->dropped, 10000u - 20u);
  // Head and tail add up to exactly the output's size, the largest that loses nothing.
  spec.keep_head = 9000;
  spec.keep_tail = 1000;
  run = RunProcess(Context::Background(), spec);
  EXPECT_EQ(run->output.size(), 10000u);
  EXPECT_EQ(run->dropped, 0u);
}

TEST(RunProcessTest, ChildSeesOnlyTheStandardDescriptors) {
  // Opened without close-on-exec, as a careless library would.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  auto run = RunProcess(Context::Background(),
                        Shell("ls /proc/self/fd | sort -n | tr '\\n' ' '; "
                              "[ -e /proc/self/fd/" +
                              std::to_string(leaked) + " ] && echo leaked || echo closed"));
  ::close(leaked);
  ASSERT_TRUE(run.ok()) << run.error().text();
  // 0, 1 and 2, plus the descriptor ls opens to read the folder.
  EXPECT_EQ(run->output, "0 1 2 3 closed\n");
}

// What a command leaves running writes to the output it inherited after
// the command's result was taken, and goes on: the rest is drained (a closed
// pipe would kill it at that write). Once it ends, its output is let go.
TEST(RunProcessTest, WhatTheCommandLeavesRunningSurvivesItsOwnOutput) {
  Result<std::string> dir = MakeTempDir("process-drain-");
  ASSERT_TRUE(dir.ok());
  const size_t drained_before = DrainedOutputs();
  ProcessSpec spec = Shell(
      "sh -c 'echo $$ > pid; sleep 0.5; echo hi; touch wrote; sleep 0.5; echo again; "
      "touch again; sleep 30' & echo started");
  spec.dir = *dir;
  // Shorter than the 0.5 s before "hi", so the result is taken before the background shell first
  // writes.
  spec.output_grace = milliseconds(100);
  Result<ProcessOutcome> run = RunProcess(Context::Background(), spec);
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->output, "started\n");
  // `again` is made after the second write, so its presence shows that both writes were survived.
  for (int i = 0; i < 500 && !FileExists(*dir + "/again"); ++i) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_TRUE(FileExists(*dir + "/wrote"));
  EXPECT_TRUE(FileExists(*dir + "/again")) << "the background process died at its write";
  const pid_t pid = std::atoi(ReadFile(*dir + "/pid").value_or("0").c_str());
  // A pid of 0 would make getpgid give the test's own group, and the kill below would end the
  // test.
  ASSERT_GT(pid, 0);
  // The shell's `sleep 30` holds the output as well, so the whole group must end before it is let
  // go.
  const pid_t group = ::getpgid(pid);
  ASSERT_GT(group, 0);
  ::kill(-group, SIGKILL);
  for (int i = 0; i < 500 && DrainedOutputs() > drained_before; ++i) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(DrainedOutputs(), drained_before);
  (void)RemoveAll(*dir);
}

}  // namespace
}  // namespace platform
