// The sandbox's network path through the real agent: what its proxy makes of
// plain HTTP, how a target that cannot be reached fails, and the window's
// forward into the sandbox.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/confine.h"
#include "platform/files.h"
#include "platform/port_forward.h"
#include "platform/process.h"
#include "platform/sandbox.h"

namespace platform {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

int Listen(int port = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int PortOf(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// A free port of the host's loopback (nothing listens there afterwards).
int FreePort() {
  int fd = Listen();
  int port = PortOf(fd);
  ::close(fd);
  return port;
}

// A server on the host's 127.0.0.1 that records every byte each connection
// brought. It answers each request head with a small response and keeps
// the connection open for more; a request for /upgrade with an Upgrade
// header gets a 101 and from then on an echo; /upgrade-no gets a 200.
class RecordingServer {
 public:
  RecordingServer() {
    fd_ = Listen();
    port_ = PortOf(fd_);
    thread_ = std::thread([this] {
      for (;;) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) {
          if (stop_) return;
          continue;
        }
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        std::lock_guard<std::mutex> lock(mu_);
        received_.emplace_back();
        size_t index = received_.size() - 1;
        connections_.emplace_back([this, c, index] { Serve(c, index); });
      }
    });
  }
  ~RecordingServer() {
    stop_ = true;
    thread_.join();
    for (std::thread& t : connections_) t.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::vector<std::string> received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }

 private:
  void Serve(int c, size_t index) {
    std::string pending;
    bool echo = false;
    char buf[4096];
    for (;;) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 2000) <= 0) break;
      ssize_t got = ::read(c, buf, sizeof buf);
      if (got <= 0) break;
      {
        std::lock_guard<std::mutex> lock(mu_);
        received_[index].append(buf, static_cast<size_t>(got));
      }
      if (echo) {
        (void)!::write(c, buf, static_cast<size_t>(got));
        continue;
      }
      pending.append(buf, static_cast<size_t>(got));
      size_t end;
      while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
        std::string head = pending.substr(0, end);
        pending.erase(0, end + 4);
        std::string answer;
        if (head.find(" /upgrade ") != std::string::npos &&
            head.find("\r\nUpgrade: ") != std::string::npos) {
          answer =
              "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n";
          echo = true;
        } else {
          std::string path = head.substr(head.find(' ') + 1);
          path = path.substr(0, path.find(' '));
          std::string body = "answer " + path + "\n";
          answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\n\r\n" + body;
        }
        (void)!::write(c, answer.data(), answer.size());
        if (echo) {
          if (!pending.empty()) (void)!::write(c, pending.data(), pending.size());
          break;
        }
      }
    }
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> received_;
  std::vector<std::thread> connections_;
};

// The threads and memory maps of this process.
int Tasks() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
  ::closedir(d);
  return n;
}

int Maps() {
  std::ifstream in("/proc/self/maps");
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

class SandboxNetworkTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!ConfinementAvailable()) GTEST_SKIP() << ConfinementSupport().summary;
    ForceSocketFilter(GetParam());
    Result<std::string> dir = MakeTempDir("sandbox-net-test-");
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
    work_ = dir_ + "/work";
    ASSERT_TRUE(MakeDirs(work_, 0755).ok());
    ASSERT_TRUE(MakeDirs(dir_ + "/tmp", 0700).ok());
    confine_.tmp = dir_ + "/tmp";
    confine_.mounts.push_back({ConfineMount::Kind::kWritable, work_});
  }
  void TearDown() override {
    ForceSocketFilter(false);
    if (!dir_.empty()) (void)RemoveAll(dir_);
  }

  std::unique_ptr<Sandbox> Start(SandboxOptions options = {}) {
    Result<std::unique_ptr<Sandbox>> box = Sandbox::Start(confine_, std::move(options));
    EXPECT_TRUE(box.ok()) << box.error().text();
    return box.ok() ? std::move(*box) : nullptr;
  }

  // A shell command, with the proxy's variables when `box` is given (and
  // PROXY set to its port).
  ProcessSpec Shell(const std::string& command, const Sandbox* box = nullptr) {
    ProcessSpec spec;
    spec.program = "/bin/bash";
    spec.args = {"-c", command};
    spec.dir = work_;
    spec.env = {"PATH=/usr/bin:/bin", "HOME=" + work_};
    if (box != nullptr) {
      for (const std::string& e : box->ProxyEnvironment()) {
        spec.env.push_back(e);
        if (e.rfind("http_proxy=", 0) == 0)
          spec.env.push_back("PROXY=" + e.substr(e.rfind(':') + 1));
      }
    }
    spec.output_grace = std::chrono::milliseconds(200);
    return spec;
  }

  std::string Run(Sandbox& box, const std::string& command) {
    Result<ProcessOutcome> ran = box.Run(Context::Background(), Shell(command, &box));
    EXPECT_TRUE(ran.ok()) << ran.error().text();
    return ran.ok() ? ran->output : "";
  }

  std::string dir_, work_;
  ConfineSpec confine_;
};

