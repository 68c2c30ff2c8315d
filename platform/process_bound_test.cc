#include "platform/process_bound.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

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
      // The bound's cgroup and, unless that is its freezer, the freezer's.
      const size_t joined = bound->can_freeze() && wrapped.args[3] == "2" ? 2 : 1;
      EXPECT_EQ(wrapped.args[3], std::to_string(joined));
      ASSERT_EQ(wrapped.args.size(), 7u + joined);
      EXPECT_TRUE(EndsWith(wrapped.args[4], "/cgroup.procs")) << wrapped.args[4];
      EXPECT_EQ(TrimSpace(ReadFile(DirName(wrapped.args[4]) + "/pids.max").value_or("")), "64");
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
    std::printf("%s\n", DirName(bound->Wrap(probe).args[4]).c_str());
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

// The cgroups that `pid` is in, as folders of the host's hierarchies: those
// whose path holds `holding`, of the v2 hierarchy and of the v1 `pids` and
// `freezer` ones.
std::vector<std::string> CgroupsOf(pid_t pid, const std::string& holding) {
  std::vector<std::pair<std::string, std::string>> mounts;  // options or "", point
  for (const std::string& line : Split(ReadFile("/proc/self/mountinfo").value_or(""), "\n")) {
    std::vector<std::string> fields = Split(line, " ");
    size_t dash = 0;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash < 5 || dash + 3 >= fields.size() || fields[3] != "/") continue;
    if (fields[dash + 1] == "cgroup2") mounts.emplace_back("", fields[4]);
    if (fields[dash + 1] == "cgroup") mounts.emplace_back(fields[dash + 3], fields[4]);
  }
  std::vector<std::string> found;
  for (const std::string& line :
       Split(ReadFile("/proc/" + std::to_string(pid) + "/cgroup").value_or(""), "\n")) {
    std::vector<std::string> fields = Split(line, ":");
    if (fields.size() != 3 || fields[2].find(holding) == std::string::npos) continue;
    if (!fields[1].empty() && fields[1] != "pids" && fields[1] != "freezer") continue;
    for (const auto& [options, point] : mounts) {
      bool match = fields[1].empty() && options.empty();
      for (const std::string& o : Split(options, ",")) match = match || o == fields[1];
      if (match) found.push_back(fields[2] == "/" ? point : point + fields[2]);
    }
  }
  return found;
}

std::vector<std::string> SandboxCgroupsOf(pid_t pid) { return CgroupsOf(pid, "varnoc-sandbox-"); }

