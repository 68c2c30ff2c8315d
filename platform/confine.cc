/*
 * Wraps a caller's command in a bwrap command line and starts it from a thread that has first
 * given up the rights the command must not have. Those kernel restrictions pass to children and
 * cannot be lifted again, so a run puts them on a short-lived thread, not on its caller's.
 * RunConfined first asks ConfinementAvailable, which rests on one cached probe through the same
 * thread and argument code, then wraps, restricts and runs. Two atomic switches, read anew at each
 * use, can turn the boundary off or choose the seccomp filter.
 */
#include "platform/confine.h"

#include <fmt/format.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "platform/base_view.h"
#include "platform/files.h"
#include "platform/key_filter.h"
#include "platform/landlock_interface.h"
#include "platform/process_bound.h"
#include "platform/text.h"

namespace platform {
namespace {

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t kAuditArch = 0;  // no filter for this architecture
#endif

std::atomic<bool> forced_off{false};
std::atomic<bool> forced_filter{false};

// A null attribute of size 0 with the version flag makes the kernel answer with its ABI number and
// create no ruleset. A failing call, as on a kernel without Landlock, becomes 0, below every real
// ABI, so callers need only compare.
int LandlockAbi() {
  long abi = ::syscall(landlock::kCreateRuleset, nullptr, 0, landlock::kCreateRulesetVersion);
  return abi < 0 ? 0 : static_cast<int>(abi);
}

// Puts the calling thread (and everything it starts from now on) into a
// Landlock domain that reaches no abstract unix socket and signals no
// process made outside it. Also sets no_new_privs, which Landlock needs.
Status RestrictThisThread() {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return Errorf("no_new_privs: {}", ErrnoText(errno));
  }
  // The two zeros name no file and no network rights to handle. bwrap starts under this domain,
  // and a thread with a Landlock rule for files could not make the mounts.
  landlock::RulesetAttr attr{0, 0, landlock::kScopeAbstractUnixSocket | landlock::kScopeSignal};
  long fd = ::syscall(landlock::kCreateRuleset, &attr, sizeof(attr), 0);
  if (fd < 0) return Errorf("landlock ruleset: {}", ErrnoText(errno));
  long restricted = ::syscall(landlock::kRestrictSelf, fd, 0);
  // Kept before close, which may overwrite errno. The domain stays on the thread without the
  // descriptor.
  int saved = errno;
  ::close(static_cast<int>(fd));
  if (restricted != 0) return Errorf("landlock restrict: {}", ErrnoText(saved));
  return OkStatus();
}

// The same for kernels without Landlock scopes: a seccomp filter that
// refuses every new unix socket (so no abstract one can be reached; socket
// pairs still work) and io_uring (which could make one past the filter),
// and every system call of another architecture's calling convention.
// Signals stay inside the command's own pid namespace.
Status FilterThisThread() {
  if (kAuditArch == 0) return Error::New("no seccomp filter for this architecture");
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return Errorf("no_new_privs: {}", ErrnoText(errno));
  }
  constexpr uint32_t kDenyEnosys = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);
  constexpr uint32_t kDenyEacces = SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA);
  // Jump numbers count the instructions to skip when the test holds and when it does not, so
  // adding a line means recounting them. The architecture is tested first because call numbers
  // differ between them. For socket(AF_INET, ...) the number matches and skips nothing, the first
  // argument is loaded, the AF_UNIX test fails and skips 1, and ALLOW is reached. A number other
  // than SYS_socket, such as socketpair's, skips 3 to the same ALLOW.
  struct sock_filter filter[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
    BPF_STMT(BPF_RET | BPF_K, kDenyEnosys),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
#if defined(__x86_64__)
    // The x32 calling convention.
    BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, kDenyEnosys),
#endif
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_io_uring_setup, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, kDenyEnosys),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 3),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, kDenyEacces),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])),
                               filter};
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0) {
    return Errorf("seccomp: {}", ErrnoText(errno));
  }
  return OkStatus();
}

bool UseLandlock() { return LandlockAbi() >= landlock::kScopeAbi && !forced_filter.load(); }

// The devices every command writes to: /dev/ptmx and /dev/pts for a
// terminal of its own (script, expect, a test runner's pty).
constexpr const char* kWritableDevices[] = {"/dev/null",    "/dev/zero", "/dev/full", "/dev/random",
                                            "/dev/urandom", "/dev/tty",  "/dev/ptmx", "/dev/pts"};

std::string FindBwrap() {
  if (::access("/usr/bin/bwrap", X_OK) == 0) return "/usr/bin/bwrap";
  return FindOnPath("bwrap", CurrentEnvironment());
}

// Stops at the first step that fails, and what was already applied stays on the thread. A caller
// that gets an error must therefore start nothing from this thread. The caller's hook runs with
// the other restrictions already in place.
Status RestrictThread(const ConfineSpec& confine) {
  Status restricted = UseLandlock() ? RestrictThisThread() : FilterThisThread();
  if (restricted.ok()) restricted = RefuseKeyringsThisThread();
  if (restricted.ok() && confine.restrict_thread) restricted = confine.restrict_thread();
  return restricted;
}

