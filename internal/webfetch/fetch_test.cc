/*
 * Runs whole fetches against a local test server and checks the pages, the exact error texts and
 * how many connections and lookups were made. The fixture registers its routes in SetUp, a test
 * fetches one of them by way of Get, and the test site supplies the lookup and the dialer, so
 * made-up host names lead to the local server. Two slow routes block on a shared gate that opens
 * in TearDown, which leaves a time limit, a deadline or a cancellation to end those fetches first.
 * The rules for content types, for mapping errors and for the system lookup have tests of their
 * own after or between the fetches.
 */
#include "internal/webfetch/fetch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "internal/webfetch/webfetch_testing.h"

namespace webfetch {
namespace {

using namespace std::chrono_literals;
using platform::Clock;
using platform::Context;
using platform::IpAddr;

// Lets handlers that hold a response back go once the test is done.
class Gate {
 public:
  // Sets the flag under the mutex, so a handler that has just checked it and is about to sleep
  // cannot miss the notification. Nothing sets the flag back, so a later Wait returns at once.
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate covers spurious wake-ups as well as a gate that was opened before the wait
    // began. After five seconds the handler goes on even if the gate is still closed, so a
    // forgotten gate cannot hang the test run.
    cv_.wait_for(lock, 5s, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  bool open_ = false;
};

// GoogleTest builds a new fixture object for each test, so a test gets its own site, gate and
// counts. That is why the tests can compare connections() and lookups() with plain numbers.
class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = site_.server();
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("<html><title>Not here</title><p>Gone.</p></html>",
                      "text/html; charset=utf-8");
    });
    // Sends back what the server received, so that a test can compare the request headers and the
    // target character for character.
    s.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
      std::string out = "accept=" + req.get_header_value("Accept") +
                        "\nua=" + req.get_header_value("User-Agent") +
                        "\nconnection=" + req.get_header_value("Connection") +
                        "\nhost=" + req.get_header_value("Host") + "\ntarget=" + req.target;
      res.set_content(out, "text/plain");
    });
    // Redirects from n to n + 1 until n reaches stop, which travels along in the query.
    // /chain/1?stop=5 makes four redirects (1 to 2, 2 to 3, 3 to 4, 4 to 5) and ends at /chain/5,
    // five requests in all. The stop parameter is required, because std::stoi throws on an empty
    // string.
    s.Get(R"(/chain/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.matches[1]);
      int stop = std::stoi(req.get_param_value("stop"));
      if (n < stop) {
        // An odd n answers 302 and an even n 301, so a chain of two or more redirects covers both
        // codes.
        res.status = n % 2 == 0 ? 301 : 302;
        res.set_header("Location",
                       "/chain/" + std::to_string(n + 1) + "?stop=" + std::to_string(stop));
        res.set_content("moved", "text/plain");
        return;
      }
      res.set_content("<title>end " + std::to_string(n) + "</title>", "text/html");
    });
    // Redirects to the address in the "to" parameter without looking at it, so that a test can
    // point the fetch at another scheme, host or port.
    s.Get("/away", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 307;
      res.set_header("Location", req.get_param_value("to"));
    });
    s.Get("/no-location", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_content("<p>stay</p>", "text/html");
    });
    // The query sets the body length, which lets a test hit the size limit exactly or go past it.
    s.Get("/big", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.get_param_value("n")), 'x'), "text/plain");
    });
    // The type is in mixed case on purpose: the expected error shows it lowered.
    s.Get("/png", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("\x89PNG\r\n", "Image/PNG");
    });
    s.Get("/ld", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"@context\": \"x\"}", "application/ld+json");
    });
    // The response is sent after the handler returns, so no header leaves the server while the
    // gate is closed.
    s.Get("/slow-headers", [this](const httplib::Request&, httplib::Response& res) {
      gate_.Wait();
      res.set_content("late", "text/plain");
    });
    s.Get("/slow-body", [this](const httplib::Request&, httplib::Response& res) {
      // The provider is called again with the number of bytes sent so far. At offset 0 it writes
      // 11 bytes, so the client gets the headers and the start of a body; the next call blocks on
      // the gate and then ends the body.
      res.set_chunked_content_provider("text/plain",
                                       [this](size_t offset, httplib::DataSink& sink) {
                                         if (offset == 0) {
                                           sink.write("first part ", 11);
                                           return true;
                                         }
                                         gate_.Wait();
                                         sink.done();
                                         return true;
                                       });
    });
  }
  // Runs before the members are destroyed, so handlers still blocked in Wait are woken while the
  // gate exists.
  void TearDown() override { gate_.Open(); }

  // The background context brings no deadline of its own, so the time limits that apply are the
  // ones passed in.
  platform::Result<Page> Get(const std::string& url, const Limits& limits = Limits()) {
    return Fetch(Context::Background(), url, site_.MakeOptions(limits));
  }

  TestSite site_;
  Gate gate_;
};

