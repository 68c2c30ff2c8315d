/*
 * Checks the loopback address and header rules by direct calls, then runs the harness program
 * itself and talks to it over raw sockets. For most of these runs the fixture makes a temporary
 * store directory, starts the child on a free port and reads that port from its first line of
 * output. The tests then send hand-written HTTP requests and compare the answers with the expected
 * text. They also compare the lines the child prints later; each ReadLine that succeeds takes one
 * line away, so those calls must follow the order of the output.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/harness/harness_testing.h"
#include "desktop/harness/loopback.h"
#include "internal/llm/fake_gateway.h"
#include "platform/files.h"
#include "platform/process.h"

namespace harness {
namespace {

using std::chrono::milliseconds;

TEST(ParseListenAddressTest, OnlyLoopbackIPv4) {
  struct Case {
    const char* address;
    int port;  // -1: refused
  } cases[] = {
      {"127.0.0.1:0", 0},         {"127.0.0.1:8080", 8080},
      {"127.0.0.1:65535", 65535}, {"127.0.0.1:65536", -1},
      {"127.0.0.1:", -1},         {"127.0.0.1", -1},
      {"0.0.0.0:8080", -1},       {"localhost:8080", -1},
      {"[::1]:8080", -1},         {"127.0.0.2:8080", -1},
      {"127.0.0.1:80a", -1},      {"127.0.0.1:-1", -1},
      {" 127.0.0.1:8080", -1},    {"", -1},
  };
  for (const Case& c : cases) {
    platform::Result<int> port = ParseListenAddress(c.address);
    // An accepted port is 0 or more, so -1 can stand for a refusal without hiding a real value.
    EXPECT_EQ(port.ok() ? *port : -1, c.port) << c.address;
  }
  // The quotes around the address come from platform::Quote. RefusesAnotherListenAddressAtStart
  // expects the same text in the program's output, so a change of wording touches both tests.
  EXPECT_EQ(ParseListenAddress("0.0.0.0:1").error().text(),
            "harness: the listen address must be 127.0.0.1:PORT, not \"0.0.0.0:1\"");
}

// An empty refusal means the request is let through. Host is judged first, then Origin, then
// Sec-Fetch-Site, so the Origin and Sec-Fetch-Site cases carry a good Host to reach their own
// rule.
TEST(RefusalTest, HostOriginAndFetchSite) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> headers;
    const char* refusal;
  } cases[] = {
      {{{"Host", "127.0.0.1:4000"}}, ""},
      {{{"Host", "localhost:4000"}}, ""},
      {{{"Host", "LOCALHOST"}}, ""},
      {{{"Host", "[::1]:4000"}}, ""},
      {{}, "the harness serves only loopback hosts"},
      {{{"Host", "example.com:4000"}}, "the harness serves only loopback hosts"},
      {{{"Host", "127.0.0.1.example.com"}}, "the harness serves only loopback hosts"},
      {{{"Host", "[::1"}}, "the harness serves only loopback hosts"},
      {{{"Host", "127.0.0.1:4000"}, {"Origin", "http://127.0.0.1:4000"}}, ""},
      {{{"Host", "127.0.0.1:4000"}, {"Origin", "http://localhost:4000"}}, ""},
      {{{"Host", "127.0.0.1:4000"}, {"Origin", "http://127.0.0.1:4001"}},
       "cross-origin requests are refused"},
      {{{"Host", "127.0.0.1:4000"}, {"Origin", "https://evil.example"}},
       "cross-origin requests are refused"},
      {{{"Host", "127.0.0.1:4000"}, {"Origin", "null"}}, "cross-origin requests are refused"},
      {{{"Host", "127.0.0.1:4000"}, {"Origin", ""}}, "cross-origin requests are refused"},
      {{{"Host", "127.0.0.1:4000"}, {"Sec-Fetch-Site", "cross-site"}},
       "cross-site requests are refused"},
      {{{"Host", "127.0.0.1:4000"}, {"Sec-Fetch-Site", "same-origin"}}, ""},
      {{{"Host", "127.0.0.1:4000"}, {"Sec-Fetch-Site", "none"}}, ""},
  };
  // The harness port is 4000 throughout. An origin on port 4001 is therefore foreign although its
  // host is loopback, while the port in Host is not compared: "LOCALHOST" with no port passes.
  for (const Case& c : cases) {
    platform::HttpHeaders headers;
    std::string shown;
    for (const auto& [name, value] : c.headers) {
      headers.Add(name, value);
      shown += std::string(name) + ": " + value + "; ";
    }
    EXPECT_EQ(Refusal(headers, 4000), c.refusal) << shown;
  }
}

// gtest calls TearDown before it destroys the fixture's members. When a failed ASSERT leaves a
// test early, the store is thus removed first, and the destructor of child_ kills the process
// afterwards.
class HarnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Result<std::string> dir = platform::MakeTempDir("harness-");
    // A fatal failure in SetUp makes gtest skip the test body, so tests can rely on store_ naming
    // a real directory.
    ASSERT_TRUE(dir.ok());
    store_ = *dir;
  }
  void TearDown() override { (void)platform::RemoveAll(store_); }

  // Starts the harness on a free port and gives the port from its first line.
  int StartHarness(const std::vector<std::string>& extra = {},
                   const std::vector<std::string>& env = {}) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    // Each failure here comes back as -1, which the tests catch with ASSERT_GT(port, 0) before
    // they send anything.
    if (!child_.Start(args, store_, env)) return -1;
    std::string line = child_.ReadLine(std::chrono::seconds(30));
    char* end = nullptr;
    long port = std::strtol(line.c_str(), &end, 10);
    // The whole line must be a number: "41234" gives 41234, while "41234 ready" stops strtol at
    // the space and gives -1. An empty line means that ReadLine timed out or the child closed its
    // output.
    if (line.empty() || *end != '\0' || port <= 0 || port > 65535) return -1;
    return static_cast<int>(port);
  }

  std::string store_;
  Child child_;
};

// Runs without extra flags, so it shows what the plain harness answers. The Host header carries
// the port the child reported, as a browser's would.
TEST_F(HarnessTest, ServesTheApiOnLoopbackAndRefusesForeignRequests) {
  int port = StartHarness();
  ASSERT_GT(port, 0);
  std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // Exchange adds "Connection: close" and the blank line that ends the headers, so a head passed
  // to it must end with "\r\n" and no more.
  std::string health = Exchange(port, "GET /api/health HTTP/1.1\r\n" + host);
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200")) << health;
  EXPECT_NE(health.find("Content-Type: application/json"), std::string::npos) << health;
  // Matching from the blank line to the end pins the exact body, with its final newline and
  // nothing around it.
  EXPECT_TRUE(health.ends_with("\r\n\r\n{\"ok\":true}\n")) << health;

  // Each case breaks one rule and keeps the rest valid, so the expected error names the rule that
  // fired. The texts are those Refusal returns, here wrapped in a JSON object with status 403.
  struct Case {
    std::string head;
    std::string error;
  } cases[] = {
      {"GET /api/health HTTP/1.1\r\nHost: evil.example:" + std::to_string(port) + "\r\n",
       "the harness serves only loopback hosts"},
      {"GET /api/health HTTP/1.1\r\n" + host + "Origin: http://evil.example\r\n",
       "cross-origin requests are refused"},
      {"GET /api/health HTTP/1.1\r\n" + host + "Sec-Fetch-Site: cross-site\r\n",
       "cross-site requests are refused"},
  };
  for (const Case& c : cases) {
    std::string answer = Exchange(port, c.head);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << c.head << answer;
    EXPECT_TRUE(answer.ends_with("{\"error\":\"" + c.error + "\"}\n")) << c.head << answer;
  }

  // Sends both browser headers with values that match the harness itself. This guards against a
  // check so strict that it would refuse the harness's own pages.
  std::string same_origin = Exchange(port, "GET /api/config HTTP/1.1\r\n" + host +
                                               "Origin: http://127.0.0.1:" + std::to_string(port) +
                                               "\r\nSec-Fetch-Site: same-origin\r\n");
  EXPECT_TRUE(same_origin.starts_with("HTTP/1.1 200")) << same_origin;
  EXPECT_TRUE(same_origin.ends_with("{\"panelUrl\":\"\"}\n")) << same_origin;

  std::string index = Exchange(port, "GET / HTTP/1.1\r\n" + host);
  EXPECT_TRUE(index.starts_with("HTTP/1.1 200")) << index;
  EXPECT_NE(index.find("Content-Type: text/html; charset=utf-8"), std::string::npos) << index;

  // The head states "Content-Length: 0" itself because Exchange adds that header only for a body
  // that is not empty.
  std::string empty_body =
      Exchange(port, "POST /api/turns HTTP/1.1\r\n" + host + "Content-Length: 0\r\n");
  EXPECT_TRUE(empty_body.starts_with("HTTP/1.1 400")) << empty_body;
  EXPECT_TRUE(
      empty_body.ends_with("{\"error\":\"invalid request body: unexpected end of JSON input\"}\n"))
      << empty_body;

  // Terminate gives 0 only when the child exits by itself with status 0 after SIGTERM; a child
  // killed by the signal would give -1.
  EXPECT_EQ(child_.Terminate(), 0);
}

// The child gets a HOME inside the store, so files in the home directory of whoever runs the test
// do not decide whether it looks signed in or configured.
TEST_F(HarnessTest, DesktopModeAddsTheSetupRoutesTheSignInAndARecordedOpener) {
  std::string home = store_ + "/home";
  ASSERT_TRUE(platform::MakeDirs(home + "/.ulmor", 0700).ok());
  // The path after --pick-folder is what POST /api/folder must answer below. Start replaces
  // inherited variables of the names listed here, so settings in the calling shell do not reach
  // the child.
  int port = StartHarness({"--desktop", "--pick-folder", "/srv/chosen"},
                          {"HOME=" + home, "GORVANE_AUTH_URL=http://127.0.0.1:9",
                           "GORVANE_PANEL_URL=https://panel.example",
                           "GORVANE_BASE_URL=", "GORVANE_API_KEY=", "GORVANE_MODEL="});
  ASSERT_GT(port, 0);
  std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // Only the start of each body is compared, so an answer may carry further fields. Cases whose
  // text ends in "}\n" pin the object to its end.
  struct Case {
    std::string head;
    std::string body;
    std::string status;
    std::string start_of_body;
  } cases[] = {
      {"GET /api/setup HTTP/1.1\r\n", "", "200",
       "{\"configured\":false,\"gatewayConfigured\":true,\"modelConfigured\":false,"
       "\"oauthAvailable\":true,\"signedIn\":false,\"apiKeyFallback\":false,"},
      {"GET /api/auth/status HTTP/1.1\r\n", "", "200", "{\"accounts\":[],\"signedIn\":false,"},
      {"POST /api/folder HTTP/1.1\r\nContent-Length: 0\r\n", "", "200",
       "{\"path\":\"/srv/chosen\"}\n"},
      {"POST /api/open HTTP/1.1\r\n", "{\"url\":\"https://panel.example/settings?a=1&b=2\"}", "200",
       "{\"ok\":true}\n"},
      {"POST /api/open HTTP/1.1\r\n", "{\"url\":\"https://elsewhere.example/\"}", "403",
       "{\"error\":\"this application only opens"},
  };
  for (const Case& c : cases) {
    std::string answer = Exchange(port, c.head + host, c.body);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status)) << c.head << answer;
    // Searching for the blank line together with the text ties the match to the start of the body;
    // the same text further on would not count.
    EXPECT_NE(answer.find("\r\n\r\n" + c.start_of_body), std::string::npos) << c.head << answer;
  }
  // The link reached the recorded opener, not a browser; the refused one
  // did not.
  EXPECT_EQ(child_.ReadLine(std::chrono::seconds(5)),
            "opened: https://panel.example/settings?a=1&b=2");
  // A refused link must leave no line behind. ReadLine gives "" after 200 ms of silence, which
  // shows that the link from the 403 case did not follow the accepted one.
  EXPECT_EQ(child_.ReadLine(milliseconds(200)), "");
  EXPECT_EQ(child_.Terminate(), 0);
}

// Holds one connection open for the stream and steers the turn over a second one. Reading and
// steering take turns, which proves that frames are sent as they are made and not gathered until
// the end.
TEST_F(HarnessTest, AStreamedTurnArrivesFrameByFrame) {
  int port = StartHarness({"--script", "turn"});
  ASSERT_GT(port, 0);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // The socket is driven by hand because Exchange returns only at the server's close or its time
  // limit, and this turn waits for a steer in between.
  int fd = Connect(port);
  ASSERT_GE(fd, 0);
  std::string body = "{\"prompt\":\"hi\",\"workspace\":\"/tmp\",\"sessionId\":\"h1\"}";
  ASSERT_TRUE(SendAll(fd, "POST /api/turns HTTP/1.1\r\n" + host +
                              "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body));
  const std::string started =
      "event: started\ndata: {\"turnId\":\"turn-1\",\"sessionId\":\"h1\"}\n\n";
  // Collects everything read from the stream so far. One read may bring several frames, and
  // ReadInto keeps the surplus here for the next search.
  std::string read;
  ASSERT_TRUE(ReadInto(fd, &read, started, std::chrono::seconds(10))) << read;
  EXPECT_TRUE(read.starts_with("HTTP/1.1 200")) << read;
  size_t body_at = read.find("\r\n\r\n");
  std::string head = read.substr(0, body_at);
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;
  EXPECT_NE(head.find("Cache-Control: no-cache"), std::string::npos) << head;
  EXPECT_NE(head.find("X-Accel-Buffering: no"), std::string::npos) << head;

  // Each frame reaches the client before the next is written: the scripted
  // turn goes on only once it has been steered, which the test does after
  // reading the first delta.
  const std::string first = "event: delta\ndata: {\"text\":\"Hel\"}\n\n";
  // The text is searched raw, with the chunk sizes still in it. A frame is found as one string
  // because it lies whole inside a chunk.
  ASSERT_TRUE(ReadInto(fd, &read, first, std::chrono::seconds(10))) << read;
  EXPECT_NE(read.find("event: step\ndata: {\"step\":0,\"limit\":10}\n\n"), std::string::npos)
      << read;
  EXPECT_NE(read.find("event: step\ndata: {\"step\":1,\"limit\":0}\n\n"), std::string::npos)
      << read;
  // Drops everything through the first delta, so what is left can be tested for frames that came
  // too early.
  read.erase(0, read.find(first) + first.size());
  EXPECT_TRUE(read.find("event:") == std::string::npos) << read;
  // ReadUntil returns whatever it received, even on time-out, so "" means that not one byte came
  // within 200 ms.
  EXPECT_EQ(ReadUntil(fd, "event:", milliseconds(200)), "");

  // The prompt is sent with spaces around it, and the steered frame below must show it trimmed to
  // "go on".
  std::string steered = Exchange(port, "POST /api/turns/turn-1/steer HTTP/1.1\r\n" + host,
                                 "{\"prompt\":\"  go on \"}");
  EXPECT_TRUE(steered.starts_with("HTTP/1.1 202")) << steered;
  EXPECT_TRUE(steered.ends_with("\r\n\r\n{\"ok\":true}\n")) << steered;

  // The final text joins both deltas: "Hel" before the steer and "lo" after it give "Hello".
  const std::string done =
      "event: done\ndata: {\"text\":\"Hello\",\"steps\":2,\"toolCalls\":0,\"cacheHit\":0,"
      "\"stopped\":false}\n\n";
  ASSERT_TRUE(ReadInto(fd, &read, done, std::chrono::seconds(10))) << read;
  const std::string& rest = read;
  // Positions in the collected text stand for order of arrival: the steer must be reported before
  // the delta it releases, and done comes last.
  size_t at_steered = rest.find("event: steered\ndata: {\"text\":\"go on\"}\n\n");
  size_t at_delta = rest.find("event: delta\ndata: {\"text\":\"lo\"}\n\n");
  size_t at_done = rest.find(done);
  EXPECT_NE(at_steered, std::string::npos) << rest;
  EXPECT_NE(at_delta, std::string::npos) << rest;
  EXPECT_NE(at_done, std::string::npos) << rest;
  EXPECT_LT(at_steered, at_delta);
  EXPECT_LT(at_delta, at_done);
  close(fd);
  EXPECT_EQ(child_.ReadLine(std::chrono::seconds(10)), "runner returned: ok");
  EXPECT_EQ(child_.Terminate(), 0);
}

// Uses no script, so the turn goes through the actual runner to a fake gateway living in the test
// process. The fake's reply is queued before the turn asks for it.
TEST_F(HarnessTest, TheRealRunnerRunsATurnOnTheGateway) {
  llm::FakeGateway gateway;
  // The two content pieces must come back joined as "Hello there" in the done frame, counted as
  // one step.
  gateway.Enqueue(llm::FakeReply::Events(
      {llm::ContentDelta("Hello "), llm::ContentDelta("there"), llm::FinishDelta("stop")}));
  ::setenv("GORVANE_BASE_URL", gateway.url().c_str(), 1);
  ::setenv("GORVANE_MODEL", "harness-model", 1);
  // The child receives a copy of the environment when it starts. The variables can be unset right
  // after that, which keeps them from leaking into later tests in this process.
  int port = StartHarness();
  ::unsetenv("GORVANE_BASE_URL");
  ::unsetenv("GORVANE_MODEL");
  ASSERT_GT(port, 0);
  std::string workspace = store_ + "/ws";
  ASSERT_TRUE(platform::MakeDirs(workspace, 0700).ok());
  std::string answer =
      Exchange(port,
               "POST /api/turns HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                   "\r\nContent-Type: application/json\r\n",
               "{\"prompt\":\"hi\",\"sessionId\":\"h1\",\"workspace\":\"" + workspace + "\"}");
  EXPECT_NE(answer.find("event: done\ndata: {\"text\":\"Hello there\",\"steps\":1"),
            std::string::npos)
      << answer;
  // Waits for the runner to finish before the gateway's last request is inspected.
  EXPECT_EQ(child_.ReadLine(std::chrono::seconds(30)), "runner returned: ok");
  // The model name was given only through the environment, so finding it in the request shows that
  // the setting travelled all the way to the gateway.
  EXPECT_EQ(gateway.LastRequest().JsonBody()["model"], "harness-model");
  EXPECT_EQ(child_.Terminate(), 0);
}

// The script keeps the turn silent after its first frame. The server therefore cannot learn from a
// failed write that the client is gone; it has to notice the closed connection while idle.
TEST_F(HarnessTest, AClientLeavingASilentStreamEndsItsContext) {
  int port = StartHarness({"--script", "wait"});
  ASSERT_GT(port, 0);
  int fd = Connect(port);
  ASSERT_GE(fd, 0);
  std::string body = "{\"prompt\":\"wait\",\"workspace\":\"/tmp\"}";
  ASSERT_TRUE(SendAll(fd, "POST /api/turns HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                              body));
  // The request names no session, so the server makes up an id. The search stops at the "session-"
  // prefix because the rest is not known beforehand.
  std::string head =
      ReadUntil(fd, "event: started\ndata: {\"turnId\":\"turn-1\",\"sessionId\":\"session-",
                std::chrono::seconds(10));
  ASSERT_NE(head.find("event: started"), std::string::npos) << head;
  // The runner now waits on the turn's context, and nothing is sent.
  EXPECT_EQ(child_.ReadLine(milliseconds(200)), "");
  // Closing the socket is the sole signal given; the runner must then report a canceled context
  // within ten seconds.
  close(fd);
  EXPECT_EQ(child_.ReadLine(std::chrono::seconds(10)), "runner returned: context canceled");
  EXPECT_EQ(child_.Terminate(), 0);
}

// Runs the program to its end instead of using child_, since it must exit with status 2 and not
// serve. "localhost" and "[::1]" are accepted in a Host header, yet not as listen addresses.
TEST_F(HarnessTest, RefusesAnotherListenAddressAtStart) {
  for (const char* address : {"0.0.0.0:0", "localhost:0", "[::1]:0"}) {
    platform::ProcessSpec spec;
    spec.program = HarnessPath();
    spec.args = {"--listen", address};
    spec.env = platform::CurrentEnvironment();
    spec.env.push_back("GORVANE_STORE=" + store_);
    platform::Result<platform::ProcessOutcome> outcome =
        platform::RunProcess(platform::Context::Background(), spec);
    ASSERT_TRUE(outcome.ok()) << outcome.error().text();
    EXPECT_EQ(outcome->exit_code, 2) << address;
    EXPECT_TRUE(outcome->output.starts_with(
        "harness: the listen address must be 127.0.0.1:PORT, not \"" + std::string(address) + "\""))
        << outcome->output;
  }
}

}  // namespace
}  // namespace harness
