// The platform HTTP client against a real server on 127.0.0.1 (the fake
// gateway): heads, streamed bodies, cancellation, limits and the transport
// hooks.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "internal/llm/fake_gateway.h"
#include "platform/http_client.h"
#include "platform/text.h"

namespace llm {
namespace {

using platform::Context;
using platform::HttpClient;
using platform::HttpClientOptions;
using platform::HttpRequest;
using platform::HttpResponse;
using std::chrono::milliseconds;

// A URL or method that cannot be turned into a request is recorded as a failure at this spot,
// which lets the tests pass the result straight to Send.
HttpRequest Request(const std::string& method, const std::string& url,
                    std::optional<std::string> body = std::nullopt) {
  auto r = platform::NewHttpRequest(method, url, std::move(body));
  EXPECT_TRUE(r.ok()) << r.error().text();
  return *r;
}

// The cap of 1 << 30 bytes lies far above the bodies used here, so the read runs to the end of the
// body. An error counts as a test failure; tests that expect the read to fail call ReadAtMost
// themselves.
std::string ReadAll(HttpResponse& res) {
  std::string out;
  platform::Error err = res.ReadAtMost(1 << 30, &out);
  EXPECT_FALSE(err) << err.text();
  return out;
}

TEST(HttpTransportTest, SendsRequestAndReadsAnswer) {
  FakeGateway gateway;
  FakeReply reply = FakeReply::Body(201, "text/plain", "made it");
  reply.headers = {{"X-Answer", "42"}};
  gateway.Enqueue(reply);

  HttpRequest req = Request("POST", gateway.url() + "/v1/things", "{\"a\":1}");
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("X-Trace", "t-1");
  auto res = HttpClient().Send(Context::Background(), req);
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ((*res)->status(), 201);
  // Sent as X-Answer and asked for in lower case: header lookup must ignore case.
  EXPECT_EQ((*res)->headers().Get("x-answer"), "42");
  EXPECT_EQ((*res)->headers().Get("Content-Type"), "text/plain");
  EXPECT_EQ(ReadAll(**res), "made it");

  RecordedRequest got = gateway.LastRequest();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.path, "/v1/things");
  EXPECT_EQ(got.body, "{\"a\":1}");
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  EXPECT_EQ(got.Header("x-trace"), "t-1");
  // With "Expect: 100-continue" a client holds its body back until an interim answer comes; the
  // body must go out without that wait.
  EXPECT_FALSE(got.HasHeader("Expect"));
}

TEST(HttpTransportTest, NoContentTypeUnlessAsked) {
  FakeGateway gateway;
  gateway.Enqueue(FakeReply::Json("{}"));
  gateway.Enqueue(FakeReply::Json("{}"));
  auto res = HttpClient().Send(Context::Background(), Request("PUT", gateway.url() + "/x", "raw"));
  ASSERT_TRUE(res.ok()) << res.error().text();
  res = HttpClient().Send(Context::Background(), Request("GET", gateway.url() + "/y"));
  ASSERT_TRUE(res.ok()) << res.error().text();
  auto requests = gateway.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].body, "raw");
  // A request with a body still gets no Content-Type unless the caller sets one; the client must
  // not fill in a default.
  EXPECT_FALSE(requests[0].HasHeader("Content-Type"));
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].body, "");
}

TEST(HttpTransportTest, BodyArrivesPieceByPiece) {
  FakeGateway gateway;
  FakeReply reply = FakeReply::RawStream({"one\n", "two\n", "three"});
  // Only the first piece goes out at once; each later one waits for a Release from the reading
  // loop.
  reply.pieces[1].wait_for_release = true;
  reply.pieces[2].wait_for_release = true;
  gateway.Enqueue(reply);

  // If the client held the body back until its end, reader and server would wait for each other;
  // the deadline turns that hang into a failure.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  auto res = HttpClient().Send(ctx, Request("GET", gateway.url() + "/stream"));
  ASSERT_TRUE(res.ok()) << res.error().text();
  platform::LineReader lines(&(*res)->body(), 64, 1024);
  // Each line is read before the server is allowed to write the next one.
  for (const char* want : {"one", "two", "three"}) {
    ASSERT_TRUE(lines.Next()) << lines.error().text();
    EXPECT_EQ(lines.line(), want);
    // The release after "one" frees "two\n" and the one after "two" frees "three". That last piece
    // has no newline, so its line is complete only at the end of the body, and the third release
    // finds no piece waiting.
    gateway.Release();
  }
  // A false Next with an empty error is how a clean end differs from a failed read.
  EXPECT_FALSE(lines.Next());
  EXPECT_FALSE(lines.error()) << lines.error().text();
  cancel();
}

