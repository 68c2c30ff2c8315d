// Holding a tree of processes still: every descendant of one process is
// stopped (SIGSTOP) until it is let go on (SIGCONT). For a sandbox whose
// processes sit in no cgroup that can be frozen.
#ifndef VARNOC_PLATFORM_PROCESS_HOLD_H_
#define VARNOC_PLATFORM_PROCESS_HOLD_H_

#include <sys/types.h>

#include <vector>

namespace platform {

// Stops every descendant of `ancestor` (not `ancestor` itself), looking
// again until a look finds none that is not stopped (what one started
// before its stop took hold is found at the next look); gives the
// processes it stopped. Gives up after a few seconds.
std::vector<pid_t> StopDescendants(pid_t ancestor);

// Lets the processes of StopDescendants go on.
void ContinueProcesses(const std::vector<pid_t>& pids);

}  // namespace platform

#endif  // VARNOC_PLATFORM_PROCESS_HOLD_H_
