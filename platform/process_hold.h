// Holding a tree of processes still by signals: every descendant of one
// process is stopped (SIGSTOP) until it is let go on (SIGCONT).
//
// Signals cannot hold every tree: a look through /proc misses a process
// whose thread-group leader has exited while its other threads run on, a
// chain that forks and exits faster than the look, and processes that
// continue one another with SIGCONT. So a sandbox is held by its freezer
// cgroup (platform/process_bound.h), never by this; this is the hold the
// tests of the sandbox's hold compare it with.
#ifndef VARNOC_PLATFORM_PROCESS_HOLD_H_
#define VARNOC_PLATFORM_PROCESS_HOLD_H_

#include <sys/types.h>

#include <vector>

namespace platform {

// Stops every descendant of `ancestor` (not `ancestor` itself), looking
// again until two looks in a row find the same processes, every one
// stopped (what one started before its stop took hold is found at a later
// look; a look reads /proc in the order of the pids, so a child whose pid
// came round below its parent's can be missed by the look that finds the
// parent stopped, never by the next); gives the processes it stopped.
// Gives up after five seconds. With `agreeing_looks` 1 the first look that
// finds every process stopped (or ended) is believed, as the sandbox's
// hold did before its freezer: the tests' control.
std::vector<pid_t> StopDescendants(pid_t ancestor, int agreeing_looks = 2);

// Whether `pid` runs no code of its own until it is continued: it is
// stopped or traced, it has ended (or is gone), or it waits in the kernel
// (state D, as a parent does while the child of its vfork has not yet run
// exec) with SIGSTOP pending, which stops it before it returns to its code.
bool HeldBySignal(pid_t pid);

// Lets the processes of StopDescendants go on.
void ContinueProcesses(const std::vector<pid_t>& pids);

}  // namespace platform

#endif  // VARNOC_PLATFORM_PROCESS_HOLD_H_