TEST(HttpTransportTest, CancellationEndsAReadAtOnce) {
  FakeGateway gateway;
  FakeReply reply = FakeReply::RawStream({"first\n"});
  // With the connection held open after its only piece, a further read has neither data nor an end
  // to return and can only wait.
  reply.hold_open = true;
  gateway.Enqueue(reply);

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto res = HttpClient().Send(ctx, Request("GET", gateway.url() + "/hold"));
  ASSERT_TRUE(res.ok()) << res.error().text();
  char buf[64];
  auto n = (*res)->body().Read(buf, sizeof(buf));
  ASSERT_TRUE(n.ok());
  // The init capture gives the thread its own copy of cancel and avoids capturing a structured
  // binding, which C++17 does not allow.
  std::thread canceller([&, cancel = cancel] {
    // Gives the main thread time to be inside the second Read when the cancellation comes.
    std::this_thread::sleep_for(milliseconds(50));
    cancel();
  });
  auto start = platform::Clock::now();
  n = (*res)->body().Read(buf, sizeof(buf));
  auto waited = platform::Clock::now() - start;
  // Joined before the next ASSERT, because an early return would destroy a joinable thread and end
  // the process through std::terminate.
  canceller.join();
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().Is(platform::ErrCanceled())) << n.error().text();
  EXPECT_LT(waited, std::chrono::seconds(2));
  // Later reads fail the same way.
  EXPECT_TRUE((*res)->body().Read(buf, sizeof(buf)).error().Is(platform::ErrCanceled()));
}

TEST(HttpTransportTest, CancellationEndsAWaitForTheHead) {
  FakeGateway gateway;
  std::promise<void> finish;
  // A shared_future keeps the handler lambda copyable; capturing a plain std::future would make it
  // move-only.
  std::shared_future<void> finished = finish.get_future().share();
  gateway.SetHandler([finished](const RecordedRequest&) {
    finished.wait();
    return FakeReply::Json("{}");
  });
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    // Cancelling only once the gateway has the request makes sure that the wait for the head is
    // interrupted, not the connecting.
    gateway.WaitForRequests(1, std::chrono::seconds(5));
    cancel();
  });
  std::string url = gateway.url() + "/slow";
  auto res = HttpClient().Send(ctx, Request("POST", url, "x"));
  canceller.join();
  // Frees the handler before the assertions, so that it can finish whichever way they turn out.
  finish.set_value();
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().Is(platform::ErrCanceled()));
  EXPECT_EQ(res.error().text(), "Post " + platform::Quote(url) + ": context canceled");
}

TEST(HttpTransportTest, OverallLimitCoversTheBody) {
  FakeGateway gateway;
  FakeReply reply = FakeReply::RawStream({"first\n"});
  reply.hold_open = true;
  gateway.Enqueue(reply);
  HttpClientOptions options;
  // Long enough for the head to arrive on a loaded machine: the limit must
  // end the exchange while the body is read.
  options.timeout = milliseconds(2000);
  // Taken before Send, so the limit cannot have begun earlier and at least 2000 ms must have
  // passed when the read fails.
  auto start = platform::Clock::now();
  auto res = HttpClient(options).Send(Context::Background(), Request("GET", gateway.url() + "/"));
  ASSERT_TRUE(res.ok()) << res.error().text();
  std::string out;
  platform::Error err = (*res)->ReadAtMost(1 << 20, &out);
  EXPECT_GE(platform::Clock::now() - start, milliseconds(2000));
  // What arrived before the limit is still handed over along with the error.
  EXPECT_EQ(out, "first\n");
  EXPECT_TRUE(err.Is(platform::ErrHttpTimeout())) << err.text();
  EXPECT_EQ(err.text(), "http: the exchange exceeded the client's time limit (" +
                            platform::FormatDuration(milliseconds(2000)) + ")");
}

TEST(HttpTransportTest, WatchdogEndsTheExchange) {
  FakeGateway gateway;
  FakeReply reply = FakeReply::RawStream({"x"});
  reply.hold_open = true;
  gateway.Enqueue(reply);
  // Atomic, so that the hook may read it on whatever thread the client calls it.
  std::atomic<bool> trip{false};
  HttpClientOptions options;
  options.watchdog = [&]() -> platform::Error {
    return trip.load() ? platform::Error::New("too slow for us") : platform::Error();
  };
  auto res = HttpClient(options).Send(Context::Background(), Request("GET", gateway.url() + "/"));
  ASSERT_TRUE(res.ok()) << res.error().text();
  // Tripped only after the head is in: until then the hook returns an empty Error, which lets the
  // exchange go on.
  trip = true;
  std::string out;
  // The hook's error comes through word for word, without the "Get ..." prefix that failures of
  // Send carry.
  EXPECT_EQ((*res)->ReadAtMost(1 << 20, &out).text(), "too slow for us");
}

TEST(HttpTransportTest, RedirectsFollowedOrHandedBack) {
  FakeGateway gateway;
  FakeReply moved = FakeReply::Body(302, "text/plain", "moved");
  moved.headers = {{"Location", "/new"}};
  gateway.Enqueue(moved, "/old");
  gateway.Enqueue(FakeReply::Body(200, "text/plain", "here"), "/new");
  gateway.Enqueue(moved, "/old");

  auto res = HttpClient().Send(Context::Background(), Request("GET", gateway.url() + "/old"));
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ((*res)->status(), 200);
  EXPECT_EQ(ReadAll(**res), "here");

  HttpClientOptions no_follow;
  no_follow.follow_redirects = false;
  res = HttpClient(no_follow).Send(Context::Background(), Request("GET", gateway.url() + "/old"));
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ((*res)->status(), 302);
  EXPECT_EQ((*res)->headers().Get("Location"), "/new");
  EXPECT_EQ(ReadAll(**res), "moved");
  // The first call costs two requests, /old and /new, and the second only /old. A client that
  // followed in spite of the option would make it four.
  EXPECT_EQ(gateway.RequestCount(), 3u);
}

