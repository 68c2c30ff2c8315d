#include "platform/sandbox.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <future>

#include "platform/files.h"
#include "platform/output_drain.h"
#include "platform/port_forward.h"
#include "platform/process_hold.h"
#include "platform/sandbox_wire.h"
#include "platform/text.h"

#ifndef VARNOC_SANDBOX_AGENT_BUILT
#define VARNOC_SANDBOX_AGENT_BUILT ""
#endif

namespace platform {
namespace {

namespace wire = sandbox_wire;

constexpr auto kStartTimeout = std::chrono::seconds(20);
constexpr int kConnectTimeoutMs = 10000;
constexpr int kAgentFd = 4;
// bwrap's descriptor of the sandbox's own seccomp program.
constexpr int kFilterFd = 5;
constexpr auto kAgentKillGrace = std::chrono::seconds(2);
// Connections being made on the host for one sandbox at a time.
constexpr int kMaxRelays = 64;
// The longest line the agent writes on a command's channel ("E 255 0").
constexpr size_t kMaxChannelLine = 64;

std::atomic<unsigned> weakness{0};

// Has the kernel tell who wrote each part of what `fd` receives.
bool PassCredentials(int fd) {
  int on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0;
}

// The reason ConnectHost gives for an address that leads to a forward of
// the program, which would lead back into a sandbox.
constexpr char kOwnForward[] = "a forward into a sandbox";

// Connects to host:port on the host, giving up when `stop` fires. Never to
// a forward of the program (PortForward::Forwarded).
int ConnectHost(const std::string& host, int port, int stop, std::string* why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    *why = std::string("cannot resolve: ") + ::gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  *why = "cannot connect";
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    if (PortForward::Forwarded(a->ai_addr, a->ai_addrlen)) {
      *why = kOwnForward;
      continue;
    }
    int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (s < 0) continue;
    if (::connect(s, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      *why = "cannot connect: " + ErrnoText(errno);
      ::close(s);
      continue;
    }
    pollfd p[2] = {{s, POLLOUT, 0}, {stop, POLLIN, 0}};
    int ready;
    do {
      ready = ::poll(p, 2, kConnectTimeoutMs);
    } while (ready < 0 && errno == EINTR);
    int err = 0;
    socklen_t len = sizeof err;
    if (ready <= 0 || p[1].revents != 0 || (p[0].revents & POLLOUT) == 0 ||
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      *why = ready == 0 ? "cannot connect: timed out" : "cannot connect: " + ErrnoText(err);
      ::close(s);
      continue;
    }
    ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) & ~O_NONBLOCK);
    fd = s;
  }
  ::freeaddrinfo(found);
  return fd;
}

#if defined(__x86_64__)
constexpr uint32_t kFilterArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kFilterArch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t kFilterArch = 0;  // none: the sandbox keeps bwrap's --disable-userns
#endif

// A memfd holding the seccomp program bwrap puts on the sandbox's first
// process and so on everything in the sandbox: no new user namespace
// (unshare or clone asking for CLONE_NEWUSER; clone3, whose flags a filter
// cannot read, fails with ENOSYS, and the C library falls back to clone).
// It stands in for bwrap's --disable-userns, which runs the sandbox in a
// second user namespace nested in the one that owns its network namespace,
// where no capability reaches that namespace. -1 when it cannot be made.
int UserNamespaceFilter() {
  if (kFilterArch == 0) return -1;
  constexpr uint32_t kDeny = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
  constexpr uint32_t kNoSuchCall = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);
  // The flags are the first argument of both calls; the low word holds
  // CLONE_NEWUSER.
  const struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kFilterArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, kNoSuchCall),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, kNoSuchCall),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_unshare, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_NEWUSER, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, kDeny),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  int fd = ::memfd_create("varnoc-sandbox-filter", MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (::write(fd, filter, sizeof filter) != static_cast<ssize_t>(sizeof filter) ||
      ::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The sandbox's bwrap arguments from the boundary's: commands may listen on
// the ports below 1024 of the sandbox's own network namespace, as a dev
// server of port 80 does. They keep CAP_NET_BIND_SERVICE, of the sandbox's
// own user namespace, which owns that network namespace and nothing else;
// no further user namespace may be made (the filter above, on descriptor
// kFilterFd, in place of --disable-userns). Unchanged without a filter;
// `filtered` false with `weak` set leaves the filter out (for tests).
std::vector<std::string> LowPortArguments(std::vector<std::string> args, bool filtered, bool weak) {
  if (!filtered && !weak) return args;
  const auto end = std::find(args.begin(), args.end(), "--");
  std::vector<std::string> out;
  for (auto it = args.begin(); it != end; ++it) {
    if (*it == "--disable-userns") continue;
    out.push_back(*it);
    if (*it == "--cap-drop" && it + 1 != end && *(it + 1) == "ALL") {
      out.push_back(*++it);
      out.insert(out.end(), {"--cap-add", "CAP_NET_BIND_SERVICE"});
    }
  }
  if (filtered) out.insert(out.end(), {"--add-seccomp-fd", std::to_string(kFilterFd)});
  out.insert(out.end(), end, args.end());
  return out;
}

// Reads what is there, waiting at most `ms` in all for the end.
std::string Drain(int fd, int ms) {
  std::string text;
  char buf[4096];
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got <= 0) break;
    text.append(buf, static_cast<size_t>(got));
    if (text.size() > 65536) break;
  }
  return text;
}