// A client that writes `sent` to host:port at once and prints everything
// that comes back until the other end closes (or 3 s pass), then
// "[closed]" or "[reset]".
std::string RawClient(const std::string& port_expr, const std::string& sent_py) {
  return "python3 - <<'EOF'\n"
         "import os, socket, sys\n"
         "s = socket.create_connection(('127.0.0.1', int(" +
         port_expr +
         ")), 3)\n"
         "s.settimeout(3)\n"
         "s.sendall(" +
         sent_py +
         ")\n"
         "out = b''\n"
         "end = '[closed]'\n"
         "try:\n"
         "    while True:\n"
         "        b = s.recv(65536)\n"
         "        if not b: break\n"
         "        out += b\n"
         "except ConnectionResetError: end = '[reset]'\n"
         "except socket.timeout: end = '[timeout]'\n"
         "sys.stdout.write(out.decode('latin-1') + end + '\\n')\n"
         "EOF\n";
}

TEST_P(SandboxNetworkTest, ARefusedOrDeadTargetFailsAsAConnectionWouldAndSaysWhy) {
  const int dead = FreePort();     // admitted; nothing listens on the host
  const int nothing = FreePort();  // not admitted; nothing listens inside
  SandboxOptions options;
  options.admit = [dead](const std::string& host, int port, bool plain) {
    return host == "127.0.0.1" && port == dead && plain;
  };
  std::unique_ptr<Sandbox> box = Start(options);
  ASSERT_NE(box, nullptr);
  const std::string n = std::to_string(nothing);
  const std::string d = std::to_string(dead);

  // Any HTTP answer, even a refusal's 403, passes for a server with curl -s:
  // the way this proxy answered before (shown against a server of the test
  // that answers so).
  {
    int fd = Listen();
    std::thread answer([fd] {
      int c = ::accept(fd, nullptr, nullptr);
      char buf[4096];
      (void)!::read(c, buf, sizeof buf);
      const char k403[] =
          "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::write(c, k403, sizeof k403 - 1);
      ::close(c);
    });
    Result<ProcessOutcome> outside = RunProcess(
        Context::Background(),
        Shell("curl -s http://127.0.0.1:" + std::to_string(PortOf(fd)) + "/ && echo SERVER-UP"));
    answer.join();
    ::close(fd);
    ASSERT_TRUE(outside.ok());
    EXPECT_EQ(outside->output, "SERVER-UP\n");
  }

  struct Case {
    std::string command;
    std::string line;
  } cases[] = {
      {"curl -s http://127.0.0.1:" + n + "/ && echo SERVER-UP; echo \"curl $?\"",
       "nothing listens on 127.0.0.1:" + n + " inside the sandbox, and this computer's 127.0.0.1:" +
           n + " is not reachable from a command that runs without asking; ask to run it"},
      {"curl -s http://localhost:" + n + "/x && echo SERVER-UP; echo \"curl $?\"",
       "nothing listens on localhost:" + n + " inside the sandbox, and this computer's localhost:" +
           n + " is not reachable from a command that runs without asking; ask to run it"},
      {"curl -s 'http://[::1]:" + n + "/' && echo SERVER-UP; echo \"curl $?\"",
       "nothing listens on [::1]:" + n + " inside the sandbox, and this computer's [::1]:" + n +
           " is not reachable from a command that runs without asking; ask to run it"},
      {"curl -s http://127.0.0.1:" + d + "/ && echo SERVER-UP; echo \"curl $?\"",
       "nothing listens on 127.0.0.1:" + d + " inside the sandbox or on this computer"},
      {"curl -s https://example.org/ && echo SERVER-UP; echo \"curl $?\"",
       "example.org:443 is not reachable from a command that runs without asking; ask to run it"},
      {"curl -s http://example.org:8080/ && echo SERVER-UP; echo \"curl $?\"",
       "example.org:8080 is not reachable from a command that runs without asking; ask to run "
       "it"},
  };
  for (const Case& c : cases) {
    Result<ProcessOutcome> ran = box->Run(Context::Background(), Shell(c.command, box.get()));
    ASSERT_TRUE(ran.ok()) << ran.error().text();
    EXPECT_THAT(ran->output, Not(HasSubstr("SERVER-UP"))) << c.command;
    EXPECT_THAT(ran->output, Not(HasSubstr("curl 0\n"))) << c.command;
    EXPECT_THAT(ran->output, HasSubstr("curl ")) << c.command;
    EXPECT_THAT(ran->output, HasSubstr(c.line + "\n")) << c.command;
    // The command itself fails when curl's status is its own.
    ran = box->Run(Context::Background(),
                   Shell(c.command.substr(0, c.command.find(" &&")), box.get()));
    ASSERT_TRUE(ran.ok());
    EXPECT_NE(ran->exit_code, 0) << c.command;
    EXPECT_EQ(ran->output, c.line + "\n") << c.command;
  }
  // The raw client sees a reset, not an answer.
  std::string raw = Run(*box, RawClient("os.environ['PROXY']",
                                        "b'GET http://127.0.0.1:" + n + "/ HTTP/1.1\\r\\n\\r\\n'"));
  EXPECT_THAT(raw, ::testing::StartsWith("[reset]\n"));

  // A wait for a dev server keeps waiting until it answers.
  std::string waited =
      Run(*box, "tries=0; until curl -s http://127.0.0.1:" + n +
                    "/; do "
                    "tries=$((tries+1)); [ $tries -ge 3 ] && break; sleep 0.1; done; "
                    "echo tries=$tries");
  EXPECT_THAT(waited, HasSubstr("tries=3\n"));
  waited = Run(*box, "cd /tmp && echo page > index.html && (python3 -m http.server " + n +
                         " --bind 127.0.0.1 >/dev/null 2>&1 &); "
                         "until curl -s http://127.0.0.1:" +
                         n + "/; do sleep 0.1; done");
  EXPECT_THAT(waited, ::testing::StartsWith("page\n"));
}