// RunProcess is called on the restricted thread itself, since a child inherits the restrictions of
// the thread that starts it. The join keeps the captured references valid for the whole run, and
// both paths of the lambda fill `outcome`, so it holds a value when it is dereferenced.
Result<ProcessOutcome> RunOnRestrictedThread(const Context& ctx, const ProcessSpec& wrapped,
                                             const ConfineSpec& confine) {
  std::optional<Result<ProcessOutcome>> outcome;
  std::thread runner([&] {
    Status restricted = RestrictThread(confine);
    if (!restricted.ok()) {
      outcome.emplace(Wrapf(restricted.error(), "confining the command"));
      return;
    }
    outcome.emplace(RunProcess(ctx, wrapped));
  });
  runner.join();
  return std::move(*outcome);
}

// The copy carries over the environment, folder and other settings of `spec`; only the program,
// arguments and inherited descriptors change. The first inherited descriptor is called 3 in the
// arguments, just after the standard streams, the second 4, and so on.
ProcessSpec Wrapped(const std::string& bwrap, const ProcessSpec& spec, const ConfineSpec& confine) {
  ProcessSpec wrapped = spec;
  wrapped.program = bwrap;
  wrapped.inherit_fds = ConfineMountFds(confine);
  wrapped.args = ConfinedArguments(spec, confine, 3);
  return wrapped;
}

ConfineSupport Detect() {
  ConfineSupport support;
  support.landlock_abi = LandlockAbi();
  support.bwrap = FindBwrap();
  if (support.bwrap.empty()) {
    support.summary = "no bwrap program (Debian package bubblewrap)";
    return support;
  }
  // Gives up only when both mechanisms are out: with an older ABI on x86-64 or arm64 the seccomp
  // filter stands in and detection goes on.
  if (support.landlock_abi < landlock::kScopeAbi && kAuditArch == 0) {
    support.summary =
        fmt::format("Landlock ABI {} on this kernel; abstract unix sockets need ABI {} or later",
                    support.landlock_abi, landlock::kScopeAbi);
    return support;
  }
  Result<std::string> dir = MakeTempDir("varnoc-confine-probe-");
  if (!dir.ok()) {
    support.summary = "no folder for the probe: " + dir.error().text();
    return support;
  }
  const std::string work = *dir + "/work";
  const std::string tmp = *dir + "/tmp";
  ::mkdir(work.c_str(), 0700);
  ::mkdir(tmp.c_str(), 0700);
  ConfineSpec confine;
  confine.tmp = tmp;
  confine.mounts.push_back({ConfineMount::Kind::kWritable, work});
  ProcessSpec probe;
  probe.program = "/bin/sh";
  // Writes and reads back one file in the working folder and one in /tmp, which checks the
  // writable mount and the private /tmp. The && chain stops at the first failure, so only a full
  // pass prints both lines.
  probe.args = {"-c",
                "echo confined >probe && cat probe && echo tmp >/tmp/probe && cat /tmp/probe"};
  probe.dir = work;
  probe.env = {"PATH=/usr/bin:/bin"};
  auto [probe_ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
  // RunConfined cannot be used here: it asks ConfinementSupport, whose static is still being
  // initialised by this very call.
  Result<ProcessOutcome> ran =
      RunOnRestrictedThread(probe_ctx, Wrapped(support.bwrap, probe, confine), confine);
  cancel();
  (void)RemoveAll(*dir);
  if (!ran.ok()) {
    support.summary = "the probe could not start: " + ran.error().text();
    return support;
  }
  if (ran->exit_code != 0 || ran->output != "confined\ntmp\n") {
    support.summary = fmt::format("the probe failed (exit {}): {}", ran->exit_code,
                                  std::string(TrimSpace(ran->output)));
    return support;
  }
  support.available = true;
  support.summary =
      support.landlock_abi >= landlock::kScopeAbi
          ? fmt::format("bwrap ({}) with Landlock ABI {} scopes", support.bwrap,
                        support.landlock_abi)
          : fmt::format("bwrap ({}) with a seccomp filter refusing unix sockets (Landlock ABI {})",
                        support.bwrap, support.landlock_abi);
  return support;
}

}  // namespace

const ConfineSupport& ConfinementSupport() {
  // Initialised once even when threads race for the first call; the others wait for the probe. It
  // is never deleted, so the reference stays good until the process ends.
  static const ConfineSupport* support = new ConfineSupport(Detect());
  return *support;
}

// The switch is tested first, so with the boundary forced off no probe is run.
bool ConfinementAvailable() { return !forced_off.load() && ConfinementSupport().available; }

void ForceConfinementOff(bool off) { forced_off.store(off); }

void ForceSocketFilter(bool on) { forced_filter.store(on); }

Status RestrictThreadForBoundary(const ConfineSpec& confine) { return RestrictThread(confine); }

bool SandboxScopesInAgent() { return UseLandlock(); }