bool IsLoopbackHost(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

}  // namespace

void WeakenSandboxForTesting(unsigned weaknesses) { weakness.store(weaknesses); }
std::string TargetText(const std::string& host, int port) {
  bool plain = !host.empty() && host.size() <= 253;
  for (unsigned char c : host) {
    plain = plain && (std::isalnum(c) != 0 || c == '.' || c == '-' || c == '_' || c == ':');
  }
  const std::string shown = !plain                                ? std::string("a malformed host")
                            : host.find(':') != std::string::npos ? "[" + host + "]"
                                                                  : host;
  return shown + ":" + std::to_string(port);
}

std::string UnreachableLine(const std::string& host, int port, Unreachable why,
                            const std::string& detail) {
  const std::string target = TargetText(host, port);
  switch (why) {
    case Unreachable::kRefused: {
      const std::string refused =
          " is not reachable from a command that runs without asking; ask to run it";
      if (!IsLoopbackHost(host)) return target + refused;
      return "nothing listens on " + target + " inside the sandbox, and this computer's " + target +
             refused;
    }
    case Unreachable::kInsideOnly:
      return "nothing listens on " + target + " inside the sandbox";
    case Unreachable::kNothingListens:
      return "nothing listens on " + target + " inside the sandbox or on this computer";
    case Unreachable::kFailed:
      break;
  }
  return target + " could not be reached: " + detail;
}

const Error& ErrSandboxEnded() {
  static const Error* err = new Error(Error::New("the sandbox of the commands has ended"));
  return *err;
}

std::string SandboxAgentPath() {
  const std::string built = VARNOC_SANDBOX_AGENT_BUILT;
  if (!built.empty() && ::access(built.c_str(), X_OK) == 0) return built;
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = '\0';
    std::string dir(self);
    dir.resize(dir.rfind('/') + 1);
    if (::access((dir + "varnoc-sandbox").c_str(), X_OK) == 0) return dir + "varnoc-sandbox";
  }
  return "";
}

namespace {

// How many of the hidden mounts' paths are gone.
size_t HiddenFilesGone(const ConfineSpec& confine) {
  size_t gone = 0;
  for (const ConfineMount& mount : confine.mounts) {
    struct stat st;
    if (mount.kind == ConfineMount::Kind::kHidden && ::lstat(mount.path.c_str(), &st) != 0 &&
        errno == ENOENT) {
      ++gone;
    }
  }
  return gone;
}

}  // namespace

Result<std::unique_ptr<Sandbox>> Sandbox::Start(const ConfineSpec& confine,
                                                SandboxOptions options) {
  size_t gone = HiddenFilesGone(confine);
  for (int tries = 1;; ++tries) {
    Result<std::unique_ptr<Sandbox>> box = StartOnce(confine, options);
    if (box.ok() || tries == 3) return box;
    // Only a start that bwrap refused is tried again, and only when a
    // hidden file went away meanwhile: its mount is left out this time.
    const size_t now_gone = HiddenFilesGone(confine);
    if (!StartsWith(box.error().text(), "the sandbox could not start") || now_gone <= gone) {
      return box;
    }
    gone = now_gone;
  }
}

