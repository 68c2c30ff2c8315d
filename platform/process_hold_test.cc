#include "platform/process_hold.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"

extern char** environ;

namespace platform {
namespace {

// The state letter of `pid` ("R", "S", "T", ...), or '?' once it is gone.
char StateOf(pid_t pid) {
  Result<std::string> stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return '?';
  const size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() ? (*stat)[close + 2] : '?';
}

std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  for (const std::string& name : ListDir("/proc").value_or({})) {
    const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
    if (pid <= 0) continue;
    Result<std::string> stat = ReadFile("/proc/" + name + "/stat");
    if (!stat.ok()) continue;
    const size_t close = stat->rfind(')');
    if (close == std::string::npos || close + 4 >= stat->size()) continue;
    if (static_cast<pid_t>(std::atol(stat->c_str() + close + 4)) == parent) children.push_back(pid);
  }
  return children;
}

// A tree that keeps starting processes below a quiet ancestor (as bwrap is
// for a sandbox): a shell whose loop forks a short one every few
// milliseconds, and a second loop in the background. The ancestor only
// waits; were it a forking loop itself, nothing could hold what it starts.
TEST(ProcessHoldTest, StopsAWholeBusyTreeAndLetsItGoOn) {
  const char* argv[] = {
      "/bin/sh", "-c",
      "/bin/sh -c '(while :; do /bin/true; done) & while :; do sleep 0.01; done'; :", nullptr};
  pid_t shell = -1;
  // A process group of its own, so that the end kills the whole tree.
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  ::posix_spawnattr_setpgroup(&attr, 0);
  const int spawned =
      ::posix_spawn(&shell, "/bin/sh", nullptr, &attr, const_cast<char**>(argv), environ);
  ::posix_spawnattr_destroy(&attr);
  ASSERT_EQ(spawned, 0);
  // Waits for the inner shell and its background loop to be there.
  auto loops = [&] {
    std::vector<pid_t> inner = ChildrenOf(shell);
    return inner.empty() ? size_t{0} : ChildrenOf(inner.front()).size();
  };
  for (int i = 0; i < 30000 && loops() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(loops(), 1u);
  std::vector<pid_t> stopped = StopDescendants(shell);
  EXPECT_FALSE(stopped.empty());
  // Every descendant is stopped, however many the loops started meanwhile,
  // and the ancestor itself is not.
  std::vector<pid_t> pending = {shell};
  size_t seen = 0;
  while (!pending.empty()) {
    const pid_t parent = pending.back();
    pending.pop_back();
    for (pid_t child : ChildrenOf(parent)) {
      EXPECT_TRUE(HeldBySignal(child)) << child << " " << StateOf(child);
      pending.push_back(child);
      ++seen;
    }
  }
  EXPECT_GE(seen, 1u);
  EXPECT_NE(StateOf(shell), 'T');
  ContinueProcesses(stopped);
  for (pid_t pid : stopped) {
    bool going = false;
    for (int i = 0; i < 30000 && !going; ++i) {
      going = StateOf(pid) != 'T';
      if (!going) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(going) << pid;
  }
  ::kill(-shell, SIGKILL);
  for (pid_t pid : ChildrenOf(shell)) ::kill(pid, SIGKILL);
  ::kill(shell, SIGKILL);
  ::waitpid(shell, nullptr, 0);
}

// A parent waits in the kernel while the child of its vfork has not run
// exec; with that child stopped first, the parent can take its own stop
// only once the child goes on. It runs nothing meanwhile, so it counts as
// held, and the look does not wait for its stop until it gives up.
TEST(ProcessHoldTest, AParentWaitingForItsStoppedVforkChildCountsAsHeld) {
  const pid_t quiet = ::fork();
  ASSERT_GE(quiet, 0);
  if (quiet == 0) {
    const pid_t parent = ::fork();
    if (parent == 0) {
      if (::vfork() == 0) {
        ::kill(::getpid(), SIGSTOP);  // stopped before its exec
        ::_exit(0);
      }
      ::_exit(0);
    }
    ::pause();
    ::_exit(0);
  }
  // Waits until the vfork's child has stopped itself below its parent.
  pid_t parent = -1;
  pid_t child = -1;
  for (int i = 0; i < 30000 && child < 0; ++i) {
    std::vector<pid_t> parents = ChildrenOf(quiet);
    if (!parents.empty()) {
      parent = parents.front();
      for (pid_t pid : ChildrenOf(parent)) {
        if (StateOf(pid) == 'T') child = pid;
      }
    }
    if (child < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(child, 0);
  EXPECT_EQ(StateOf(parent), 'D');
  EXPECT_FALSE(HeldBySignal(parent));  // nothing pending yet: it would go on

  const auto start = std::chrono::steady_clock::now();
  std::vector<pid_t> stopped = StopDescendants(quiet);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_NE(std::find(stopped.begin(), stopped.end(), parent), stopped.end());
  EXPECT_EQ(StateOf(parent), 'D');
  EXPECT_TRUE(HeldBySignal(parent));
  EXPECT_TRUE(HeldBySignal(child));

  // The child went on before its stop (the look found it stopped, so it is
  // not among those stopped): the parent gets out and ends.
  ContinueProcesses(stopped);
  ::kill(child, SIGCONT);
  int status = 0;
  for (int i = 0; i < 30000 && StateOf(parent) != 'Z' && StateOf(parent) != '?'; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(StateOf(parent) == 'Z' || StateOf(parent) == '?') << StateOf(parent);
  ::kill(quiet, SIGKILL);
  ASSERT_EQ(::waitpid(quiet, &status, 0), quiet);
}

}  // namespace
}  // namespace platform