// The line that says why a target could not be reached is the command's
// last word on that target only: when a later try at it got through (a
// dev server that came up inside, or an admitted server on the host), the
// line is not said; when the last try failed again, it is.
TEST_P(SandboxNetworkTest, TheLineIsSaidOnlyWhenTheLastTryAtTheTargetFailed) {
  const int inside = FreePort();  // not admitted; a command's server comes up
  const int host = FreePort();    // admitted; a server of the host's comes up
  SandboxOptions options;
  options.admit = [host](const std::string& name, int port, bool plain) {
    return name == "127.0.0.1" && port == host && plain;
  };
  std::unique_ptr<Sandbox> box = Start(options);
  ASSERT_NE(box, nullptr);
  const std::string i = std::to_string(inside);
  const std::string h = std::to_string(host);
  const std::string inside_line = "nothing listens on 127.0.0.1:" + i +
                                  " inside the sandbox, and this computer's 127.0.0.1:" + i +
                                  " is not reachable from a command that runs without asking; "
                                  "ask to run it";
  const std::string host_line =
      "nothing listens on 127.0.0.1:" + h + " inside the sandbox or on this computer";
  // Tries until the server answers; the first try is always refused.
  const std::string until = "curl -s http://127.0.0.1:" + i + "/ || echo REFUSED; " +
                            "cd /tmp && echo page > index.html && (python3 -m http.server " + i +
                            " --bind 127.0.0.1 >/dev/null 2>&1 & echo $! > server.pid); " +
                            "until curl -s http://127.0.0.1:" + i + "/; do sleep 0.1; done; ";
  const std::string stop_server = "kill $(cat /tmp/server.pid); sleep 0.3; ";

  // The host's server on `host` comes up once the command has tried once
  // (it touches `go`).
  std::atomic<bool> stop{false};
  std::thread host_server([&] {
    const std::string gate = work_ + "/go";
    while (!stop && !FileExists(gate)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (stop) return;
    int fd = Listen(host);
    while (!stop) {
      pollfd q{fd, POLLIN, 0};
      if (::poll(&q, 1, 50) <= 0) continue;
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) continue;
      char buf[4096];
      pollfd r{c, POLLIN, 0};
      if (::poll(&r, 1, 2000) > 0) (void)!::read(c, buf, sizeof buf);
      const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhost\n";
      (void)!::write(c, kOk, sizeof kOk - 1);
      ::close(c);
    }
    ::close(fd);
  });

  struct Case {
    std::string name;
    std::string command;
    std::string answer;  // what the command printed before any line
    std::string line;
    bool said;
  } cases[] = {
      {"a server inside came up", until + stop_server, "REFUSED\npage\n", inside_line, false},
      {"it went away again before the last try",
       until + stop_server + "curl -s http://127.0.0.1:" + i + "/ || echo REFUSED-AGAIN",
       "REFUSED\npage\nREFUSED-AGAIN\n", inside_line, true},
      {"a server on the host came up",
       "curl -s http://127.0.0.1:" + h + "/ || echo REFUSED; touch go; " +
           "until curl -s http://127.0.0.1:" + h + "/; do sleep 0.1; done",
       "REFUSED\nhost\n", host_line, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = Run(*box, c.command);
    EXPECT_THAT(out, ::testing::StartsWith(c.answer));
    if (c.said) {
      EXPECT_EQ(out, c.answer + c.line + "\n");
    } else {
      EXPECT_EQ(out, c.answer);
    }
  }
  // The word that the server inside was reached comes on another channel
  // than the command's end; taken late, as on a busy machine, it still
  // counts.
  WeakenSandboxForTesting(kLateReached);
  std::unique_ptr<Sandbox> late = Start(options);
  WeakenSandboxForTesting(0);
  EXPECT_NE(late, nullptr);
  if (late != nullptr) {
    EXPECT_EQ(Run(*late, until), "REFUSED\npage\n");
  }
  stop = true;
  host_server.join();
}

// A command may listen on a port below 1024 of the sandbox's own loopback
// (a dev server of port 80), and the next command reaches it. It holds
// CAP_NET_BIND_SERVICE alone, in every set, and no command may make a user
// namespace of its own (where it would hold every capability): not through
// unshare, clone or clone3, and not through the sandbox's first process
// either, which carries the same filter. Without the filter (the control),
// it could.
TEST_P(SandboxNetworkTest, ACommandListensOnALowPortOfItsOwnAndHoldsNothingMore) {
  std::unique_ptr<Sandbox> box = Start();
  ASSERT_NE(box, nullptr);
  struct Case {
    std::string name;
    std::string command;
    std::string output;
  } cases[] = {
      {"a server on port 80, and the next command's request",
       "cd /tmp && echo low > index.html && (python3 -m http.server 80 --bind 127.0.0.1 "
       ">/dev/null 2>&1 &); for i in $(seq 50); do curl -s http://127.0.0.1:80/ && break; "
       "sleep 0.1; done",
       "low\n"},
      {"port 443 at ::1",
       "python3 -c \"import socket; s = socket.socket(socket.AF_INET6); s.bind(('::1', 443)); "
       "print('bound')\"",
       "bound\n"},
      {"the capabilities", "grep -E '^Cap(Inh|Prm|Eff|Bnd|Amb)' /proc/self/status | tr -d '\\t'",
       "CapInh:0000000000000400\nCapPrm:0000000000000400\nCapEff:0000000000000400\n"
       "CapBnd:0000000000000400\nCapAmb:0000000000000400\n"},
      {"unshare", "unshare -U true 2>/dev/null; echo $?; unshare -r true 2>/dev/null; echo $?",
       "1\n1\n"},
      {"clone and clone3",
       "python3 -c \"import ctypes, os\n"
       "libc = ctypes.CDLL(None, use_errno=True)\n"
       "pid = libc.syscall(" +
           std::to_string(SYS_clone) +
           ", 0x10000000 | 17, 0, 0, 0, 0)\n"
           "if pid == 0: os._exit(0)\n"
           "print('clone', pid, os.strerror(ctypes.get_errno()))\n"
           "print('clone3', libc.syscall(" +
           std::to_string(SYS_clone3) + ", 0, 0), os.strerror(ctypes.get_errno()))\"",
       "clone -1 Operation not permitted\nclone3 -1 Function not implemented\n"},
      {"the first process has the filter too",
       "[ \"$(grep Seccomp_filters /proc/1/status)\" = \"$(grep Seccomp_filters "
       "/proc/self/status)\" ] && echo same",
       "same\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(*box, c.command), c.output);
  }

  // The control: without the filter a command makes a user namespace.
  WeakenSandboxForTesting(kUserNamespaces);
  std::unique_ptr<Sandbox> weak = Start();
  WeakenSandboxForTesting(0);
  ASSERT_NE(weak, nullptr);
  EXPECT_EQ(Run(*weak, "unshare -U true && echo made"), "made\n");
}

TEST_P(SandboxNetworkTest, PlainHttpIsRequestsEachCheckedWithTheHostSetAndUpgradesAfter101) {
  RecordingServer app;
  const std::string p = std::to_string(app.port());
  SandboxOptions options;
  const int port = app.port();
  options.admit = [port](const std::string& host, int want, bool plain) {
    return host == "127.0.0.1" && want == port && plain;
  };
  std::unique_ptr<Sandbox> box = Start(options);
  ASSERT_NE(box, nullptr);

  // Two requests, then a protocol of another kind (a Redis-style command),
  // on one connection; and a request that asks for an upgrade the server
  // takes, then raw bytes.
  const std::string two_then_redis = "b'GET http://127.0.0.1:" + p +
                                     "/a HTTP/1.1\\r\\nHost: evil.example\\r\\n\\r\\n"
                                     "GET http://127.0.0.1:" +
                                     p +
                                     "/b HTTP/1.1\\r\\nHost: other.example\\r\\n\\r\\n"
                                     "*1\\r\\n$8\\r\\nFLUSHALL\\r\\n\\r\\n'";
  const std::string upgrade = "b'GET http://127.0.0.1:" + p +
                              "/upgrade HTTP/1.1\\r\\nConnection: Upgrade\\r\\n"
                              "Upgrade: echo\\r\\n\\r\\nraw-after-101'";
  const std::string refused_upgrade =
      "b'GET http://127.0.0.1:" + p +
      "/upgrade-no HTTP/1.1\\r\\nConnection: Upgrade\\r\\n"
      "Upgrade: echo\\r\\n\\r\\n*1\\r\\n$8\\r\\nFLUSHALL\\r\\n\\r\\n'";

  // Unconfined, straight to the server: every byte reaches it as written.
  for (const std::string& sent : {two_then_redis, upgrade}) {
    Result<ProcessOutcome> ran = RunProcess(Context::Background(), Shell(RawClient(p, sent)));
    ASSERT_TRUE(ran.ok());
  }
  std::vector<std::string> got = app.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_THAT(got[0], HasSubstr("FLUSHALL"));
  EXPECT_THAT(got[0], HasSubstr("Host: evil.example"));
  EXPECT_THAT(got[1], HasSubstr("raw-after-101"));

  // Through the sandbox's proxy.
  std::string out = Run(*box, RawClient("os.environ['PROXY']", two_then_redis));
  EXPECT_THAT(out, HasSubstr("answer /a\n"));
  EXPECT_THAT(out, HasSubstr("answer /b\n"));
  EXPECT_THAT(out, HasSubstr("400 Bad Request"));
  out = Run(*box, RawClient("os.environ['PROXY']", upgrade));
  EXPECT_THAT(out, HasSubstr("101 Switching Protocols"));
  EXPECT_THAT(out, HasSubstr("raw-after-101"));  // the echo
  out = Run(*box, RawClient("os.environ['PROXY']", refused_upgrade));
  EXPECT_THAT(out, HasSubstr("answer /upgrade-no\n"));
  // Malformed request lines: a target with a space, a bare word.
  for (const char* line :
       {"GET http://127.0.0.1:PORT/a b HTTP/1.1", "FLUSHALL", "GET http://127.0.0.1:PORT/ HTTP/9.9",
        "GET  http://127.0.0.1:PORT/ HTTP/1.1"}) {
    std::string l = line;
    if (size_t at = l.find("PORT"); at != std::string::npos) l.replace(at, 4, p);
    out = Run(*box, RawClient("os.environ['PROXY']", "b'" + l + "\\r\\n\\r\\n'"));
    EXPECT_THAT(out, ::testing::StartsWith("HTTP/1.1 400 Bad Request")) << line;
  }

  got = app.received();
  ASSERT_EQ(got.size(), 6u) << ::testing::PrintToString(got);
  const std::vector<std::string> proxied(got.begin() + 2, got.end());
  // Each request went on its own connection, in origin form, for the
  // target it named.
  EXPECT_THAT(proxied[0],
              ::testing::StartsWith("GET /a HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n"));
  EXPECT_THAT(proxied[1],
              ::testing::StartsWith("GET /b HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n"));
  EXPECT_THAT(proxied[2], ::testing::StartsWith("GET /upgrade HTTP/1.1\r\n"));
  EXPECT_THAT(proxied[2], HasSubstr("raw-after-101"));
  EXPECT_THAT(proxied[3], ::testing::StartsWith("GET /upgrade-no HTTP/1.1\r\n"));
  for (const std::string& r : proxied) {
    EXPECT_THAT(r, Not(HasSubstr("FLUSHALL")));
    EXPECT_THAT(r, Not(HasSubstr(".example")));
  }

  // Everyday clients: curl with keep-alive over two addresses, a POST with
  // a body, and a HEAD (its headers as the server wrote them).
  out = Run(*box, "curl -s http://127.0.0.1:" + p + "/one http://127.0.0.1:" + p +
                      "/two; curl -s -d 'x=1' http://127.0.0.1:" + p +
                      "/post; curl -sI http://127.0.0.1:" + p +
                      "/head | grep -c -e '^HTTP/1.1 200 OK' -e '^Content-Length: '");
  EXPECT_EQ(out, "answer /one\nanswer /two\nanswer /post\n2\n");
}

// A command's request for the running app's port, when nothing listens
// inside, goes to the host, where the window's forward listens on that
// port: the relay does not connect to it, so 500 requests leave no thread
// or map behind.
TEST_P(SandboxNetworkTest, TheRelayNeverConnectsToTheForwardSo500RequestsLeaveNothing) {
  const int port = FreePort();
  SandboxOptions options;
  options.admit = [port](const std::string& host, int want, bool plain) {
    return (host == "127.0.0.1" || host == "localhost") && want == port && plain;
  };
  std::unique_ptr<Sandbox> box = Start(options);
  ASSERT_NE(box, nullptr);
  const std::string p = std::to_string(port);
  const std::string requests =
      "python3 - <<'EOF'\n"
      "import os, socket\n"
      "answered = 0\n"
      "for i in range(500):\n"
      "    s = socket.create_connection(('127.0.0.1', int(os.environ['PROXY'])), 5)\n"
      "    s.sendall(b'GET http://127.0.0.1:" +
      p +
      "/ HTTP/1.1\\r\\n\\r\\n')\n"
      "    try:\n"
      "        answered += 1 if s.recv(100) else 0\n"
      "    except OSError: pass\n"
      "    s.close()\n"
      "print('answered', answered)\n"
      "EOF\n";

  // Without the protection, the loop: a listener on the host's port that
  // the program does not know as its forward, joining each connection
  // into the sandbox as the forward does, is reached by every request.
  {
    int fd = Listen(port);
    ASSERT_GE(fd, 0);
    std::atomic<int> reached{0};
    std::atomic<bool> stop{false};
    std::thread loop([&] {
      while (!stop) {
        pollfd q{fd, POLLIN, 0};
        if (::poll(&q, 1, 50) <= 0) continue;
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        ++reached;
        int inside = box->ConnectInside(port);
        if (inside >= 0) ::close(inside);
        ::close(c);
      }
    });
    std::string out = Run(*box, requests);
    stop = true;
    loop.join();
    ::close(fd);
    EXPECT_EQ(reached.load(), 500);
    EXPECT_THAT(out, HasSubstr("answered 0\n"));
  }

  // With the forward.
  Result<std::unique_ptr<PortForward>> forward =
      PortForward::Start(port, [&box, port] { return box->ConnectInside(port); });
  ASSERT_TRUE(forward.ok()) << forward.error().text();
  // Warm up what a first request starts (the relay's threads, the
  // allocator's arenas), so that what follows is what repeats.
  (void)Run(*box, "curl -s http://127.0.0.1:" + p + "/");
  const int tasks = Tasks();
  const int maps = Maps();
  std::string out = Run(*box, requests);
  EXPECT_THAT(out, HasSubstr("answered 0\n"));
  EXPECT_THAT(out, HasSubstr("nothing listens on 127.0.0.1:" + p + " inside the sandbox\n"));
  EXPECT_EQ((*forward)->joined(), 0);
  EXPECT_LE(Tasks(), tasks + 8);
  EXPECT_LE(Maps(), maps + 64);

  // The forward still joins the window to a server a command starts there.
  out = Run(*box, "cd /tmp && echo page > index.html && (python3 -m http.server " + p +
                      " --bind 127.0.0.1 >/dev/null 2>&1 &); "
                      "until curl -s http://127.0.0.1:" +
                      p + "/; do sleep 0.1; done");
  EXPECT_THAT(out, ::testing::StartsWith("page\n"));
  Result<ProcessOutcome> window =
      RunProcess(Context::Background(), Shell("curl -s --max-time 5 http://127.0.0.1:" + p + "/"));
  ASSERT_TRUE(window.ok());
  EXPECT_EQ(window->output, "page\n");
}

// The forward's connection threads: bounded while joined, reaped after.
TEST(PortForwardTest, ConnectionsAreBoundedAndTheirThreadsReaped) {
  const int port = FreePort();
  std::mutex mu;
  std::vector<int> held;  // the inside ends, kept open while held
  std::atomic<bool> hold{true};
  Result<std::unique_ptr<PortForward>> forward = PortForward::Start(port, [&]() -> int {
    if (!hold) return -1;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    std::lock_guard<std::mutex> lock(mu);
    held.push_back(sv[1]);
    return sv[0];
  });
  ASSERT_TRUE(forward.ok()) << forward.error().text();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_TRUE(PortForward::Forwarded(reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  auto connect = [&] {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return c;
  };
  // Held connections: each holds a thread, up to the bound; the rest are
  // closed as they come.
  std::vector<int> clients;
  for (int i = 0; i < PortForward::kMaxConnections + 20; ++i) clients.push_back(connect());
  auto held_count = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return held.size();
  };
  // A connection counts once its thread has opened its inside end: a thread
  // started but not yet run would open one after the release below, and
  // hold it forever.
  for (int i = 0; i < 3000 && held_count() < PortForward::kMaxConnections; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ((*forward)->joined(), PortForward::kMaxConnections);
  EXPECT_EQ(held_count(), static_cast<size_t>(PortForward::kMaxConnections));
  // The ones beyond the bound were closed. Which ones they are is up to the
  // order the kernel completed the handshakes in, which a full backlog can
  // change, so they are counted over all.
  std::vector<bool> ended(clients.size(), false);
  int closed = 0;
  for (int round = 0; round < 3000 && closed < 20; ++round) {
    for (size_t i = 0; i < clients.size(); ++i) {
      pollfd q{clients[i], POLLIN, 0};
      char b;
      if (!ended[i] && ::poll(&q, 1, 0) > 0 && ::read(clients[i], &b, 1) == 0) {
        ended[i] = true;
        ++closed;
      }
    }
    if (closed < 20) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(closed, 20);
  const int tasks_held = Tasks();
  {
    std::lock_guard<std::mutex> lock(mu);
    for (int fd : held) ::close(fd);
    held.clear();
  }
  for (int c : clients) ::close(c);
  for (int i = 0; i < 3000 && (*forward)->joined() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ((*forward)->joined(), 0);
  // 500 short connections later, no more threads than the bound at any
  // time, and the ended ones are gone.
  hold = false;
  for (int i = 0; i < 500; ++i) {
    int c = connect();
    char b;
    pollfd q{c, POLLIN, 0};
    (void)::poll(&q, 1, 2000);
    (void)!::read(c, &b, 1);
    ::close(c);
  }
  for (int i = 0; i < 3000 && (*forward)->joined() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ((*forward)->joined(), 0);
  // A thread that said it is done may still be on its way out.
  for (int i = 0; i < 3000 && Tasks() >= tasks_held - PortForward::kMaxConnections / 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LT(Tasks(), tasks_held - PortForward::kMaxConnections / 2);
  forward->reset();
  EXPECT_FALSE(PortForward::Forwarded(reinterpret_cast<sockaddr*>(&addr), sizeof addr));
}

INSTANTIATE_TEST_SUITE_P(Boundary, SandboxNetworkTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SocketFilter" : "Landlock"; });

}  // namespace
}  // namespace platform
