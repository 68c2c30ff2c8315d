/*
 * Checks the exchange, its time limits and the dialer against local sockets and injected dialers,
 * down to the exact error texts. Some tests call RunExchange or DialTcp directly, while the
 * handshake and connect limits are tested through Fetch, which also shows how their errors are
 * classified. Injected lookups supply fixed addresses, and injected dialers decide where, or
 * whether, a connection is made.
 */
#include "internal/webfetch/exchange.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "internal/webfetch/errors.h"
#include "internal/webfetch/fetch.h"
#include "internal/webfetch/webfetch_testing.h"

namespace webfetch {
namespace {

using namespace std::chrono_literals;
using platform::Clock;
using platform::Context;
using platform::IpAddr;

// A TCP listener on 127.0.0.1 that never answers: connections complete in
// the kernel's backlog and then hear nothing.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the kernel picks a free one; getsockname reads it back below.
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 8);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(ExchangeTest, SocketHookRefusesAddressesThatAreNotPinned) {
  TestSite site;
  site.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hello", "text/plain");
  });
  ExchangeRequest request;
  // A literal address needs no name lookup, so libcurl passes it straight to the socket hook,
  // where it meets the pinned list.
  request.url = *platform::ParseUrl("http://93.184.215.15/");  // not the pinned address
  request.pinned = {TestSite::SiteAddress()};
  request.dialer = site.MakeOptions().dialer;
  auto response = RunExchange(Context::Background(), request);
  ASSERT_FALSE(response.ok());
  EXPECT_TRUE(response.error().Is(ErrBlockedAddress()));
  EXPECT_EQ(response.error().text(),
            "Get \"http://93.184.215.15/\": webfetch: blocked address: 93.184.215.15:80 is not "
            "pinned");
  // No connection reached the site, so the refusal came before any dialing.
  EXPECT_EQ(site.connections(), 0);

  // The same request with the pinned address succeeds, which shows that the address alone caused
  // the refusal.
  request.url = *platform::ParseUrl("http://93.184.215.14/");
  auto ok = RunExchange(Context::Background(), request);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->body, "hello");
}

TEST(ExchangeTest, TlsHandshakeTimesOut) {
  SilentListener silent;
  Options options;
  options.lookup = [](const Context&, const std::string&) -> platform::Result<std::vector<IpAddr>> {
    return std::vector<IpAddr>{TestSite::SiteAddress()};
  };
  uint16_t port = silent.port();
  options.dialer = [port](const Context& ctx, const IpAddr& ip, uint16_t want,
                          Clock::duration limit) -> platform::Result<int> {
    // Checks that the pinned address and the https port were asked for before rerouting to the
    // silent listener's port.
    if (ip != TestSite::SiteAddress() || want != 443) return platform::Error::New("unreachable");
    return DialTcp(ctx, IpAddr::V4(127, 0, 0, 1), port, limit);
  };
  // The TCP connection succeeds at once and the peer then stays silent, so this is the limit that
  // runs out.
  options.limits.tls_handshake = 150ms;
  auto start = Clock::now();
  auto page = Fetch(Context::Background(), "https://secure.example.test/", options);
  // Only a lower bound is checked, so a slow machine cannot fail the test.
  EXPECT_GE(Clock::now() - start, 150ms);
  ASSERT_FALSE(page.ok());
  EXPECT_TRUE(page.error().Is(ErrTimedOut()));
  EXPECT_EQ(page.error().text(),
            "webfetch: timed out: Get \"https://secure.example.test/\": TLS handshake timeout");
}

TEST(ExchangeTest, ConnectLimitPerAddress) {
  // A dialer that never connects within the limit: every pinned address
  // fails on its own limit and the fetch reports no answer, not a time-out.
  Options options;
  options.lookup = [](const Context&, const std::string&) -> platform::Result<std::vector<IpAddr>> {
    return std::vector<IpAddr>{IpAddr::V4(198, 20, 0, 1), IpAddr::V4(198, 20, 0, 2)};
  };
  int calls = 0;
  options.dialer = [&calls](const Context& ctx, const IpAddr& ip, uint16_t port,
                            Clock::duration limit) -> platform::Result<int> {
    ++calls;
    // Uses up the whole 50 ms for each address, as a connection attempt without an answer would.
    platform::SleepFor(ctx, limit);
    return platform::Errorf("dial tcp {}: i/o timeout",
                            platform::JoinHostPort(ip.ToString(), port));
  };
  options.limits.connect = 50ms;
  auto page = Fetch(Context::Background(), "http://slow.example.test/", options);
  ASSERT_FALSE(page.ok());
  // One call for each of the two addresses: the first one's time-out does not end the round.
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(page.error().Is(ErrBlockedAddress()));
  EXPECT_EQ(page.error().text(),
            "Get \"http://slow.example.test/\": webfetch: blocked address: no pinned address "
            "answered: dial tcp 198.20.0.2:80: i/o timeout");
}

TEST(DialTcpTest, RefusedAndTimedOut) {
  SilentListener silent;
  int port = silent.port();
  auto fd =
      DialTcp(Context::Background(), IpAddr::V4(127, 0, 0, 1), static_cast<uint16_t>(port), 1s);
  ASSERT_TRUE(fd.ok()) << fd.error().text();
  // The connected socket belongs to the caller, so the test closes it.
  close(*fd);
  // A port nobody listens on (the silent listener's, once closed).
  uint16_t closed_port;
  {
    SilentListener gone;
    // The port number outlives the listener, whose destructor closes the socket at the end of this
    // block.
    closed_port = gone.port();
  }
  auto refused = DialTcp(Context::Background(), IpAddr::V4(127, 0, 0, 1), closed_port, 1s);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "dial tcp 127.0.0.1:" + std::to_string(closed_port) + ": connect: connection refused");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before dialing: the closed port would otherwise answer "connection refused", so the
  // result shows that the context's error takes precedence.
  cancel();
  auto cancelled = DialTcp(ctx, IpAddr::V4(127, 0, 0, 1), closed_port, 1s);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().Is(platform::ErrCanceled()));
}

}  // namespace
}  // namespace webfetch
