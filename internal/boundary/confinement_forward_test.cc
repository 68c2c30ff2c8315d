// The window's way in to the running app served inside the boundary, and
// where it stands down for a server of the person's.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "internal/boundary/confinement.h"
#include "internal/boundary/test_tree.h"
#include "platform/port_forward.h"
#include "platform/process.h"

namespace boundary {
namespace {

using ::testing::HasSubstr;

// A free port of the host's loopback, at both addresses.
int FreePort() {
  for (int tries = 0; tries < 20; ++tries) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;  // dual-stack: taken at 127.0.0.1 and ::1 alike
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      int port = ntohs(addr.sin6_port);
      ::close(fd);
      return port;
    }
    ::close(fd);
  }
  return 0;
}

// A free port below 1024 of the host's loopback, at both addresses, or 0.
// Tried from a place of this process's own, so that test processes run side
// by side (the two modes' tests) do not take the same port.
int FreeLowPort() {
  const int first = 600, count = 424;
  for (int i = 0; i < count; ++i) {
    const int port = first + (static_cast<int>(::getpid()) + i) % count;
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    addr.sin6_addr = in6addr_any;
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;
  }
  return 0;
}

// A server of the person's on the host, on one loopback address alone,
// answering every connection with `page`.
class PersonsServer {
 public:
  PersonsServer(bool v6, int port, std::string page) : page_(std::move(page)) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int bound;
    if (v6) {
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      a.sin6_addr = in6addr_loopback;
      bound = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bound = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ok_ = bound == 0 && ::listen(fd_, 16) == 0;
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        char buf[4096];
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) > 0) (void)!::read(c, buf, sizeof buf);
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(page_.size()) +
                             "\r\nConnection: close\r\n\r\n" + page_;
        (void)!::write(c, answer.data(), answer.size());
        ::close(c);
      }
    });
  }
  ~PersonsServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string page_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string HostCurl(const std::string& url) {
  platform::ProcessSpec spec;
  spec.program = "/usr/bin/curl";
  spec.args = {"-s", "--noproxy", "*", "--max-time", "5", url};
  spec.env = {"PATH=/usr/bin:/bin"};
  platform::Result<platform::ProcessOutcome> ran =
      platform::RunProcess(platform::Context::Background(), spec);
  return ran.ok() ? ran->output : "";
}

class ConfinementForwardTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!CommandsConfinable()) GTEST_SKIP() << platform::ConfinementSupport().summary;
    platform::ForceSocketFilter(GetParam());
    tree_.Write("project/site/index.html", "THE-COMMANDS-SERVER\n");
    port_ = FreePort();
    ASSERT_GT(port_, 0);
  }
  void TearDown() override { platform::ForceSocketFilter(false); }

  std::shared_ptr<Confinement> Make(const std::string& app) {
    Confinement::Options options;
    options.root = tree_.At("project");
    options.app_address = app;
    platform::Result<std::shared_ptr<Confinement>> made = Confinement::New(options);
    EXPECT_TRUE(made.ok()) << made.error().text();
    return made.ok() ? *made : nullptr;
  }

  std::string Run(Confinement& c, const std::string& command) {
    platform::ProcessSpec spec;
    spec.program = "/bin/bash";
    spec.args = {"-c", command};
    spec.dir = tree_.At("project");
    spec.env = {"PATH=/usr/bin:/bin", "HOME=" + tree_.At("project")};
    spec.output_grace = std::chrono::milliseconds(200);
    platform::Result<platform::ProcessOutcome> ran = c.Run(platform::Context::Background(), spec);
    EXPECT_TRUE(ran.ok()) << ran.error().text();
    return ran.ok() ? ran->output : "";
  }

  // A dev server started by one command, on the app's port inside (or
  // `port`); what the starting command printed goes to `started`.
  std::string Serve(Confinement& c, int port = 0, std::string* started = nullptr) {
    const std::string p = std::to_string(port > 0 ? port : port_);
    std::string out = Run(c, "(python3 -m http.server " + p +
                                 " --bind 127.0.0.1 --directory site >/dev/null 2>&1 &); "
                                 "for i in $(seq 100); do curl -s http://127.0.0.1:" +
                                 p + "/ | grep -q COMMANDS && break; sleep 0.1; done");
    if (started != nullptr) *started = out;
    // The next command's request.
    return Run(c, "curl -s http://127.0.0.1:" + p + "/");
  }

  TestTree tree_{true};
  int port_ = 0;
};

// A dev server started by one command answers the next, and the window
// reaches it through the host's port.
TEST_P(ConfinementForwardTest, TheWindowReachesTheAppServedInside) {
  std::shared_ptr<Confinement> c = Make("http://127.0.0.1:" + std::to_string(port_) + "/");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Serve(*c), "THE-COMMANDS-SERVER\n");
  EXPECT_EQ(HostCurl("http://127.0.0.1:" + std::to_string(port_) + "/"), "THE-COMMANDS-SERVER\n");
  c.reset();
  EXPECT_EQ(HostCurl("http://127.0.0.1:" + std::to_string(port_) + "/"), "");
}

