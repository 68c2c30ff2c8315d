// varnoc-sandbox: the agent inside one persistent sandbox (platform/sandbox.h).
//
// Started by bwrap with the program's end of the control channel as
// descriptor 3. It runs each command the program sends in the sandbox's
// namespaces, each in a process group of its own, and serves an HTTP proxy
// on the sandbox's own loopback: a loopback target is reached inside the
// sandbox when something listens there, every other target is asked of the
// program, which connects (or refuses) on the host and hands back the
// socket. When the control channel closes, everything in the sandbox is
// killed and the agent ends, which ends the sandbox.
//
// The agent speaks for the program's commands, so before anything else it
// makes itself non-dumpable: no command (they run as the same user) may
// trace it, take its descriptors (pidfd_getfd) or read its memory. What it
// starts is dumpable again (execve resets it), so a command that traces its
// own children still does.
//
// It links nothing of the program's packages: only the C++ and C libraries.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/confine_writes.h"
#include "platform/sandbox_proxy.h"
#include "platform/sandbox_wire.h"

namespace {

namespace wire = sandbox_wire;
using sandbox_proxy::ConnectLoopback;
using sandbox_proxy::WriteAll;

std::mutex send_mu;

bool SendControl(wire::Type type, uint32_t id, const std::vector<std::string>& fields,
                 const std::vector<int>& fds = {}) {
  std::lock_guard<std::mutex> lock(send_mu);
  return wire::Send(wire::kControlFd, type, id, fields, fds);
}

// Answers the proxy threads wait for, by request id.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  uint32_t next = 1;
  std::map<uint32_t, std::pair<int, std::string>> answers;  // id -> descriptor (or -1), why not
};
Pending pending;

// A socket connected to host:port by the program, or -1 with the reason in
// `why` ("refused" when the host is not admitted).
int AskHost(const std::string& host, int port, bool plain, std::string* why) {
  uint32_t id;
  {
    std::lock_guard<std::mutex> lock(pending.mu);
    id = pending.next++;
  }
  *why = "refused";
  if (!SendControl(wire::kConnect, id, {host, std::to_string(port), plain ? "http" : "tunnel"})) {
    return -1;
  }
  std::unique_lock<std::mutex> lock(pending.mu);
  pending.cv.wait(lock, [&] { return pending.answers.count(id) > 0; });
  auto [fd, reason] = pending.answers[id];
  pending.answers.erase(id);
  *why = reason;
  return fd;
}

// Tells the program that a target was reached inside, so that a line it
// noted for an earlier try at that target is not said.
void TellReached(const std::string& host, int port) {
  SendControl(wire::kReached, 0, {host, std::to_string(port)});
}

int OpenPidFd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void WriteLine(int fd, const std::string& line) {
  std::string l = line + "\n";
  WriteAll(fd, l.data(), l.size());
}

// Runs one command and watches it: reports its end on `channel`, kills its
// group when told to or when the program goes away, reaps it when the
// program closes the channel.
void RunCommand(wire::Message msg) {
  const int channel = msg.fds[0];
  const int out = msg.fds[1];
  const std::vector<std::string>& f = msg.fields;
  size_t at = 0;
  const std::string program = f[at++];
  const std::string dir = f[at++];
  size_t nargs = std::strtoul(f[at++].c_str(), nullptr, 10);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (size_t i = 0; i < nargs && at < f.size(); ++i) {
    argv.push_back(const_cast<char*>(f[at++].c_str()));
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  while (at < f.size()) envp.push_back(const_cast<char*>(f[at++].c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, out, 2);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t mask;
  sigemptyset(&mask);
  sigset_t defaults;
  sigfillset(&defaults);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out);
  if (rc != 0) {
    WriteLine(channel, "S " + std::to_string(rc));
    ::close(channel);
    return;
  }
  WriteLine(channel, "P");
  const int pidfd = OpenPidFd(pid);
  bool ended = false;
  for (;;) {
    pollfd p[2];
    nfds_t n = 0;
    p[n++] = {channel, POLLIN, 0};
    if (!ended && pidfd >= 0) p[n++] = {pidfd, POLLIN, 0};
    int ready = ::poll(p, n, !ended && pidfd < 0 ? 10 : -1);
    if (ready < 0 && errno != EINTR) break;
    if (!ended) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid) {
        ended = true;
        int code = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
        int sig = info.si_code == CLD_EXITED ? 0 : info.si_status;
        WriteLine(channel, "E " + std::to_string(code) + " " + std::to_string(sig));
      }
    }
    if (p[0].revents != 0) {
      char c[64];
      ssize_t got = ::read(channel, c, sizeof c);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;  // the program is done with this command
      if (std::memchr(c, 'K', static_cast<size_t>(got)) != nullptr) ::kill(-pid, SIGKILL);
    }
  }
  if (!ended) ::kill(-pid, SIGKILL);
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (pidfd >= 0) ::close(pidfd);
  ::close(channel);
}