Result<std::unique_ptr<Sandbox>> Sandbox::StartOnce(const ConfineSpec& confine,
                                                    SandboxOptions options) {
  if (!ConfinementAvailable()) {
    return Error::New("commands cannot be confined on this system: " +
                      ConfinementSupport().summary);
  }
  const std::string agent = SandboxAgentPath();
  if (agent.empty()) return Error::New("the sandbox agent (varnoc-sandbox) is missing");
  std::unique_ptr<Sandbox> box(new Sandbox());
  box->options_ = std::move(options);
  box->weak_ = weakness.load();

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return ErrnoError("sandbox: socket pair", errno);
  }
  box->control_ = sv[0];
  if (!PassCredentials(sv[0])) {
    int saved = errno;
    ::close(sv[1]);
    return ErrnoError("sandbox: credentials on the socket pair", saved);
  }
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(sv[1]);
    return ErrnoError("sandbox: pipe", errno);
  }
  int agent_fd = ::open(agent.c_str(), O_RDONLY | O_CLOEXEC);
  // Above the numbers the child's descriptors get, so that no dup2 below
  // overwrites a source it still needs.
  int remote = ::fcntl(sv[1], F_DUPFD_CLOEXEC, 10);
  int agent_high = agent_fd >= 0 ? ::fcntl(agent_fd, F_DUPFD_CLOEXEC, 10) : -1;
  ::close(sv[1]);
  if (agent_fd >= 0) ::close(agent_fd);
  box->stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (remote < 0 || agent_high < 0 || box->stop_ < 0) {
    int saved = errno;
    for (int fd : {remote, agent_high, err[0], err[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return ErrnoError("sandbox: starting the agent " + agent, saved);
  }

  ConfineSpec own = confine;
  own.own_network = true;
  ProcessSpec agent_spec;
  agent_spec.program = "/proc/self/fd/" + std::to_string(kAgentFd);
  if ((box->weak_ & kDumpableAgent) != 0) agent_spec.args.push_back("--stay-dumpable");
  if (confine.process_limit > 0) {
    agent_spec.args.push_back("--process-limit=" + std::to_string(confine.process_limit));
  }
  for (const std::string& path : CommandWritablePaths(confine)) {
    agent_spec.args.push_back("--writable=" + path);
  }
  const bool scopes_in_agent = SandboxScopesInAgent();
  if (scopes_in_agent) agent_spec.args.push_back("--landlock-scopes");
  // The sandbox's processes are bounded for as long as it runs: bwrap
  // enters the bound before it starts anything.
  box->bound_ = ProcessBound::New(kSandboxTasks);
  ProcessSpec bwrap;
  bwrap.program = ConfinementSupport().bwrap;
  const bool unfiltered = (box->weak_ & kUserNamespaces) != 0;
  int filter = unfiltered ? -1 : UserNamespaceFilter();
  int filter_high = filter >= 0 ? ::fcntl(filter, F_DUPFD_CLOEXEC, 10) : -1;
  if (filter >= 0) ::close(filter);
  // The mounts' source descriptors follow the filter's place.
  bwrap.args = LowPortArguments(ConfinedArguments(agent_spec, own, kFilterFd + 1), filter_high >= 0,
                                unfiltered);
  const std::vector<int> mount_fds = ConfineMountFds(own);
  bwrap = box->bound_->Wrap(std::move(bwrap));
  std::vector<std::string> args = std::move(bwrap.args);
  args.insert(args.begin(), bwrap.program);

  // Shared with the keeper, which may still be inside set_value when this
  // thread has its answer.
  auto spawned = std::make_shared<std::promise<Result<int>>>();
  std::future<Result<int>> spawned_pid = spawned->get_future();
  Sandbox* self = box.get();
  box->filter_ = filter_high;
  box->keeper_ = std::thread([self, own, args, mount_fds, remote, agent_high, err_w = err[1],
                              spawned, scopes_in_agent] {
    Status restricted = RestrictThreadForSandbox(own, scopes_in_agent);
    if (!restricted.ok()) {
      spawned->set_value(Wrapf(restricted.error(), "confining the commands"));
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err_w, 1);
    posix_spawn_file_actions_adddup2(&actions, err_w, 2);
    posix_spawn_file_actions_adddup2(&actions, remote, wire::kControlFd);
    posix_spawn_file_actions_adddup2(&actions, agent_high, kAgentFd);
    const int filter = self->filter_;
    if (filter >= 0) posix_spawn_file_actions_adddup2(&actions, filter, kFilterFd);
    // Copies above every target number, so that no dup2 overwrites a
    // source still to come; `own` keeps the originals open.
    const int first_mount_fd = kFilterFd + 1;
    const int first_free = first_mount_fd + static_cast<int>(mount_fds.size());
    std::vector<int> copies;
    for (int fd : mount_fds)
      copies.push_back(::fcntl(fd, F_DUPFD_CLOEXEC, std::max(first_free, 10)));
    for (size_t i = 0; i < copies.size(); ++i) {
      posix_spawn_file_actions_adddup2(&actions, copies[i], first_mount_fd + static_cast<int>(i));
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, first_free);
    sigset_t mask;
    sigemptyset(&mask);
    sigset_t defaults;
    sigfillset(&defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setsigmask(&attr, &mask);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    char* envp[] = {nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    for (int c : copies) {
      if (c >= 0) ::close(c);
    }
    if (rc != 0) {
      spawned->set_value(PathError("start", args[0], rc));
      return;
    }
    spawned->set_value(static_cast<int>(pid));
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> lock(self->mu_);
    self->exited_ = true;
    self->ended_.store(true);
    self->cv_.notify_all();
  });
  Result<int> pid = spawned_pid.get();
  ::close(remote);
  ::close(agent_high);
  if (filter_high >= 0) ::close(filter_high);
  box->filter_ = -1;
  ::close(err[1]);
  if (!pid.ok()) {
    ::close(err[0]);
    box->keeper_.join();
    box->ended_.store(true);
    box->exited_ = true;
    return pid.error();
  }
  box->bwrap_pid_ = *pid;
  if (confine.started) confine.started(*pid);

  pollfd p{box->control_, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kStartTimeout).count()));
  } while (ready < 0 && errno == EINTR);
  wire::Message hello;
  // Nothing but the agent runs yet: the writer of its first message is the
  // agent.
  bool ok = ready > 0 &&
            wire::Receive(box->control_, &hello, {0, (box->weak_ & kLooseBounds) != 0}) &&
            hello.type == wire::kReady && !hello.fields.empty() && hello.sender > 0;
  for (int fd : hello.fds) ::close(fd);
  if (!ok) {
    std::string said(TrimSpace(Drain(err[0], 2000)));
    ::close(err[0]);
    // The destructor ends what is left.
    return Error::New("the sandbox could not start" + (said.empty() ? "" : ": " + said));
  }
  ::close(err[0]);
  box->proxy_port_ = std::atoi(hello.fields[0].c_str());
  box->agent_pid_ = hello.sender;
  box->reader_ = std::thread([self] { self->ReadControl(); });
  return box;
}

Sandbox::~Sandbox() {
  if (control_ >= 0) ::shutdown(control_, SHUT_RDWR);
  if (stop_ >= 0) {
    uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
  }
  if (reader_.joinable()) reader_.join();
  if (keeper_.joinable()) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (!cv_.wait_for(lock, std::chrono::seconds(5), [this] { return exited_; }) &&
          bwrap_pid_ > 0) {
        // The agent did not end the sandbox: bwrap's end ends it (its
        // child dies with it).
        ::kill(bwrap_pid_, SIGKILL);
      }
    }
    keeper_.join();
  }
  {
    // The relays end soon: their connects watch stop_.
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return relays_ == 0; });
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [id, fd] : probes_) {
      if (fd >= 0) ::close(fd);
    }
  }
  if (control_ >= 0) ::close(control_);
  if (stop_ >= 0) ::close(stop_);
}