TEST_F(FetchTest, ErrorStatusIsAPage) {
  auto page = Get("http://docs.example.test/missing#top");
  ASSERT_TRUE(page.ok()) << page.error().text();
  EXPECT_EQ(page->status, 404);
  EXPECT_EQ(page->kind, "html");
  // The fragment stays in the final address, although the request still matched the plain /missing
  // route.
  EXPECT_EQ(page->url, "http://docs.example.test/missing#top");
  EXPECT_EQ(page->Title(), "Not here");
  // Nothing replaces a removed tag, so the title and the paragraph run together. The title element
  // is not among the dropped elements, so its text counts as page text.
  EXPECT_EQ(page->Text(), "Not hereGone.");
  EXPECT_FALSE(page->truncated);
}

TEST_F(FetchTest, RequestHeadersAndTarget) {
  auto page = Get("http://Docs.Example.test/echo?q=a%20b");
  ASSERT_TRUE(page.ok()) << page.error().text();
  EXPECT_EQ(page->kind, "text");
  // The Host header keeps the capitals of the requested address, and the blank in the query
  // arrives still encoded as %20.
  EXPECT_EQ(page->body,
            "accept=text/html,text/plain,application/json,application/xml,text/*;q=0.9,*/*;q=0.1\n"
            "ua=varnoc-ai-cli/1.0 (+local agent)\nconnection=close\nhost=Docs.Example.test\n"
            "target=/echo?q=a%20b");
  EXPECT_EQ(site_.connections(), 1);
}

TEST_F(FetchTest, LiteralAddressNeedsNoLookup) {
  // 0x5db8d70e is the stand-in site address written in hexadecimal.
  for (const char* url : {"http://93.184.215.14/echo", "http://0x5db8d70e/echo"}) {
    auto page = Get(url);
    ASSERT_TRUE(page.ok()) << url << ": " << page.error().text();
    // The bytes 0x5d, 0xb8, 0xd7 and 0x0e are 93, 184, 215 and 14, so both spellings name one
    // address, and the Host header shows the dotted form for both.
    EXPECT_NE(page->body.find("host=93.184.215.14"), std::string::npos) << page->body;
  }
  EXPECT_EQ(site_.lookups(), 0);
}

TEST_F(FetchTest, ProxySettingsAreIgnored) {
  // If one of these settings were followed, the request would go to port 9 of the local host and
  // the test site would see no connection.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    setenv(name, "http://127.0.0.1:9", 1);
  }
  auto page = Get("http://docs.example.test/echo");
  // The variables belong to the whole process. They are removed before the first ASSERT, which
  // returns from the test when it fails and would leave them set for later tests.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    unsetenv(name);
  }
  ASSERT_TRUE(page.ok()) << page.error().text();
  EXPECT_EQ(site_.connections(), 1);
}

TEST_F(FetchTest, SameOriginRedirectsUpToFour) {
  auto page = Get("http://docs.example.test/chain/1?stop=5");
  ASSERT_TRUE(page.ok()) << page.error().text();
  EXPECT_EQ(page->url, "http://docs.example.test/chain/5?stop=5");
  EXPECT_EQ(page->Title(), "end 5");
  EXPECT_EQ(site_.connections(), 5);  // one connection per request, none reused

  // Ending at 6 takes a fifth redirect and so a sixth request, one more than kMaxRequests allows.
  auto fifth = Get("http://docs.example.test/chain/1?stop=6");
  ASSERT_FALSE(fifth.ok());
  EXPECT_TRUE(fifth.error().Is(ErrBlockedRedirect()));
  // The error names the refused target as the server sent it, a path without scheme and host.
  EXPECT_EQ(fifth.error().text(),
            "Get \"/chain/6?stop=6\": webfetch: blocked redirect: too many redirects");
}