// With a server of the person's on the app's port at either loopback
// address, the forward stands down: the window's "localhost" reaches the
// person's server, never the command's.
TEST_P(ConfinementForwardTest, TheForwardStandsDownForAPersonsServerAtEitherLoopback) {
  for (bool v6 : {true, false}) {
    SCOPED_TRACE(v6 ? "::1" : "127.0.0.1");
    const std::string p = std::to_string(port_);
    PersonsServer person(v6, port_, "THE-PERSONS-SERVER\n");
    ASSERT_TRUE(person.ok());
    if (v6) {
      // Without the check, the port is free for a forward at 127.0.0.1
      // beside the person's ::1 server (so a name that tries 127.0.0.1
      // first would reach the command's server).
      platform::Result<std::unique_ptr<platform::PortForward>> beside =
          platform::PortForward::Start(port_, [] { return -1; });
      EXPECT_TRUE(beside.ok());
    }
    std::shared_ptr<Confinement> c = Make("http://localhost:" + p + "/");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(Serve(*c), "THE-COMMANDS-SERVER\n");
    EXPECT_EQ(HostCurl(v6 ? "http://[::1]:" + p + "/" : "http://127.0.0.1:" + p + "/"),
              "THE-PERSONS-SERVER\n");
    // Nothing of the program listens at the other address.
    EXPECT_EQ(HostCurl(v6 ? "http://127.0.0.1:" + p + "/" : "http://[::1]:" + p + "/"), "");
  }
}

// When a server of the person's holds the app's port, the forward stands
// down, and the command whose server is out of the window's reach says so,
// once; the window is told (WhyNotForwarded) while the commands' server
// lasts.
TEST_P(ConfinementForwardTest, AForwardThatStandsDownSaysSoAndTellsTheWindow) {
  const std::string p = std::to_string(port_);
  PersonsServer person(false, port_, "THE-PERSONS-SERVER\n");
  ASSERT_TRUE(person.ok());
  std::shared_ptr<Confinement> c = Make("http://127.0.0.1:" + p + "/");
  ASSERT_NE(c, nullptr);
  std::string started;
  EXPECT_EQ(Serve(*c, port_, &started), "THE-COMMANDS-SERVER\n");
  EXPECT_EQ(started, ForwardHeldLine(port_) + "\n");
  EXPECT_EQ(ForwardHeldLine(port_),
            "The window's running-app frame shows another program that listens on this "
            "computer's port " +
                p + ", not the server these commands started on port " + p + " inside the sandbox");
  EXPECT_EQ(platform::WhyNotForwarded(port_), platform::NotForwarded::kHeldElsewhere);
  EXPECT_EQ(HostCurl("http://127.0.0.1:" + p + "/"), "THE-PERSONS-SERVER\n");
  // Once the commands' server is gone, nothing is out of the window's reach.
  Run(*c, "pkill -f 'http[.]server " + p + "'; sleep 0.3");
  EXPECT_EQ(Run(*c, "true"), "");
  EXPECT_EQ(platform::WhyNotForwarded(port_), std::nullopt);
  // A server that comes back is told anew; the Confinement's end ends it.
  Serve(*c, port_, &started);
  EXPECT_EQ(started, ForwardHeldLine(port_) + "\n");
  c.reset();
  EXPECT_EQ(platform::WhyNotForwarded(port_), std::nullopt);
}

// A port below 1024 (the running app at "http://localhost/", say): the
// commands' server listens there inside; where the program may listen on
// the host's port, the window reaches it; where another listener holds it,
// the command's output and the window say so.
TEST_P(ConfinementForwardTest, AServerOnALowPortIsForwardedOrSaysWhyNot) {
  const int low = FreeLowPort();
  if (low == 0) GTEST_SKIP() << "no free port below 1024 here";
  const std::string p = std::to_string(low);
  const std::string address = "http://127.0.0.1:" + p + "/";
  const bool may_listen = ::geteuid() == 0;
  if (may_listen) {
    std::shared_ptr<Confinement> c = Make(address);
    ASSERT_NE(c, nullptr);
    std::string started;
    EXPECT_EQ(Serve(*c, low, &started), "THE-COMMANDS-SERVER\n");
    EXPECT_EQ(started, "");
    EXPECT_EQ(HostCurl(address), "THE-COMMANDS-SERVER\n");
    EXPECT_EQ(platform::WhyNotForwarded(low), std::nullopt);
  }
  PersonsServer other(false, low, "ANOTHER-LISTENER\n");
  ASSERT_TRUE(other.ok());
  std::shared_ptr<Confinement> c = Make(address);
  ASSERT_NE(c, nullptr);
  std::string started;
  EXPECT_EQ(Serve(*c, low, &started), "THE-COMMANDS-SERVER\n");
  EXPECT_EQ(started, ForwardHeldLine(low) + "\n");
  EXPECT_EQ(platform::WhyNotForwarded(low), platform::NotForwarded::kHeldElsewhere);
  EXPECT_EQ(HostCurl(address), "ANOTHER-LISTENER\n");
}

INSTANTIATE_TEST_SUITE_P(Boundary, ConfinementForwardTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SocketFilter" : "Landlock"; });

}  // namespace
}  // namespace boundary