bool Sandbox::SendControl(uint8_t type, uint32_t id, const std::vector<std::string>& fields,
                          const std::vector<int>& fds) {
  std::lock_guard<std::mutex> lock(send_mu_);
  return wire::Send(control_, static_cast<wire::Type>(type), id, fields, fds);
}

void Sandbox::ReadControl() {
  wire::Message msg;
  const wire::ReceiveRule rule{(weak_ & kAnyWriter) != 0 ? 0 : agent_pid_,
                               (weak_ & kLooseBounds) != 0};
  while (wire::Receive(control_, &msg, rule)) {
    if (msg.type == wire::kConnect && msg.fields.size() == 3) {
      // What the agent asks is checked like any outside input: a command
      // could have taken the agent's place.
      int port = std::atoi(msg.fields[1].c_str());
      bool full;
      {
        std::lock_guard<std::mutex> lock(mu_);
        full = relays_ >= kMaxRelays;
        if (!full) ++relays_;
      }
      if (full) {
        // Commands cannot make the program start threads without bound.
        Note(msg.fields[0], port,
             UnreachableLine(msg.fields[0], port, Unreachable::kFailed,
                             "too many connections at once"));
        SendControl(wire::kRefused, msg.id, {"too many connections at once"}, {});
        for (int fd : msg.fds) ::close(fd);
        continue;
      }
      std::thread([this, id = msg.id, host = msg.fields[0], port, plain = msg.fields[2] == "http"] {
        Relay(id, host, port, plain);
        std::lock_guard<std::mutex> lock(mu_);
        --relays_;
        cv_.notify_all();
      }).detach();
    } else if (msg.type == wire::kReached && msg.fields.size() == 2) {
      if ((weak_ & kLateReached) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      NoteReached(msg.fields[0], std::atoi(msg.fields[1].c_str()));
    } else if (msg.type == wire::kProbed) {
      std::lock_guard<std::mutex> lock(mu_);
      // Kept only for a question still waiting for it, once; any other
      // answer is closed at once.
      auto waiting = std::find(probes_waiting_.begin(), probes_waiting_.end(), msg.id);
      if (waiting != probes_waiting_.end() || (weak_ & kAnyProbeAnswer) != 0) {
        if (waiting != probes_waiting_.end()) probes_waiting_.erase(waiting);
        int fd = -1;
        if (!msg.fds.empty()) {
          fd = msg.fds[0];
          msg.fds.erase(msg.fds.begin());
        }
        probes_.emplace_back(msg.id, fd);
        cv_.notify_all();
      }
    }
    for (int fd : msg.fds) ::close(fd);
  }
  // Another writer on the agent's channel has taken the agent's place:
  // nothing of this sandbox is believed any more.
  if (msg.foreign) KillAll();
  std::lock_guard<std::mutex> lock(mu_);
  ended_.store(true);
  cv_.notify_all();
}

void Sandbox::Note(const std::string& host, int port, std::string line) {
  std::lock_guard<std::mutex> lock(mu_);
  // Each line once, the latest few: a command that asks again and again
  // adds nothing new.
  for (auto it = notes_.begin(); it != notes_.end(); ++it) {
    if (it->line == line) {
      notes_.erase(it);
      break;
    }
  }
  notes_.push_back({++note_seq_, TargetText(host, port), std::move(line)});
  if (notes_.size() > 64) notes_.pop_front();
}

void Sandbox::NoteReached(const std::string& host, int port) {
  const std::string target = TargetText(host, port);
  std::lock_guard<std::mutex> lock(mu_);
  // Only a target with a line is looked for: the answer is the same however
  // many connections get through.
  for (Unreached& note : notes_) {
    if (note.target == target) note.reached_seq = ++note_seq_;
  }
}

void Sandbox::Relay(uint32_t id, std::string host, int port, bool plain) {
  const bool admitted = port > 0 && port <= 65535 && host.size() <= 253 &&
                        host.find_first_of(" \t\r\n/") == std::string::npos && options_.admit &&
                        options_.admit(host, port, plain);
  if (!admitted) {
    Note(host, port, UnreachableLine(host, port, Unreachable::kRefused));
    SendControl(wire::kRefused, id, {"refused"}, {});
    return;
  }
  std::string why;
  int fd = ConnectHost(host, port, stop_, &why);
  if (fd < 0) {
    if (why == kOwnForward) {
      // The forward leads back inside, where nothing listens.
      Note(host, port, UnreachableLine(host, port, Unreachable::kInsideOnly));
    } else if (IsLoopbackHost(host) && why.find("refused") != std::string::npos) {
      Note(host, port, UnreachableLine(host, port, Unreachable::kNothingListens));
    } else {
      Note(host, port, UnreachableLine(host, port, Unreachable::kFailed, why));
    }
    SendControl(wire::kRefused, id, {why}, {});
    return;
  }
  NoteReached(host, port);
  SendControl(wire::kOpened, id, {}, {fd});
  ::close(fd);
}

void Sandbox::KillAll() {
  std::lock_guard<std::mutex> lock(mu_);
  // Not yet reaped, so the pid is still bwrap's; its child (the sandbox's
  // first process) dies with it, and the namespace with that.
  if (!exited_ && bwrap_pid_ > 0) ::kill(bwrap_pid_, SIGKILL);
  ended_.store(true);
}

Sandbox::Hold Sandbox::Pause(std::chrono::milliseconds wait) {
  std::lock_guard<std::mutex> hold(hold_mu_);
  if (holds_ > 0) {
    ++holds_;
    return Hold::kHeld;
  }
  pid_t pid = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (exited_ || ended_.load() || bwrap_pid_ <= 0) return Hold::kGone;
    pid = bwrap_pid_;
  }
  auto held = [this] {
    holds_ = 1;
    std::lock_guard<std::mutex> lock(held_mu_);
    held_since_ = Clock::now();
    held_now_ = true;
    return Hold::kHeld;
  };
  if ((weak_ & kSignalHold) != 0) {
    // The old hold, for the tests' controls: a stop signal to each process
    // one look found.
    stopped_ = StopDescendants(pid, 1);
    return held();
  }
  if ((weak_ & kNoFreezer) == 0 && bound_ != nullptr && bound_->Freeze(true, wait)) return held();
  // Nothing of the sandbox may run beside what comes next, so it ends: bwrap
  // first (the namespace ends with its first process), then whatever is
  // still in its cgroups.
  KillAll();
  if (bound_ != nullptr) bound_->Kill();
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, std::chrono::seconds(10), [this] { return exited_; });
  return Hold::kEnded;
}