TEST_F(FetchTest, RedirectsLeavingTheOriginAreRefused) {
  struct Case {
    const char* to;
    const char* origin;
  };
  // The targets leave the origin by host, by scheme, by port and by a scheme-relative address that
  // takes over http. In the third case the explicit :80 is enough to count as another origin, even
  // though 80 is the default port of http.
  const Case cases[] = {
      {"http://other.example.test/x", "http://other.example.test"},
      {"https://docs.example.test/x", "https://docs.example.test"},
      {"http://docs.example.test:80/x", "http://docs.example.test:80"},
      {"//evil.example.test/", "http://evil.example.test"},
  };
  for (const Case& c : cases) {
    auto page = Get(std::string("http://docs.example.test/away?to=") + c.to);
    ASSERT_FALSE(page.ok()) << c.to;
    EXPECT_TRUE(page.error().Is(ErrBlockedRedirect())) << page.error().text();
    EXPECT_EQ(page.error().text(), std::string("Get \"") + c.to +
                                       "\": webfetch: blocked redirect: the page redirected to "
                                       "another origin (" +
                                       c.origin + ")");
  }
  // A redirect without a Location is the page itself.
  auto page = Get("http://docs.example.test/no-location");
  ASSERT_TRUE(page.ok()) << page.error().text();
  EXPECT_EQ(page->status, 302);
  EXPECT_EQ(page->Text(), "stay");
}

TEST_F(FetchTest, BodyIsCutAfter256KiB) {
  // 300000 bytes are more than the limit of 262144, so the body is cut and marked.
  auto big = Get("http://docs.example.test/big?n=300000");
  ASSERT_TRUE(big.ok()) << big.error().text();
  EXPECT_EQ(big->body.size(), kMaxBodyBytes);
  EXPECT_TRUE(big->truncated);
  // A body that just fills the limit is complete. The flag stands for bytes beyond the limit, not
  // for a full buffer.
  auto exact = Get("http://docs.example.test/big?n=262144");
  ASSERT_TRUE(exact.ok()) << exact.error().text();
  EXPECT_EQ(exact->body.size(), kMaxBodyBytes);
  EXPECT_FALSE(exact->truncated);
}

TEST_F(FetchTest, ContentKinds) {
  auto png = Get("http://docs.example.test/png");
  ASSERT_FALSE(png.ok());
  EXPECT_TRUE(png.error().Is(ErrUnsupportedContentType()));
  EXPECT_EQ(png.error().text(), "webfetch: unsupported content type: \"image/png\"");
  auto ld = Get("http://docs.example.test/ld");
  ASSERT_TRUE(ld.ok()) << ld.error().text();
  EXPECT_EQ(ld->kind, "text");
  EXPECT_EQ(ld->Text(), "{\"@context\": \"x\"}");
}

TEST(KindOfTest, Table) {
  struct Case {
    const char* type;
    const char* kind;  // nullptr: unsupported
  };
  // The fourth case has nothing but blanks before the semicolon, which trim to an empty type and
  // so count as no type. The xhtml type is "html" because it contains that word, even though it
  // also ends in "+xml".
  const Case cases[] = {
      {"TEXT/HTML; charset=ISO-8859-1", "html"},
      {"application/xhtml+xml", "html"},
      {"", "text"},
      {"  ; charset=utf-8", "text"},
      {"text/plain", "text"},
      {"text/csv", "text"},
      {"application/json", "text"},
      {"application/xml", "text"},
      {"application/rss+xml", "text"},
      {"application/atom+xml", "text"},
      {"application/ld+json", "text"},
      {"application/problem+json; x=1", "text"},
      {"image/png", nullptr},
      {"application/octet-stream", nullptr},
      {"application/pdf", nullptr},
  };
  for (const Case& c : cases) {
    auto kind = KindOf(c.type);
    if (c.kind == nullptr) {
      ASSERT_FALSE(kind.ok()) << c.type;
      // The message holds the type without its parameters, so the expected text is built with
      // FirstToken.
      EXPECT_EQ(kind.error().text(),
                "webfetch: unsupported content type: \"" + FirstToken(c.type) + "\"");
    } else {
      ASSERT_TRUE(kind.ok()) << c.type;
      EXPECT_EQ(*kind, c.kind) << c.type;
    }
  }
  EXPECT_EQ(FirstToken("  Text/HTML ; charset=x"), "text/html");
  // Quotes inside the type are escaped with a backslash, so the end of the quoted type stays clear
  // in the message.
  EXPECT_EQ(KindOf("Weird/\"Type\"").error().text(),
            "webfetch: unsupported content type: \"weird/\\\"type\\\"\"");
}

