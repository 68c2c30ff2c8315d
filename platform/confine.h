// Confining a command: an operating-system boundary around a child program.
//
// RunConfined runs a ProcessSpec inside bubblewrap (bwrap) with:
//   - the base view of platform/base_view.h: the whole file system
//     read-only, a fresh /dev and /proc, a host folder of the caller's
//     (ConfineSpec::tmp) seen as /tmp, /run empty but for what name
//     resolution needs and $XDG_RUNTIME_DIR hidden, so that neither the
//     session bus nor the display's path sockets can be reached;
//   - the caller's mounts on top, in order: folders made writable, paths made
//     read-only again, paths hidden (an empty folder or an empty file);
//   - in a persistent sandbox (platform/sandbox.h), files opened for
//     writing only below CommandWritablePaths, by a Landlock rule the
//     agent puts on itself once bwrap has made the mounts (a thread with a
//     Landlock rule for files cannot mount; see platform/confine_writes.h),
//     on every kernel with Landlock ABI 2 or later: a named pipe elsewhere
//     cannot be opened for writing, which a read-only bind does not refuse.
//     No ABI up to 7 can refuse a connect to a path socket: the caller's
//     view hides those (internal/boundary/home_view.h);
//   - new user, pid and ipc namespaces, no capabilities, no
//     further user namespaces, a session of its own, and the whole sandbox
//     killed when the launching process goes away;
//   - a Landlock domain scoped against abstract unix sockets and signals
//     (ABI 6 and later), so that neither the display's abstract sockets nor
//     any process outside the command can be reached; on kernels with an
//     older ABI, a seccomp filter that refuses every new unix socket (and
//     io_uring) instead, so that unix sockets do not work in a confined
//     command there. Either is put on a thread made for the one run, which
//     then starts bwrap: the program's own threads are not restricted;
//   - in both cases a seccomp filter refusing the keyring calls
//     (platform/key_filter.h), and a bound on the sandbox's processes
//     (platform/process_bound.h).
// The network namespace is shared unless ConfineSpec::own_network asks for
// one of its own; the commands that run unasked get one (platform/sandbox.h
// gives it, with a proxy that reaches only what the caller admits).
//
// Support is detected once per process (ConfinementSupport), by running a
// probe through the whole boundary; a boundary that cannot give every
// property above counts as none, and RunConfined then fails without
// starting anything.
#ifndef VARNOC_PLATFORM_CONFINE_H_
#define VARNOC_PLATFORM_CONFINE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/process.h"
#include "platform/result.h"
#include "platform/rooted_dir.h"