void Sandbox::Resume() {
  std::lock_guard<std::mutex> hold(hold_mu_);
  if (holds_ == 0 || --holds_ > 0) return;
  if ((weak_ & kSignalHold) != 0) {
    ContinueProcesses(stopped_);
    stopped_.clear();
  } else {
    (void)bound_->Freeze(false);
  }
  std::lock_guard<std::mutex> lock(held_mu_);
  held_ += Clock::now() - held_since_;
  held_now_ = false;
}

Clock::duration Sandbox::HeldFor() const {
  std::lock_guard<std::mutex> lock(held_mu_);
  return held_ + (held_now_ ? Clock::now() - held_since_ : Clock::duration::zero());
}

int Sandbox::ConnectInside(int port) {
  uint32_t id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = next_id_++;
    probes_waiting_.push_back(id);
  }
  auto give_up = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    probes_waiting_.erase(std::remove(probes_waiting_.begin(), probes_waiting_.end(), id),
                          probes_waiting_.end());
  };
  if (ended_.load() || !SendControl(wire::kProbe, id, {std::to_string(port)}, {})) {
    give_up();
    return -1;
  }
  std::unique_lock<std::mutex> lock(mu_);
  int fd = -1;
  cv_.wait_for(lock, std::chrono::seconds(5), [&] {
    for (auto it = probes_.begin(); it != probes_.end(); ++it) {
      if (it->first == id) {
        fd = it->second;
        probes_.erase(it);
        return true;
      }
    }
    return ended_.load();
  });
  // An answer that comes later is closed when it comes.
  probes_waiting_.erase(std::remove(probes_waiting_.begin(), probes_waiting_.end(), id),
                        probes_waiting_.end());
  return fd;
}