TEST_F(FetchTest, MixedAnswersAreRefusedWhole) {
  // The first answer is acceptable and the second is private. One private answer refuses the whole
  // host, and the error names that address.
  site_.SetAnswer("mixed.example.test", {TestSite::SiteAddress(), IpAddr::V4(10, 0, 0, 5)});
  // An IPv4-mapped IPv6 address that carries the private 192.168.0.1. It is refused as private,
  // and the message keeps the mapped spelling.
  site_.SetAnswer("mapped.example.test", {*platform::ParseIp("::ffff:192.168.0.1")});
  site_.SetAnswer("empty.example.test", {});
  struct Case {
    const char* url;
    const char* text;
  };
  const Case cases[] = {
      {"http://mixed.example.test/echo",
       "webfetch: blocked address: mixed.example.test resolves to a private address (10.0.0.5)"},
      {"http://mapped.example.test/echo",
       "webfetch: blocked address: mapped.example.test resolves to a private address "
       "(::ffff:192.168.0.1)"},
      {"http://empty.example.test/echo",
       "webfetch: blocked address: empty.example.test resolved to nothing"},
  };
  for (const Case& c : cases) {
    auto page = Get(c.url);
    ASSERT_FALSE(page.ok()) << c.url;
    EXPECT_TRUE(page.error().Is(ErrBlockedAddress()));
    EXPECT_EQ(page.error().text(), c.text);
  }
  // The refusals come before any connection is made to the site.
  EXPECT_EQ(site_.connections(), 0);
}

TEST_F(FetchTest, PinnedAddressesAreTriedInOrder) {
  // This address passes the check for public addresses, but the dialer of the test site does not
  // connect to it, as the error text at the end of this test shows.
  IpAddr unreachable = IpAddr::V4(198, 20, 0, 1);
  site_.SetAnswer("two.example.test", {unreachable, TestSite::SiteAddress()});
  auto page = Get("http://two.example.test/echo");
  ASSERT_TRUE(page.ok()) << page.error().text();

  // IPv6 answers are pinned as well (libcurl would otherwise look the name up
  // itself and fail).
  site_.SetAnswer("six.example.test",
                  {*platform::ParseIp("2606:4700::6810:1"), TestSite::SiteAddress()});
  auto six = Get("http://six.example.test/echo");
  ASSERT_TRUE(six.ok()) << six.error().text();
  // One connection for each of the two fetches so far; the failed attempt at the unreachable
  // address is not counted.
  EXPECT_EQ(site_.connections(), 2);

  // With a single address and no other to fall back on, the dial error becomes part of the fetch's
  // own error.
  site_.SetAnswer("down.example.test", {unreachable});
  auto down = Get("http://down.example.test/echo");
  ASSERT_FALSE(down.ok());
  EXPECT_TRUE(down.error().Is(ErrBlockedAddress()));
  EXPECT_EQ(down.error().text(),
            "Get \"http://down.example.test/echo\": webfetch: blocked address: no pinned address "
            "answered: dial tcp 198.20.0.1:80: connect: unreachable in tests");
}

TEST_F(FetchTest, LookupFailure) {
  Options options = site_.MakeOptions();
  // Replaces the lookup alone; the dialer and the limits stay those of the test site.
  options.lookup = [](const Context&,
                      const std::string& host) -> platform::Result<std::vector<IpAddr>> {
    return platform::Errorf("lookup {}: no such host", host);
  };
  auto page = Fetch(Context::Background(), "https://nowhere.example.test/", options);
  ASSERT_FALSE(page.ok());
  EXPECT_EQ(page.error().text(),
            "webfetch: blocked address: nowhere.example.test could not be resolved: lookup "
            "nowhere.example.test: no such host");
}

TEST_F(FetchTest, SlowHeadersTimeOut) {
  Limits limits;
  // The other limits keep their defaults of 10 and 20 seconds, so an error after a fraction of a
  // second must come from the wait for the headers.
  limits.response_headers = 150ms;
  auto start = Clock::now();
  auto page = Get("http://docs.example.test/slow-headers", limits);
  auto took = Clock::now() - start;
  ASSERT_FALSE(page.ok());
  EXPECT_TRUE(page.error().Is(ErrTimedOut()));
  EXPECT_EQ(page.error().text(),
            "webfetch: timed out: Get \"http://docs.example.test/slow-headers\": timeout awaiting "
            "response headers");
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 30s);  // without the limit it waits for the gate
}