Status RestrictThreadForSandbox(const ConfineSpec& confine, bool scopes_in_agent) {
  if (!scopes_in_agent) return RestrictThread(confine);
  Status restricted = RefuseKeyringsThisThread();
  if (restricted.ok() && confine.restrict_thread) restricted = confine.restrict_thread();
  return restricted;
}

std::vector<std::string> CommandWritablePaths(const ConfineSpec& confine) {
  // The sandbox's own /proc holds no pipe of the host's and shows only its
  // own processes: a process may still set its own files there (a browser
  // its renderers' OOM score).
  std::vector<std::string> paths = {"/tmp", "/dev/shm", "/proc"};
  for (const ConfineMount& mount : confine.mounts) {
    // A hidden folder is a fresh tmpfs and takes writes, while a hidden file is /dev/null bound
    // read-only and is left out. Read-only mounts are not subtracted: with /w writable and /w/s
    // read-only, /w is listed and the bind alone guards /w/s.
    if (mount.kind == ConfineMount::Kind::kWritable ||
        (mount.kind == ConfineMount::Kind::kHidden && IsDirectory(mount.path))) {
      paths.push_back(mount.path);
    }
  }
  for (const char* device : kWritableDevices) paths.emplace_back(device);
  return paths;
}

std::vector<int> ConfineMountFds(const ConfineSpec& confine) {
  std::vector<int> fds;
  for (const ConfineMount& mount : confine.mounts) {
    // Must stay the same test as in ConfinedArguments: were one to count a mount the other skips,
    // later numbers would name the wrong descriptors. The mounts keep ownership, so `confine` has
    // to outlive the start of bwrap.
    if (mount.source_fd != nullptr && mount.kind != ConfineMount::Kind::kHidden) {
      fds.push_back(mount.source_fd->get());
    }
  }
  return fds;
}

std::vector<std::string> ConfinedArguments(const ProcessSpec& spec, const ConfineSpec& confine,
                                           int first_fd) {
  std::vector<std::string> args = BaseViewArguments(confine.tmp);
  int next_fd = first_fd;
  for (const ConfineMount& mount : confine.mounts) {
    if (mount.source_fd != nullptr && mount.kind != ConfineMount::Kind::kHidden) {
      const bool writable = mount.kind == ConfineMount::Kind::kWritable;
      // The number goes up only here, so mounts without a descriptor use none. With first_fd 7, a
      // writable mount gets --bind-fd 7 and the next read-only one --ro-bind-fd 8.
      args.insert(args.end(),
                  {writable ? "--bind-fd" : "--ro-bind-fd", std::to_string(next_fd++), mount.path});
      continue;
    }
    switch (mount.kind) {
      case ConfineMount::Kind::kWritable:
        args.insert(args.end(),
                    {"--bind", mount.source.empty() ? mount.path : mount.source, mount.path});
        break;
      case ConfineMount::Kind::kReadOnly:
        args.insert(args.end(),
                    {"--ro-bind", mount.source.empty() ? mount.path : mount.source, mount.path});
        break;
      case ConfineMount::Kind::kHidden:
        if (IsDirectory(mount.path)) {
          // Writable, so that later mounts can be made inside; what is
          // written there goes when the command ends.
          args.insert(args.end(), {"--tmpfs", mount.path});
        } else if (struct stat st; ::lstat(mount.path.c_str(), &st) == 0 || errno != ENOENT) {
          // lstat looks at a link itself, so a dangling one still counts as present. An error
          // other than ENOENT also leads here: a path that cannot be examined is covered, not left
          // showing.
          args.insert(args.end(), {"--ro-bind", "/dev/null", mount.path});
        }
        // A file gone since the plan (a socket whose daemon ended) has
        // nothing left to hide, and bwrap could not make its mount point
        // in a read-only folder: the sandbox would not start at all.
        break;
    }
  }
  args.insert(args.end(), {"--unshare-user", "--unshare-pid", "--unshare-ipc", "--disable-userns",
                           "--die-with-parent", "--new-session", "--cap-drop", "ALL"});
  if (confine.own_network) args.push_back("--unshare-net");
  if (!spec.dir.empty()) args.insert(args.end(), {"--chdir", spec.dir});
  // Ends bwrap's own options, so a program name or argument that begins with a dash is not read as
  // one of them.
  args.push_back("--");
  args.push_back(spec.program);
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  return args;
}

Result<ProcessOutcome> RunConfined(const Context& ctx, const ProcessSpec& spec,
                                   const ConfineSpec& confine) {
  if (!ConfinementAvailable()) {
    return Error::New("commands cannot be confined on this system: " +
                      ConfinementSupport().summary);
  }
  // The sandbox's processes are bounded for as long as it runs.
  std::unique_ptr<ProcessBound> bound = ProcessBound::New(kSandboxTasks);
  // The layers nest from the outside in as the process bound, bwrap, then the command. `bound` is
  // a local that lives until the run has been joined, so it is not released under a running
  // sandbox.
  return RunOnRestrictedThread(ctx, bound->Wrap(Wrapped(ConfinementSupport().bwrap, spec, confine)),
                               confine);
}

}  // namespace platform