void Probe(uint32_t id, int port) {
  int fd = port > 0 && port < 65536 ? ConnectLoopback(port) : -1;
  if (fd >= 0) {
    SendControl(wire::kProbed, id, {}, {fd});
    ::close(fd);
  } else {
    SendControl(wire::kProbed, id, {});
  }
}

}  // namespace

int main(int argc, char** argv) {
  // --stay-dumpable (tests of what non-dumpability prevents) leaves it.
  bool dumpable = false;
  for (int i = 1; i < argc; ++i) dumpable |= std::strcmp(argv[i], "--stay-dumpable") == 0;
  if (!dumpable && ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    std::fprintf(stderr, "varnoc-sandbox: cannot make itself non-dumpable: %s\n",
                 std::strerror(errno));
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // --process-limit=N: RLIMIT_NPROC for the agent and all it starts.
  for (int i = 1; i < argc; ++i) {
    const char kLimit[] = "--process-limit=";
    if (std::strncmp(argv[i], kLimit, sizeof kLimit - 1) == 0) {
      rlim_t n = std::strtoull(argv[i] + sizeof kLimit - 1, nullptr, 10);
      rlimit limit{n, n};
      if (n == 0 || ::setrlimit(RLIMIT_NPROC, &limit) != 0) {
        std::fprintf(stderr, "varnoc-sandbox: cannot set the process limit: %s\n",
                     std::strerror(errno));
        return 1;
      }
    }
  }
  // --writable=PATH: where commands may open files for writing
  // (platform/confine_writes.h); --landlock-scopes: the boundary's Landlock
  // scopes come with that rule, in the same layer. With neither, no rule is
  // put.
  std::vector<std::string> writable;
  bool scopes = false;
  for (int i = 1; i < argc; ++i) {
    const char kWritable[] = "--writable=";
    if (std::strncmp(argv[i], kWritable, sizeof kWritable - 1) == 0) {
      writable.emplace_back(argv[i] + sizeof kWritable - 1);
    }
    scopes |= std::strcmp(argv[i], "--landlock-scopes") == 0;
  }
  if (!writable.empty() || scopes) {
    std::string why;
    if (platform::RestrictWritesBeneath(writable, scopes, &why) < 0) {
      std::fprintf(stderr, "varnoc-sandbox: cannot restrict writes: %s\n", why.c_str());
      return 1;
    }
  }
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 128) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::fprintf(stderr, "varnoc-sandbox: no proxy on the loopback: %s\n", std::strerror(errno));
    return 1;
  }
  if (!SendControl(wire::kReady, 0, {std::to_string(ntohs(addr.sin_port))})) return 1;
  std::thread(sandbox_proxy::ServeProxy, listener, AskHost, TellReached).detach();

  wire::Message msg;
  while (wire::Receive(wire::kControlFd, &msg)) {
    switch (msg.type) {
      case wire::kRun:
        if (msg.fds.size() == 2 && msg.fields.size() >= 3) {
          std::thread(RunCommand, msg).detach();
          continue;
        }
        break;
      case wire::kOpened:
      case wire::kRefused: {
        std::lock_guard<std::mutex> lock(pending.mu);
        int fd = -1;
        if (msg.type == wire::kOpened && !msg.fds.empty()) {
          fd = msg.fds[0];
          msg.fds.erase(msg.fds.begin());
        }
        std::string why = msg.fields.empty() ? "refused" : msg.fields[0];
        pending.answers[msg.id] = {fd, fd >= 0 ? "" : why};
        pending.cv.notify_all();
        break;
      }
      case wire::kProbe:
        if (!msg.fields.empty()) {
          std::thread(Probe, msg.id, std::atoi(msg.fields[0].c_str())).detach();
        }
        break;
      default:
        break;
    }
    for (int fd : msg.fds) ::close(fd);
  }
  // The program is gone or done with the sandbox: end everything in it.
  ::kill(-1, SIGKILL);
  std::_Exit(0);
}