std::vector<std::string> Sandbox::ProxyEnvironment() const {
  const std::string proxy = "http://127.0.0.1:" + std::to_string(proxy_port_);
  std::vector<std::string> env;
  for (const char* name :
       {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "npm_config_proxy",
        "npm_config_https_proxy", "YARN_HTTP_PROXY", "YARN_HTTPS_PROXY", "PIP_PROXY"}) {
    env.push_back(std::string(name) + "=" + proxy);
  }
  // Loopback goes through the proxy too: it reaches the sandbox's own
  // servers, and the host's admitted ones (a registry or the running app)
  // where nothing inside listens on that port.
  env.push_back("no_proxy=");
  env.push_back("NO_PROXY=");
  return env;
}

Result<ProcessOutcome> Sandbox::Run(const Context& ctx, const ProcessSpec& spec,
                                    Clock::duration limit) {
  if (HoldsNul(spec)) return PathError("start", spec.program, EINVAL);
  if (!spec.dir.empty()) {
    struct stat st;
    if (::stat(spec.dir.c_str(), &st) != 0) return PathError("chdir", spec.dir, errno);
    if (!S_ISDIR(st.st_mode)) return PathError("chdir", spec.dir, ENOTDIR);
  }
  if (ended_.load()) return ErrSandboxEnded();
  {
    // Past the bound of a command's message the agent would take the
    // message for a broken one; exec would refuse such a command anyway.
    size_t size = spec.program.size() + spec.dir.size() + 32;
    for (const std::string& a : spec.args) size += a.size() + 4;
    for (const std::string& e : spec.env) size += e.size() + 4;
    wire::Bounds bounds;
    wire::BoundsOf(wire::kRun, &bounds);
    if (size > bounds.payload || spec.args.size() + spec.env.size() + 3 > bounds.fields) {
      return PathError("start", spec.program, E2BIG);
    }
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return ErrnoError("start: pipe", errno);
  int chan[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, chan) != 0) {
    int saved = errno;
    ::close(out[0]);
    ::close(out[1]);
    return ErrnoError("start: socket pair", saved);
  }
  // What the agent writes there is believed only from the agent.
  if (!PassCredentials(chan[0])) {
    int saved = errno;
    for (int fd : {out[0], out[1], chan[0], chan[1]}) ::close(fd);
    return ErrnoError("start: credentials on the socket pair", saved);
  }
  uint64_t notes_before;
  {
    std::lock_guard<std::mutex> lock(mu_);
    notes_before = note_seq_;
  }
  std::vector<std::string> fields = {spec.program, spec.dir, std::to_string(spec.args.size())};
  fields.insert(fields.end(), spec.args.begin(), spec.args.end());
  fields.insert(fields.end(), spec.env.begin(), spec.env.end());
  bool sent = SendControl(wire::kRun, 0, fields, {chan[1], out[1]});
  ::close(chan[1]);
  ::close(out[1]);
  const int out_read = out[0];
  const int channel = chan[0];
  auto close_both = [&] {
    ::close(out_read);
    ::close(channel);
  };
  if (!sent) {
    close_both();
    return ErrSandboxEnded();
  }
  ::fcntl(out_read, F_SETFL, ::fcntl(out_read, F_GETFL) | O_NONBLOCK);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  uint64_t callback = ctx.OnDone([wake] {
    uint64_t one = 1;
    if (wake >= 0) (void)!::write(wake, &one, sizeof one);
  });

  ProcessOutcome outcome;
  // Kept as RunProcess keeps it.
  std::string head, tail;
  uint64_t total = 0;
  const bool bounded = spec.keep_head > 0 || spec.keep_tail > 0;
  auto append = [&](const char* data, size_t n) {
    total += n;
    if (!bounded) {
      head.append(data, n);
      return;
    }
    if (head.size() < spec.keep_head) {
      size_t take = std::min(n, spec.keep_head - head.size());
      head.append(data, take);
      data += take;
      n -= take;
    }
    tail.append(data, n);
    if (tail.size() > 2 * spec.keep_tail + 65536) tail.erase(0, tail.size() - spec.keep_tail);
  };

  // The command's own time limit, which the time the sandbox is held does
  // not use up.
  const bool limited = limit > Clock::duration::zero();
  const Clock::time_point started_at = Clock::now();
  const Clock::duration held_before = limited ? HeldFor() : Clock::duration::zero();
  auto limit_left = [&] { return limit - (Clock::now() - started_at - (HeldFor() - held_before)); };
  std::string line;
  bool pipe_open = true, channel_open = true, ended = false, context_seen = false;
  int start_errno = 0;
  bool command_started = false;
  Clock::time_point grace_end;
  // When the agent has not reported the killed command's end by then (a
  // command stopped it, say), the whole sandbox is killed.
  Clock::time_point kill_by;
  Clock::duration held_at_kill = Clock::duration::zero();
  char chunk[65536];
  for (;;) {
    if (ended && !pipe_open) break;
    if (!channel_open && !ended) break;  // the agent went away, or the start failed
    const bool over_limit = limited && !ended && limit_left() <= Clock::duration::zero();
    if (!context_seen && (ctx.Done() || over_limit)) {
      context_seen = true;
      outcome.timed_out = over_limit && !ctx.Done();
      (void)!::send(channel, "K\n", 2, MSG_NOSIGNAL);
      if (!ended) outcome.killed = true;
      kill_by = Clock::now() + kAgentKillGrace;
      held_at_kill = HeldFor();
    }
    // A hold meanwhile (the agent frozen) is not the agent's delay.
    if (context_seen && !ended && Clock::now() >= kill_by + (HeldFor() - held_at_kill)) {
      KillAll();
      ended = true;
      outcome.exit_code = 128 + SIGKILL;
      outcome.signal = SIGKILL;
      grace_end = Clock::now();
    }
    int timeout_ms = wake < 0 ? 10 : -1;
    if (limited && !context_seen) {
      timeout_ms = static_cast<int>(std::clamp<int64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(limit_left()).count() + 1, 1,
          wake < 0 ? 10 : 60000));
    }
    if (context_seen && !ended) {
      // Never negative: poll would then wait for ever, and the kill below
      // would never come.
      const Clock::time_point by = kill_by + (HeldFor() - held_at_kill);
      timeout_ms = static_cast<int>(std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(by - Clock::now()).count() + 1));
    }
    if (ended) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(grace_end - Clock::now());
      if (left.count() <= 0) break;
      timeout_ms = static_cast<int>(left.count()) + 1;
    }
    pollfd p[3];
    nfds_t n = 0;
    int pipe_at = -1, channel_at = -1;
    if (pipe_open) {
      pipe_at = static_cast<int>(n);
      p[n++] = {out_read, POLLIN, 0};
    }
    if (channel_open) {
      channel_at = static_cast<int>(n);
      p[n++] = {channel, POLLIN, 0};
    }
    if (!context_seen && wake >= 0) p[n++] = {wake, POLLIN, 0};
    int rc = ::poll(p, n, timeout_ms);
    if (rc < 0 && errno != EINTR) {
      ::usleep(1000);
      continue;
    }
    if (channel_at >= 0 && p[channel_at].revents != 0) {
      char buf[256];
      size_t got = 0;
      pid_t writer = 0;
      std::vector<int> fds;
      bool took = wire::ReceiveChunk(channel, buf, sizeof buf, &got, &fds, &writer);
      for (int fd : fds) ::close(fd);
      if (took && writer != agent_pid_ && (weak_ & kAnyWriter) == 0) {
        // Another process took the agent's descriptor: neither this
        // command's end nor anything else of the sandbox is believed.
        KillAll();
        took = false;
      }
      if (!took) {
        channel_open = false;
      } else {
        line.append(buf, got);
        if (line.size() > kMaxChannelLine && line.find('\n') == std::string::npos) {
          KillAll();
          channel_open = false;
          line.clear();
        }
        size_t nl;
        while ((nl = line.find('\n')) != std::string::npos) {
          std::vector<std::string> words = Split(line.substr(0, nl), " ");
          line.erase(0, nl + 1);
          if (words.size() == 3 && words[0] == "E" && !ended) {
            ended = true;
            outcome.exit_code = std::atoi(words[1].c_str());
            outcome.signal = std::atoi(words[2].c_str());
            grace_end = Clock::now() + spec.output_grace;
          } else if (words.size() == 1 && words[0] == "P") {
            command_started = true;
          } else if (words.size() == 2 && words[0] == "S") {
            start_errno = std::atoi(words[1].c_str());
          }
        }
      }
    }
    if (pipe_at >= 0 && p[pipe_at].revents != 0) {
      for (;;) {
        ssize_t got = ::read(out_read, chunk, sizeof chunk);
        if (got > 0) {
          append(chunk, static_cast<size_t>(got));
          continue;
        }
        if (got == 0) pipe_open = false;
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) pipe_open = false;
        break;
      }
    }
  }
  ctx.RemoveCallback(callback);
  if (wake >= 0) ::close(wake);
  // The agent reaps the command now. What it left running keeps its output.
  ::close(channel);
  if (pipe_open) {
    DrainOutput(out_read);
  } else {
    ::close(out_read);
  }
  if (!ended) {
    if (start_errno != 0) return PathError("start", spec.program, start_errno);
    if (!command_started) return ErrSandboxEnded();
    return Error::New("the sandbox of the commands ended while the command ran");
  }
  if (bounded && total > spec.keep_head + spec.keep_tail) {
    outcome.dropped = total - spec.keep_head - spec.keep_tail;
    tail.erase(0, tail.size() - spec.keep_tail);
  }
  outcome.output = std::move(head);
  outcome.output += tail;
  // Why a target the command asked for could not be reached, each reason
  // once, after the output. A try that got through inside is told on the
  // agent's channel, which its reader takes in its own time, apart from the
  // command's end: while a line may be said, a round trip on that channel
  // first (a probe of no port, answered after all the agent sent before it)
  // lets every such word in.
  auto line_pending = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    return std::any_of(notes_.begin(), notes_.end(), [&](const Unreached& note) {
      return note.seq > notes_before && note.reached_seq < note.seq;
    });
  };
  if (line_pending()) {
    const int fd = ConnectInside(0);
    if (fd >= 0) ::close(fd);
  }
  std::vector<std::string> notes;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const Unreached& note : notes_) {
      // The command's last try at that target got through: the line would
      // be untrue.
      if (note.seq > notes_before && note.reached_seq < note.seq) notes.push_back(note.line);
    }
  }
  for (const std::string& note : notes) {
    if (outcome.output.find(note) != std::string::npos) continue;
    if (!outcome.output.empty() && outcome.output.back() != '\n') outcome.output += '\n';
    outcome.output += note + "\n";
  }
  return outcome;
}

}  // namespace platform
