#include "platform/process_bound.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/confine.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sandbox.h"
#include "platform/text.h"

namespace platform {
namespace {

// Starts processes until a fork fails or `limit` run, prints how many
// started, then ends them all.
std::string ForkCounter(int limit) {
  return "python3 -c '\n"
         "import os, signal, sys\n"
         "kids = []\n"
         "try:\n"
         "  while len(kids) < " +
         std::to_string(limit) +
         ":\n"
         "    pid = os.fork()\n"
         "    if pid == 0:\n"
         "      signal.pause(); os._exit(0)\n"
         "    kids.append(pid)\n"
         "except OSError:\n"
         "  pass\n"
         "print(\"started\", len(kids), flush=True)\n"
         "for k in kids: os.kill(k, signal.SIGKILL)\n"
         "for k in kids: os.waitpid(k, 0)\n"
         "'";
}

int Started(const std::string& output) {
  size_t at = output.find("started ");
  return at == std::string::npos ? -1 : std::atoi(output.c_str() + at + 8);
}

// Unconfined, the command starts more processes than the bound allows; in
// the sandbox it stops at the bound, a fork bomb ends at its time limit,
// and the next command runs as usual.
TEST(ProcessBoundTest, AForkBombEndsAtTheBoundAndTheNextCommandRuns) {
  if (!ConfinementAvailable()) {
    GTEST_SKIP() << "commands cannot be confined here: " << ConfinementSupport().summary;
  }
  {
    std::unique_ptr<ProcessBound> probe = ProcessBound::New(kSandboxTasks);
    if (probe->kind() == ProcessBound::Kind::kNone) {
      GTEST_SKIP() << "no process bound can be made here: " << probe->summary();
    }
  }
  Result<std::string> dir = MakeTempDir("process-bound-");
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(MakeDirs(*dir + "/tmp", 0700).ok());
  ConfineSpec confine;
  confine.tmp = *dir + "/tmp";
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.env = {"PATH=/usr/bin:/bin"};
  const int beyond = kSandboxTasks + 200;
  spec.args = {"-c", ForkCounter(beyond)};

  Result<ProcessOutcome> unconfined = RunProcess(Context::Background(), spec);
  ASSERT_TRUE(unconfined.ok()) << unconfined.error().text();
  EXPECT_EQ(Started(unconfined->output), beyond) << unconfined->output;

  for (bool filter : {false, true}) {
    ForceSocketFilter(filter);
    Result<ProcessOutcome> bounded = RunConfined(Context::Background(), spec, confine);
    ForceSocketFilter(false);
    ASSERT_TRUE(bounded.ok()) << bounded.error().text();
    const int started = Started(bounded->output);
    EXPECT_GT(started, 0) << bounded->output;
    EXPECT_LT(started, kSandboxTasks) << bounded->output;
  }

  // A real fork bomb: it fills the bound and ends with its time limit.
  ProcessSpec bomb = spec;
  bomb.program = "/bin/bash";
  bomb.args = {"-c", "b() { b | b & }; b; sleep 30"};
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(3));
  Result<ProcessOutcome> bombed = RunConfined(ctx, bomb, confine);
  cancel();
  ASSERT_TRUE(bombed.ok()) << bombed.error().text();
  EXPECT_TRUE(bombed->killed);

  ProcessSpec next = spec;
  next.args = {"-c", "echo usable"};
  Result<ProcessOutcome> after = RunConfined(Context::Background(), next, confine);
  ASSERT_TRUE(after.ok()) << after.error().text();
  EXPECT_EQ(after->output, "usable\n");
  (void)RemoveAll(*dir);
}

// The same in the sandbox a turn's commands share: the bound holds for all
// of them, a fork bomb ends with its command's time limit, and the next
// command of the same sandbox runs.
TEST(ProcessBoundTest, TheSandboxOfATurnIsBoundedAsAWhole) {
  if (!ConfinementAvailable()) {
    GTEST_SKIP() << "commands cannot be confined here: " << ConfinementSupport().summary;
  }
  {
    std::unique_ptr<ProcessBound> probe = ProcessBound::New(kSandboxTasks);
    if (probe->kind() == ProcessBound::Kind::kNone) {
      GTEST_SKIP() << "no process bound can be made here: " << probe->summary();
    }
  }
  Result<std::string> dir = MakeTempDir("process-bound-");
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(MakeDirs(*dir + "/tmp", 0700).ok());
  ConfineSpec confine;
  confine.tmp = *dir + "/tmp";
  for (bool filter : {false, true}) {
    ForceSocketFilter(filter);
    Result<std::unique_ptr<Sandbox>> box = Sandbox::Start(confine, {});
    ForceSocketFilter(false);
    ASSERT_TRUE(box.ok()) << box.error().text();
    ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.env = {"PATH=/usr/bin:/bin"};
    // Half the bound waits in the background while the next command tries
    // to start the other half and more.
    spec.args = {"-c", "for i in $(seq " + std::to_string(kSandboxTasks / 2) +
                           "); do sleep 30 & done; echo waiting"};
    Result<ProcessOutcome> held = (*box)->Run(Context::Background(), spec);
    ASSERT_TRUE(held.ok()) << held.error().text();
    spec.args = {"-c", ForkCounter(kSandboxTasks)};
    Result<ProcessOutcome> bounded = (*box)->Run(Context::Background(), spec);
    ASSERT_TRUE(bounded.ok()) << bounded.error().text();
    const int started = Started(bounded->output);
    EXPECT_GT(started, 0) << bounded->output;
    EXPECT_LT(started, kSandboxTasks / 2 + 10) << bounded->output;

    ProcessSpec bomb = spec;
    bomb.program = "/bin/bash";
    bomb.args = {"-c", "b() { b | b & }; b; sleep 30"};
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(3));
    Result<ProcessOutcome> bombed = (*box)->Run(ctx, bomb);
    cancel();
    ASSERT_TRUE(bombed.ok()) << bombed.error().text();
    EXPECT_TRUE(bombed->killed);

    spec.args = {"-c", "pkill -x sleep; echo usable"};
    Result<ProcessOutcome> after = (*box)->Run(Context::Background(), spec);
    ASSERT_TRUE(after.ok()) << after.error().text();
    EXPECT_THAT(after->output, ::testing::HasSubstr("usable"));
  }
  (void)RemoveAll(*dir);
}