// Moves this process into a cgroup of its own below each of its cgroups
// that it may write (and back at the end), so that the sandboxes its
// children make sit where no other program's sweep looks: the tests of the
// sweep then see only their own.
class OwnCgroups {
 public:
  OwnCgroups() {
    for (const std::string& folder : CgroupsOf(::getpid(), "")) {
      const std::string own = folder + "/varnoc-test-" + std::to_string(::getpid());
      if (::mkdir(own.c_str(), 0755) != 0) continue;
      if (!WriteFile(own + "/cgroup.procs", std::to_string(::getpid()), 0644).ok()) {
        ::rmdir(own.c_str());
        continue;
      }
      moved_.emplace_back(folder, own);
    }
  }
  ~OwnCgroups() {
    for (const auto& [folder, own] : moved_) {
      (void)WriteFile(folder + "/cgroup.procs", std::to_string(::getpid()), 0644);
      for (int i = 0; i < 200 && ::rmdir(own.c_str()) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }
  OwnCgroups(const OwnCgroups&) = delete;
  OwnCgroups& operator=(const OwnCgroups&) = delete;

 private:
  std::vector<std::pair<std::string, std::string>> moved_;
};

bool Running(pid_t pid) {
  Result<std::string> stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return false;
  const size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

// The child of the test below: a program with a registry question
// ("question", through RunConfined) or a command ("command", in a Sandbox)
// running, and a task in that sandbox's cgroups that does not end with the
// program (as bubblewrap's first process did once: it sets its parent-death
// signal only once it runs, so a program killed just then leaves it). It
// prints "ready PID" and waits for its kill.
[[noreturn]] void LeftoverChild(const std::string& mode) {
  Result<std::string> dir = MakeTempDir("process-bound-kill-");
  if (!dir.ok() || !MakeDirs(*dir + "/tmp", 0700).ok()) std::_Exit(2);
  ConfineSpec confine;
  confine.tmp = *dir + "/tmp";
  ProcessSpec spec;
  spec.program = "/bin/sleep";
  spec.args = {"600"};
  spec.env = {"PATH=/usr/bin:/bin"};
  std::unique_ptr<Sandbox> box;
  if (mode == "command") {
    Result<std::unique_ptr<Sandbox>> started = Sandbox::Start(confine, {});
    if (!started.ok()) std::_Exit(3);
    box = std::move(*started);
    std::thread([&box, spec] { (void)box->Run(Context::Background(), spec); }).detach();
  } else {
    std::thread([spec, confine] {
      (void)RunConfined(Context::Background(), spec, confine);
    }).detach();
  }
  // The cgroups of this program's sandbox: those of a process in one named
  // for this program.
  const std::string own = "varnoc-sandbox-" + std::to_string(::getpid()) + "-";
  std::vector<std::string> cgroups;
  for (int i = 0; i < 20000 && cgroups.empty(); ++i) {
    for (const std::string& name : ListDir("/proc").value_or({})) {
      const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
      if (pid <= 0 ||
          ReadFile("/proc/" + name + "/cgroup").value_or("").find(own) == std::string::npos) {
        continue;
      }
      cgroups = SandboxCgroupsOf(pid);
      break;
    }
    if (cgroups.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (cgroups.empty()) {
    std::printf("none\n");
    std::fflush(stdout);
    std::_Exit(0);
  }
  // The command is running inside when a sleep is among the cgroup's tasks.
  for (int i = 0; i < 20000; ++i) {
    bool sleeping = false;
    for (const std::string& pid :
         Split(ReadFile(cgroups[0] + "/cgroup.procs").value_or(""), "\n")) {
      sleeping = sleeping || ReadFile("/proc/" + pid + "/comm").value_or("") == "sleep\n";
    }
    if (sleeping) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const char* argv[] = {"/bin/sleep", "600", nullptr};
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t left = -1;
  char* envp[] = {nullptr};
  if (::posix_spawn(&left, argv[0], nullptr, &attr, const_cast<char**>(argv), envp) != 0) {
    std::_Exit(4);
  }
  ::posix_spawnattr_destroy(&attr);
  for (const std::string& cgroup : cgroups) {
    if (!WriteFile(cgroup + "/cgroup.procs", std::to_string(left), 0644).ok()) std::_Exit(5);
  }
  std::printf("ready %d\n", left);
  std::fflush(stdout);
  for (;;) ::pause();
}

// A program killed with SIGKILL while a registry question or a command
// runs leaves a task in its sandbox's cgroups; the next program's sweep
// ends it and removes the cgroups. As the sweep was (only empty cgroups
// removed), the task runs on.
TEST(ProcessBoundTest, WhatAKilledProgramLeftRunningIsEndedByTheNext) {
  if (const char* mode = std::getenv("VARNOC_LEFTOVER_CHILD")) LeftoverChild(mode);
  if (!ConfinementAvailable()) {
    GTEST_SKIP() << "commands cannot be confined here: " << ConfinementSupport().summary;
  }
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  OwnCgroups isolated;
  for (const std::string mode : {"question", "command"}) {
    for (bool ends : {false, true}) {
      SCOPED_TRACE(mode + (ends ? ", as built" : ", the old sweep"));
      int out[2];
      ASSERT_EQ(::pipe(out), 0);
      posix_spawn_file_actions_t actions;
      ::posix_spawn_file_actions_init(&actions);
      ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
      ::posix_spawn_file_actions_addclose(&actions, out[0]);
      std::vector<std::string> env = CurrentEnvironment();
      env.push_back("VARNOC_LEFTOVER_CHILD=" + mode);
      std::vector<char*> envp;
      for (std::string& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      std::string filter =
          "--gtest_filter=ProcessBoundTest.WhatAKilledProgramLeftRunningIsEndedByTheNext";
      char* argv[] = {self, filter.data(), nullptr};
      pid_t program = -1;
      ASSERT_EQ(::posix_spawn(&program, self, &actions, nullptr, argv, envp.data()), 0);
      ::posix_spawn_file_actions_destroy(&actions);
      ::close(out[1]);
      // Its last line, after GoogleTest's own.
      std::string text, said;
      char buf[256];
      ssize_t got;
      while (said.empty() && (got = ::read(out[0], buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<size_t>(got));
        for (const char* word : {"ready ", "none"}) {
          const size_t at = text.find(word);
          if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
            said = text.substr(at);
          }
        }
      }
      ::close(out[0]);
      if (StartsWith(said, "none")) {
        ::kill(program, SIGKILL);
        ::waitpid(program, nullptr, 0);
        GTEST_SKIP() << "the sandbox's processes sit in no cgroup here";
      }
      ASSERT_TRUE(StartsWith(said, "ready ")) << said;
      const pid_t left = static_cast<pid_t>(std::atol(said.c_str() + 6));
      ASSERT_GT(left, 0);
      const std::vector<std::string> cgroups = SandboxCgroupsOf(left);
      ASSERT_FALSE(cgroups.empty());
      for (const std::string& cgroup : cgroups) {
        EXPECT_NE(cgroup.find("/varnoc-test-"), std::string::npos) << cgroup;
      }
      // The real thing: the program is killed while its sandbox runs.
      ASSERT_EQ(::kill(program, SIGKILL), 0);
      ASSERT_EQ(::waitpid(program, nullptr, 0), program);

      SetSweepEndsTasksForTesting(ends);
      std::unique_ptr<ProcessBound> next = ProcessBound::New(16);
      SetSweepEndsTasksForTesting(true);
      if (!ends) {
        // The harm: the task runs on in its cgroups.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_TRUE(Running(left));
        for (const std::string& cgroup : cgroups) EXPECT_TRUE(FileExists(cgroup)) << cgroup;
        ::kill(left, SIGKILL);
        // What the kill leaves is for the next sweep.
        continue;
      }
      bool ended = false;
      for (int i = 0; i < 30000 && !ended; ++i) {
        ended = !Running(left);
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_TRUE(ended);
      // A v1 cgroup stays busy for a moment after its last task: a later
      // sweep removes it.
      bool removed = false;
      for (int i = 0; i < 3000 && !removed; ++i) {
        removed = true;
        for (const std::string& cgroup : cgroups) removed = removed && !FileExists(cgroup);
        if (!removed) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          next = ProcessBound::New(16);
        }
      }
      EXPECT_TRUE(removed);
    }
  }
}

}  // namespace
}  // namespace platform
