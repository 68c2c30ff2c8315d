#include "platform/confine.h"

#include <fmt/format.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/files.h"
#include "platform/text.h"

namespace platform {
namespace {

// The Landlock interface, declared here because the system headers of older
// distributions lack the scoped member.
constexpr long kLandlockCreateRuleset = 444;
constexpr long kLandlockRestrictSelf = 446;
constexpr uint32_t kLandlockCreateRulesetVersion = 1;
constexpr uint64_t kScopeAbstractUnixSocket = 1;
constexpr uint64_t kScopeSignal = 2;
constexpr int kScopeAbi = 6;  // the first ABI with scopes

struct landlockRulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};

std::atomic<bool> forced_off{false};

int LandlockAbi() {
  long abi = ::syscall(kLandlockCreateRuleset, nullptr, 0, kLandlockCreateRulesetVersion);
  return abi < 0 ? 0 : static_cast<int>(abi);
}

// Puts the calling thread (and everything it starts from now on) into a
// Landlock domain that reaches no abstract unix socket and signals no
// process made outside it. Also sets no_new_privs, which Landlock needs.
Status RestrictThisThread() {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return Errorf("no_new_privs: {}", ErrnoText(errno));
  }
  landlockRulesetAttr attr{0, 0, kScopeAbstractUnixSocket | kScopeSignal};
  long fd = ::syscall(kLandlockCreateRuleset, &attr, sizeof(attr), 0);
  if (fd < 0) return Errorf("landlock ruleset: {}", ErrnoText(errno));
  long restricted = ::syscall(kLandlockRestrictSelf, fd, 0);
  int saved = errno;
  ::close(static_cast<int>(fd));
  if (restricted != 0) return Errorf("landlock restrict: {}", ErrnoText(saved));
  return OkStatus();
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string FindBwrap() {
  if (::access("/usr/bin/bwrap", X_OK) == 0) return "/usr/bin/bwrap";
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  for (std::string_view dir : Split(path, ":")) {
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = std::string(dir) + "/bwrap";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

Result<ProcessOutcome> RunOnRestrictedThread(const Context& ctx, const ProcessSpec& wrapped) {
  std::optional<Result<ProcessOutcome>> outcome;
  std::thread runner([&] {
    Status restricted = RestrictThisThread();
    if (!restricted.ok()) {
      outcome.emplace(Wrapf(restricted.error(), "confining the command"));
      return;
    }
    outcome.emplace(RunProcess(ctx, wrapped));
  });
  runner.join();
  return std::move(*outcome);
}

ProcessSpec Wrapped(const std::string& bwrap, const ProcessSpec& spec, const ConfineSpec& confine) {
  ProcessSpec wrapped = spec;
  wrapped.program = bwrap;
  wrapped.args = ConfinedArguments(spec, confine);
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
  if (support.landlock_abi < kScopeAbi) {
    support.summary = fmt::format(
        "Landlock ABI {} on this kernel; abstract unix sockets and signals need ABI {} or later",
        support.landlock_abi, kScopeAbi);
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
  probe.args = {"-c",
                "echo confined >probe && cat probe && echo tmp >/tmp/probe && cat /tmp/probe"};
  probe.dir = work;
  probe.env = {"PATH=/usr/bin:/bin"};
  auto [probe_ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
  Result<ProcessOutcome> ran =
      RunOnRestrictedThread(probe_ctx, Wrapped(support.bwrap, probe, confine));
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
      fmt::format("bwrap ({}) with Landlock ABI {} scopes", support.bwrap, support.landlock_abi);
  return support;
}

}  // namespace

const ConfineSupport& ConfinementSupport() {
  static const ConfineSupport* support = new ConfineSupport(Detect());
  return *support;
}

bool ConfinementAvailable() { return !forced_off.load() && ConfinementSupport().available; }

void ForceConfinementOff(bool off) { forced_off.store(off); }

std::vector<std::string> ConfinedArguments(const ProcessSpec& spec, const ConfineSpec& confine) {
  std::vector<std::string> args = {"--ro-bind", "/",     "/",      "--dev",     "/dev",
                                   "--proc",    "/proc", "--bind", confine.tmp, "/tmp"};
  // The user's runtime folder holds the session bus and the display's
  // sockets.
  std::vector<std::string> runtime = {"/run/user"};
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
    runtime.emplace_back(xdg);
  }
  for (const std::string& folder : runtime) {
    if (!IsFolder(folder)) continue;
    args.insert(args.end(), {"--tmpfs", folder, "--remount-ro", folder});
  }
  for (const ConfineMount& mount : confine.mounts) {
    switch (mount.kind) {
      case ConfineMount::Kind::kWritable:
        args.insert(args.end(), {"--bind", mount.path, mount.path});
        break;
      case ConfineMount::Kind::kReadOnly:
        args.insert(args.end(), {"--ro-bind", mount.path, mount.path});
        break;
      case ConfineMount::Kind::kHidden:
        if (IsFolder(mount.path)) {
          // Writable, so that later mounts can be made inside; what is
          // written there goes when the command ends.
          args.insert(args.end(), {"--tmpfs", mount.path});
        } else {
          args.insert(args.end(), {"--ro-bind", "/dev/null", mount.path});
        }
        break;
    }
  }
  args.insert(args.end(), {"--unshare-user", "--unshare-pid", "--unshare-ipc", "--unshare-uts",
                           "--unshare-cgroup-try", "--disable-userns", "--die-with-parent",
                           "--new-session", "--cap-drop", "ALL"});
  if (!spec.dir.empty()) args.insert(args.end(), {"--chdir", spec.dir});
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
  return RunOnRestrictedThread(ctx, Wrapped(ConfinementSupport().bwrap, spec, confine));
}

}  // namespace platform