TEST_F(FetchTest, WholeExchangeLimit) {
  Limits limits;
  // The headers and the first 11 bytes of the body arrive at once, so the limit on headers is met
  // and it is the limit on the whole exchange that runs out, while the body is being read.
  limits.exchange = 200ms;
  auto start = Clock::now();
  auto page = Get("http://docs.example.test/slow-body", limits);
  EXPECT_GE(Clock::now() - start, 200ms);
  ASSERT_FALSE(page.ok());
  EXPECT_TRUE(page.error().Is(ErrTimedOut()));
  // The part in brackets names the limit of the fetch itself. A deadline set by the caller ends
  // without it, as the next test shows.
  EXPECT_EQ(page.error().text(),
            "webfetch: timed out: Get \"http://docs.example.test/slow-body\": context deadline "
            "exceeded (the fetch took longer than 200ms)");
}

TEST_F(FetchTest, CallerDeadlineAndCancellation) {
  // 150 ms is far below the standard limits, so the deadline of the caller's context is the first
  // to expire.
  auto [deadline_ctx, release] = Context::WithTimeout(Context::Background(), 150ms);
  auto late = Fetch(deadline_ctx, "http://docs.example.test/slow-headers", site_.MakeOptions());
  release();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().text(),
            "webfetch: timed out: Get \"http://docs.example.test/slow-headers\": context deadline "
            "exceeded");

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The capture makes a copy named cancel, because C++17 does not let a lambda capture a
  // structured binding directly. The pause gives the fetch time to get as far as the blocked body.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = Clock::now();
  auto page = Fetch(ctx, "http://docs.example.test/slow-body", site_.MakeOptions());
  // Joined before any ASSERT can return from the test: destroying a std::thread that is still
  // joinable terminates the program.
  canceller.join();
  EXPECT_LT(Clock::now() - start, 30s);  // without the cancel it waits for the gate
  ASSERT_FALSE(page.ok());
  // A cancellation is not reported as a time-out. It keeps its own error, and the text leaves out
  // the address.
  EXPECT_TRUE(page.error().Is(platform::ErrCanceled()));
  EXPECT_EQ(page.error().text(), "webfetch: context canceled");
}

TEST_F(FetchTest, ParallelFetchesShareNothing) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i) {
    // The counter i is captured by value, since the loop goes on changing it while the threads
    // run.
    threads.emplace_back([&, i] {
      // Thread i stops at 2 + i, so chains of one to four redirects run side by side. With i = 1
      // the title must be "end 3"; any mix-up between fetches would show as a wrong title.
      auto page = Get("http://docs.example.test/chain/1?stop=" + std::to_string(2 + i));
      if (page.ok() && page->Title() == "end " + std::to_string(2 + i)) ++good;
    });
  }
  // The joins come before the count is read, so it is final by then.
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 4);
}

TEST(ClassifyTest, Rules) {
  platform::Error blocked = platform::WithContext(ErrBlockedAddress(), "x");
  // Compares with SameAs rather than by text, to show that the very same error comes back with
  // nothing wrapped around it.
  EXPECT_TRUE(Classify(blocked).SameAs(blocked));
  EXPECT_EQ(Classify(platform::Error::New("boom")).text(), "webfetch: boom");
  EXPECT_TRUE(Classify(platform::ErrCanceled()).Is(platform::ErrCanceled()));
}

TEST(SystemLookupTest, EndsWithItsContext) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto answer = SystemLookup(ctx, "localhost");
  // Either the lookup finished first or the cancellation ended the wait.
  if (!answer.ok()) {
    EXPECT_EQ(answer.error().text(), "lookup localhost: context canceled");
  }
  // localhost resolves (from /etc/hosts) to loopback, which a fetch refuses.
  auto page = Fetch(Context::Background(), "http://localhost/");
  // This fetch uses the default options, so the name goes through the system resolver and not
  // through the answers of a test site.
  ASSERT_FALSE(page.ok());
  EXPECT_TRUE(page.error().Is(ErrBlockedAddress())) << page.error().text();
}

}  // namespace
}  // namespace webfetch