TEST(HttpTransportTest, PinnedResolutionAndAddressHook) {
  FakeGateway gateway;
  gateway.Enqueue(FakeReply::Json("{\"pinned\":true}"));
  std::string port = std::to_string(gateway.port());
  // Names under .invalid are reserved and never resolve in DNS, so an answer proves that the
  // pinned address was used.
  std::string url = "http://gateway.invalid:" + port + "/pinned";

  HttpClientOptions options;
  options.resolve = {"gateway.invalid:" + port + ":127.0.0.1"};
  // Through a proxy from the environment, the connection would go to the proxy's address and the
  // hook would not see the gateway's.
  options.no_proxy = "*";
  // The pool outlives a single HttpClient. A connection left there by the first exchange could
  // serve the second without a new connect, and the refusing hook would have nothing to refuse.
  options.reuse_connections = false;
  std::vector<std::string> seen;
  options.allow_address = [&](const sockaddr* address, socklen_t) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                sizeof(text));
    }
    seen.emplace_back(text);
    return true;
  };
  auto res = HttpClient(options).Send(Context::Background(), Request("GET", url));
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(ReadAll(**res), "{\"pinned\":true}");
  EXPECT_EQ(seen, std::vector<std::string>{"127.0.0.1"});

  // The hook refuses: nothing is connected, and the failure names the exchange.
  options.allow_address = [](const sockaddr*, socklen_t) { return false; };
  res = HttpClient(options).Send(Context::Background(), Request("GET", url));
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(platform::StartsWith(res.error().text(), "Get " + platform::Quote(url) + ": "))
      << res.error().text();
  // Still the one request from the first exchange: the refused one never reached the gateway.
  EXPECT_EQ(gateway.RequestCount(), 1u);
}

TEST(HttpTransportTest, ProxyFromTheEnvironmentUnlessTurnedOff) {
  FakeGateway gateway;
  // One reply more than the two requests expected, so that a request that wrongly went around the
  // proxy would be answered and show up as a success.
  for (int i = 0; i < 3; i++) gateway.Enqueue(FakeReply::Json("{}"));
  std::string port = std::to_string(gateway.port());
  // A proxy that refuses every connection.
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  // The pinned name stands in for a remote host: the gateway's own loopback URL would bypass the
  // proxy and prove nothing.
  HttpClientOptions pinned;
  pinned.resolve = {"gateway.invalid:" + port + ":127.0.0.1"};
  HttpClientOptions direct = pinned;
  direct.no_proxy = "*";
  std::string url = "http://gateway.invalid:" + port + "/a";
  auto res = HttpClient(direct).Send(Context::Background(), Request("GET", url));
  EXPECT_TRUE(res.ok()) << res.error().text();
  auto proxied = HttpClient(pinned).Send(Context::Background(), Request("GET", url));
  // Loopback addresses are never proxied.
  auto loopback = HttpClient().Send(Context::Background(), Request("GET", gateway.url() + "/b"));
  // The environment belongs to the whole process, so the variable is removed before the results
  // are checked and cannot reach later tests.
  unsetenv("http_proxy");
  EXPECT_FALSE(proxied.ok());
  EXPECT_TRUE(loopback.ok()) << loopback.error().text();
  // The direct and the loopback request; the proxied one ended at the refused connection.
  EXPECT_EQ(gateway.RequestCount(), 2u);
}

TEST(HttpTransportTest, RefusedConnection) {
  std::string url;
  {
    // Lives just long enough to yield a port that nothing listens on once the scope ends.
    FakeGateway gone;
    url = gone.url() + "/chat";
  }
  auto res = HttpClient().Send(Context::Background(), Request("POST", url, "{}"));
  ASSERT_FALSE(res.ok());
  // Only the prefix is compared, as the reason after it comes from the transport.
  EXPECT_TRUE(platform::StartsWith(res.error().text(), "Post " + platform::Quote(url) + ": "))
      << res.error().text();
}

TEST(HttpTransportTest, ConcurrentExchangesShareThePool) {
  FakeGateway gateway;
  gateway.SetHandler(
      [](const RecordedRequest& r) { return FakeReply::Body(200, "text/plain", r.path); });
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; i++) {
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        // A new HttpClient for each exchange, so any sharing of connections happens outside the
        // client object.
        auto res = HttpClient().Send(Context::Background(), Request("GET", gateway.url() + path));
        // The gateway echoes the path, and paths differ by thread and round (/t2/7). An answer
        // delivered to the wrong exchange therefore leaves the count below 4 * 10 = 40.
        if (res.ok() && ReadAll(**res) == path) good++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 40);
}

}  // namespace
}  // namespace llm
