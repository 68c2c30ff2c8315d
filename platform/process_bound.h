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
// Where none works the bound is none.
//
// Beside the bound, New makes a freezer for the sandbox: its bound's cgroup
// where that is a cgroup v2 one, else a cgroup of its own below the
// program's cgroup v2 folder where that is writable (cgroup.freeze works in
// any non-root v2 cgroup, whatever its controllers), else one below the
// program's v1 freezer folder. Freeze holds every task of the sandbox at
// once, those it starts meanwhile included, and says so only once the
// kernel reports every task frozen.
//
// Each New first ends and removes what a killed program's sandboxes left
// (cgroups named varnoc-sandbox-<pid>-<n> whose program is gone): a task
// of a sandbox can outlive its program when the program dies while the
// sandbox starts. Their tasks are killed (cgroup.kill on v2; on v1 each task
// of cgroup.procs, held by the freezer meanwhile), then the folders go.
//
// The sandbox's launcher calls Wrap on the spec of the sandbox's first
// process: the process then enters the bound and the freezer before it
// runs anything (or does not run at all). The bound counts threads as well as processes.
// Removing the bound ends whatever is still inside its cgroups; the folders
// themselves go as soon as the kernel lets them (a v1 cgroup stays busy for a
// grace period after its last task), at a later New or at exit, so that no
// command waits for them.
#ifndef VARNOC_PLATFORM_PROCESS_BOUND_H_
#define VARNOC_PLATFORM_PROCESS_BOUND_H_

#include <sys/types.h>

#include <chrono>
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

  // `spec` changed so that its process enters the bound and the freezer
  // first; as it is when there is neither.
  ProcessSpec Wrap(ProcessSpec spec) const;

  // Freezes every process of the sandbox through its freezer cgroup and
  // waits up to `wait` until the kernel says every task is frozen (v2's
  // cgroup.events "frozen 1", v1's freezer.state "FROZEN"). False when
  // there is no freezer or it did not freeze in time; it is then thawed.
  // With `frozen` false, thaws.
  bool Freeze(bool frozen, std::chrono::milliseconds wait = std::chrono::milliseconds(2000)) const;
  bool can_freeze() const { return !freezer_.empty(); }

  // Kills every task in the sandbox's cgroups (see above).
  void Kill() const;

  Kind kind() const { return kind_; }
  // One line for the log and the tests: how the bound is made, or why
  // there is none.
  const std::string& summary() const { return summary_; }
  // The same for the freezer.
  const std::string& freezer_summary() const { return freezer_summary_; }

 private:
  ProcessBound() = default;
  static std::unique_ptr<ProcessBound> Bounded(int max, const std::string& v2,
                                               const std::string& v1_pids);
  void AddFreezer(const std::string& v2, const std::string& v1_freezer);
  Kind kind_ = Kind::kNone;
  std::string summary_;
  std::string cgroup_;         // the cgroup folder (kCgroup, kUserScope)
  bool made_cgroup_ = false;   // made by this bound, removed with it
  pid_t holder_ = -1;          // the user scope's placeholder process
  long rlimit_ = 0;            // kRlimit
  std::string freezer_;        // the freezer cgroup folder, or empty
  bool made_freezer_ = false;  // made by this bound (not the bound's own)
  std::string freezer_summary_;
};

// With false, the sweep of New removes only the leftover cgroups that are
// empty and ends nothing. For tests.
void SetSweepEndsTasksForTesting(bool ends);

}  // namespace platform

#endif  // VARNOC_PLATFORM_PROCESS_BOUND_H_
