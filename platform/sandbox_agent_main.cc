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

#include "platform/sandbox_wire.h"

namespace {

namespace wire = sandbox_wire;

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

int ConnectTo(const sockaddr* addr, socklen_t len) {
  int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, addr, len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A server on the sandbox's loopback at `port`: 127.0.0.1, else ::1 (where
// a dev server that listens on "localhost" may be alone).
int ConnectLoopback(int port) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(static_cast<uint16_t>(port));
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = ConnectTo(reinterpret_cast<sockaddr*>(&v4), sizeof v4);
  if (fd >= 0) return fd;
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(static_cast<uint16_t>(port));
  v6.sin6_addr = in6addr_loopback;
  return ConnectTo(reinterpret_cast<sockaddr*>(&v6), sizeof v6);
}

bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Copies both ways until both directions have ended.
void Splice(int a, int b) {
  bool a_open = true, b_open = true;
  char buf[65536];
  while (a_open || b_open) {
    pollfd p[2];
    nfds_t n = 0;
    if (a_open) p[n++] = {a, POLLIN, 0};
    if (b_open) p[n++] = {b, POLLIN, 0};
    if (::poll(p, n, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (p[i].revents == 0) continue;
      int from = p[i].fd;
      int to = from == a ? b : a;
      ssize_t got = ::read(from, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0 || !WriteAll(to, buf, static_cast<size_t>(got))) {
        ::shutdown(to, SHUT_WR);
        (from == a ? a_open : b_open) = false;
        if (got < 0) return;
      }
    }
  }
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool IsLoopback(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "[::1]";
}

// Splits "host:port" ("[v6]:port" too); false when malformed.
bool SplitHostPort(const std::string& text, int default_port, std::string* host, int* port) {
  std::string h = text;
  std::string p;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    if (close == std::string::npos) return false;
    p = close + 1 < h.size() && h[close + 1] == ':' ? h.substr(close + 2) : "";
    h = h.substr(1, close - 1);
  } else if (size_t colon = h.rfind(':'); colon != std::string::npos) {
    p = h.substr(colon + 1);
    h = h.substr(0, colon);
  }
  *port = default_port;
  if (!p.empty()) {
    if (p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
    *port = std::atoi(p.c_str());
  }
  *host = Lower(h);
  return !host->empty() && *port > 0 && *port < 65536;
}

void Answer(int client, const char* status, const std::string& text) {
  std::string body = text + "\n";
  std::string head = std::string("HTTP/1.1 ") + status +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  WriteAll(client, head.data(), head.size());
  WriteAll(client, body.data(), body.size());
}

// One client of the proxy: a CONNECT tunnel or one plain HTTP request.
void ServeClient(int client) {
  std::string head;
  char buf[8192];
  size_t end = std::string::npos;
  while (end == std::string::npos) {
    ssize_t got = ::read(client, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || head.size() > 65536) {
      ::close(client);
      return;
    }
    head.append(buf, static_cast<size_t>(got));
    end = head.find("\r\n\r\n");
  }
  std::string rest = head.substr(end + 4);
  head.resize(end + 2);
  size_t line_end = head.find("\r\n");
  std::string line = head.substr(0, line_end);
  std::string headers = head.substr(line_end + 2);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 <= sp1) {
    Answer(client, "400 Bad Request", "not a proxy request");
    ::close(client);
    return;
  }
  const std::string method = line.substr(0, sp1);
  const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string version = line.substr(sp2 + 1);

  std::string host;
  int port = 0;
  bool tunnel = method == "CONNECT";
  std::string forward;  // what goes to the target first
  if (tunnel) {
    if (!SplitHostPort(target, 443, &host, &port)) {
      Answer(client, "400 Bad Request", "a malformed CONNECT target");
      ::close(client);
      return;
    }
    forward = rest;
  } else {
    const std::string scheme = "http://";
    if (Lower(target.substr(0, scheme.size())) != scheme) {
      Answer(client, "400 Bad Request", "only http:// addresses and CONNECT go through this proxy");
      ::close(client);
      return;
    }
    std::string after = target.substr(scheme.size());
    size_t slash = after.find_first_of("/?");
    std::string authority = after.substr(0, slash);
    std::string path = slash == std::string::npos ? "/" : after.substr(slash);
    if (path[0] == '?') path = "/" + path;
    if (authority.find('@') != std::string::npos || !SplitHostPort(authority, 80, &host, &port)) {
      Answer(client, "400 Bad Request", "a malformed address");
      ::close(client);
      return;
    }
    // The request in origin form, one per connection.
    forward = method + " " + path + " " + version + "\r\n";
    size_t at = 0;
    while (at < headers.size()) {
      size_t nl = headers.find("\r\n", at);
      if (nl == std::string::npos) break;
      std::string h = headers.substr(at, nl - at);
      at = nl + 2;
      std::string name = Lower(h.substr(0, h.find(':')));
      if (name == "connection" || name == "proxy-connection" || name == "keep-alive" ||
          name == "proxy-authorization") {
        continue;
      }
      forward += h + "\r\n";
    }
    forward += "Connection: close\r\n\r\n" + rest;
  }

  int upstream = -1;
  if (IsLoopback(host)) upstream = ConnectLoopback(port);
  std::string why;
  if (upstream < 0) upstream = AskHost(host, port, !tunnel, &why);
  if (upstream < 0) {
    if (why == "refused") {
      Answer(client, "403 Forbidden", wire::RefusalLine(host));
    } else {
      Answer(client, "502 Bad Gateway", host + ": " + why);
    }
    ::close(client);
    return;
  }
  if (tunnel) {
    static const char kEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    WriteAll(client, kEstablished, sizeof kEstablished - 1);
  }
  if (WriteAll(upstream, forward.data(), forward.size())) Splice(client, upstream);
  ::close(upstream);
  ::close(client);
}

void ServeProxy(int listener) {
  for (;;) {
    int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
      return;
    }
    std::thread(ServeClient, client).detach();
  }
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
  std::thread(ServeProxy, listener).detach();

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