namespace platform {

struct ConfineMount {
  enum class Kind {
    kWritable,  // the folder is bound writable at the same place
    kReadOnly,  // the path is bound read-only at the same place
    kHidden,    // a folder shows empty (what is written there goes when the
                // command ends), a file shows empty
  };
  Kind kind;
  std::string path;  // absolute; must exist when the command starts (a hidden
                     // file gone by then is passed over)
  // For kWritable and kReadOnly: the host path bound at `path`, when it is
  // not `path` itself (a folder or file of the program's own shown in place
  // of the person's); it must exist, and `path` is made when it is missing
  // (which needs a writable folder above it, such as a hidden one).
  std::string source = {};
  // For kWritable and kReadOnly: when set, what is bound is the file or
  // folder this descriptor (opened with O_PATH, no link followed) holds,
  // not whatever a path names when the sandbox starts (bwrap's --bind-fd):
  // for a source in a place commands can write, which a command could have
  // replaced with a link meanwhile. `source` is then only shown.
  std::shared_ptr<const UniqueFd> source_fd = {};
};

struct ConfineSpec {
  // Applied in order over the read-only file system; later mounts cover
  // earlier ones.
  std::vector<ConfineMount> mounts;
  // The host folder the command sees as /tmp; must exist.
  std::string tmp;
  // A network namespace of its own: its own loopback and no route out.
  bool own_network = false;
  // Run on the thread that starts bwrap, after the Landlock scopes or the
  // seccomp filter are in place and before bwrap starts: further
  // restrictions of that thread and so of everything the boundary will hold
  // (more seccomp rules; not resource limits, which are the whole
  // program's). A failure starts nothing.
  std::function<Status()> restrict_thread;
  // Called with bwrap's process id once a persistent sandbox
  // (platform/sandbox.h) has started (to place it in a cgroup, for
  // instance), before it runs anything of the caller's. RunConfined does
  // not call it.
  std::function<void(int pid)> started;
  // For a persistent sandbox: the RLIMIT_NPROC its agent sets for itself
  // and so for every command it starts; 0 sets none. RunConfined ignores it.
  uint64_t process_limit = 0;
};

struct ConfineSupport {
  bool available = false;
  // One line for the log: what works, or why nothing does.
  std::string summary;
  // The Landlock ABI of the kernel, 0 when Landlock is missing or off.
  int landlock_abi = 0;
  // The bwrap program, empty when none was found.
  std::string bwrap;
};

// What this machine supports, detected on the first call (which runs the
// probe, a few milliseconds); later calls answer the same. Thread-safe.
const ConfineSupport& ConfinementSupport();

// True when ConfinementSupport() is available and no test has turned the
// boundary off.
bool ConfinementAvailable();

// For tests: makes ConfinementAvailable() answer false (true: as detected).
void ForceConfinementOff(bool off);

// For tests: uses the seccomp filter even where Landlock scopes work.
void ForceSocketFilter(bool on);

// Runs `spec` confined by `confine` (see above): its program, arguments,
// environment and working folder are those of `spec`. Fails without running
// anything when confinement is not available or the thread cannot be
// restricted; otherwise as RunProcess (a failure inside the boundary, for
// instance a mount that cannot be made, comes back as bwrap's exit status
// and message).
Result<ProcessOutcome> RunConfined(const Context& ctx, const ProcessSpec& spec,
                                   const ConfineSpec& confine);

// Puts the calling thread (and everything it starts from then on) under the
// boundary's Landlock scopes or seccomp filter (see above), then runs
// confine.restrict_thread. For a thread made to start bwrap.
Status RestrictThreadForBoundary(const ConfineSpec& confine);

// The same for the thread that starts a persistent sandbox's bwrap, except
// that with `scopes_in_agent` the Landlock scopes are left to the sandbox's
// agent, which puts them on itself with its rule for writes before it
// starts anything (--landlock-scopes; platform/confine_writes.h): a layer
// made here, before the mounts, would refuse every move of a file between
// folders below them. True for `scopes_in_agent` only where the boundary
// uses Landlock (SandboxScopesInAgent).
Status RestrictThreadForSandbox(const ConfineSpec& confine, bool scopes_in_agent);
bool SandboxScopesInAgent();

// The paths, as a confined command sees them, below which it may open files
// for writing: /tmp and /dev/shm (both the private folder), the sandbox's
// own /proc, the folders bound writable, the folders that show empty (what
// is written there goes with the sandbox; the caller hides the pipes of
// what it shows again inside them) and the everyday devices (/dev/null,
// /dev/tty, /dev/ptmx, ...).
std::vector<std::string> CommandWritablePaths(const ConfineSpec& confine);

// The bwrap arguments for `spec` under `confine` (for tests and the log).
// The mounts' source descriptors (ConfineMountFds) are named as bwrap gets
// them: from `first_fd` on, in order.
std::vector<std::string> ConfinedArguments(const ProcessSpec& spec, const ConfineSpec& confine,
                                           int first_fd = 3);

// The source descriptors of `confine`'s mounts, in order, for bwrap to get
// from ConfinedArguments' `first_fd` on.
std::vector<int> ConfineMountFds(const ConfineSpec& confine);

}  // namespace platform

#endif  // VARNOC_PLATFORM_CONFINE_H_
