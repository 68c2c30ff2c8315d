// A bound on the number of processes of one sandbox, so that a fork bomb in
// a command ends at the bound instead of filling the machine.
//
// ProcessBound::New finds the first way that works here:
//   1. a pids cgroup the program may make below its own: a child of its
//      cgroup v2 folder when that folder hands the pids controller down
//      (a delegated subtree, a container's own cgroup namespace), or a child
//      of its cgroup v1 pids folder;
//   2. a transient scope of the person's running user manager, made with
//      systemd-run --user --scope -p TasksMax= around a placeholder
//      process (the user manager delegates it, so the sandbox can join it);
//   3. RLIMIT_NPROC set to the user's current count of processes and
//      threads plus the bound, for the sandbox's first process and what it
//      starts; it counts every process of the user on the machine, and binds
//      nothing for root.
// Where none works the bound is none and Wrap changes nothing.
//
// The sandbox's launcher calls Wrap on the spec of the sandbox's first
// process: the process then enters the bound before it runs anything (or
// does not run at all). The bound counts threads as well as processes.
// Removing the bound ends whatever is still inside its cgroup; the folder
// itself goes as soon as the kernel lets it (a v1 cgroup stays busy for a
// grace period after its last task), at a later New or at exit, so that no
// command waits for it.
#ifndef VARNOC_PLATFORM_PROCESS_BOUND_H_
#define VARNOC_PLATFORM_PROCESS_BOUND_H_

#include <sys/types.h>

#include <memory>
#include <string>

#include "platform/process.h"

namespace platform {

// The bound of one sandbox: processes and threads together. A build with
// many jobs stays well below it.
inline constexpr int kSandboxTasks = 1024;

class ProcessBound {
 public:
  enum class Kind { kNone, kCgroup, kUserScope, kRlimit };

  // Makes a bound of `max` tasks by the first way that works (see above).
  static std::unique_ptr<ProcessBound> New(int max);

  ~ProcessBound();
  ProcessBound(const ProcessBound&) = delete;
  ProcessBound& operator=(const ProcessBound&) = delete;

  // `spec` changed so that its process enters the bound first; as it is
  // when the bound is none.
  ProcessSpec Wrap(ProcessSpec spec) const;

  // Freezes (or thaws) every process of the bound through its cgroup v2
  // freezer, waiting until the cgroup says it is frozen; false when the
  // bound has no such freezer (or it did not freeze in time).
  bool Freeze(bool frozen) const;

  Kind kind() const { return kind_; }
  // One line for the log and the tests: how the bound is made, or why
  // there is none.
  const std::string& summary() const { return summary_; }

 private:
  ProcessBound() = default;
  Kind kind_ = Kind::kNone;
  std::string summary_;
  std::string cgroup_;        // the cgroup folder (kCgroup, kUserScope)
  bool made_cgroup_ = false;  // made by this bound, removed with it
  pid_t holder_ = -1;         // the user scope's placeholder process
  long rlimit_ = 0;           // kRlimit
};

}  // namespace platform

#endif  // VARNOC_PLATFORM_PROCESS_BOUND_H_