TEST(ProcessBoundTest, WrapPutsTheProcessIntoTheBoundFirst) {
  std::unique_ptr<ProcessBound> bound = ProcessBound::New(64);
  ProcessSpec spec;
  spec.program = "/usr/bin/bwrap";
  spec.args = {"--", "/bin/true"};
  ProcessSpec wrapped = bound->Wrap(spec);
  switch (bound->kind()) {
    case ProcessBound::Kind::kNone:
      EXPECT_EQ(wrapped.program, spec.program);
      EXPECT_EQ(wrapped.args, spec.args);
      break;
    case ProcessBound::Kind::kCgroup:
    case ProcessBound::Kind::kUserScope: {
      EXPECT_EQ(wrapped.program, "/bin/sh");
      ASSERT_EQ(wrapped.args.size(), 7u);
      EXPECT_TRUE(EndsWith(wrapped.args[3], "/cgroup.procs")) << wrapped.args[3];
      EXPECT_EQ(TrimSpace(ReadFile(DirName(wrapped.args[3]) + "/pids.max").value_or("")), "64");
      break;
    }
    case ProcessBound::Kind::kRlimit:
      EXPECT_TRUE(EndsWith(wrapped.program, "/prlimit"));
      break;
  }
  EXPECT_EQ(std::vector<std::string>(wrapped.args.end() - 2, wrapped.args.end()), spec.args);
  EXPECT_FALSE(bound->summary().empty());
}

// A program killed with SIGKILL leaves its sandbox's cgroup behind; the
// next program removes it, but never one of a program still running or its
// own.
TEST(ProcessBoundTest, ACgroupLeftByAKilledProgramIsRemovedByTheNext) {
  ProcessSpec probe;
  probe.program = "/bin/true";
  if (std::getenv("VARNOC_BOUND_TEST_CHILD") != nullptr) {
    std::unique_ptr<ProcessBound> bound = ProcessBound::New(16);
    if (bound->kind() != ProcessBound::Kind::kCgroup) {
      std::printf("none\n");
      std::fflush(stdout);
      std::_Exit(0);
    }
    std::printf("%s\n", DirName(bound->Wrap(probe).args[3]).c_str());
    std::fflush(stdout);
    ::raise(SIGKILL);
  }
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  ProcessSpec child;
  child.program = self;
  child.args = {"--gtest_filter=ProcessBoundTest.ACgroupLeftByAKilledProgramIsRemovedByTheNext"};
  child.env = CurrentEnvironment();
  child.env.push_back("VARNOC_BOUND_TEST_CHILD=1");
  Result<ProcessOutcome> ran = RunProcess(Context::Background(), child);
  ASSERT_TRUE(ran.ok());
  // The last line the child wrote (after GoogleTest's own).
  std::string left(TrimSpace(ran->output));
  left = left.substr(left.rfind('\n') + 1);
  if (left == "none") GTEST_SKIP() << "no pids cgroup can be made here";
  ASSERT_EQ(ran->signal, SIGKILL) << ran->output;
  ASSERT_TRUE(FileExists(left)) << "the killed program left nothing: " << left;
  const std::string parent = DirName(left);
  const std::string own = parent + "/varnoc-sandbox-" + std::to_string(::getpid()) + "-999999";
  const std::string live = parent + "/varnoc-sandbox-" + std::to_string(::getppid()) + "-999999";
  ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(live.c_str(), 0755), 0);

  std::unique_ptr<ProcessBound> next = ProcessBound::New(16);
  EXPECT_FALSE(FileExists(left)) << "the leftover cgroup is still there";
  EXPECT_TRUE(FileExists(own));
  EXPECT_TRUE(FileExists(live));
  ::rmdir(own.c_str());
  ::rmdir(live.c_str());
}

}  // namespace
}  // namespace platform
