// Connections that the server closes: a pooled connection that the server
// drops just as a request goes out on it is retried on a fresh connection
// (the server never answered, so the request was not taken), a fresh
// connection that is dropped is not; and many calls through HTTPProvider
// against FakeGateway all succeed.
//
// The long run is disabled; run it with
//   llm_test --gtest_also_run_disabled_tests --gtest_filter='HttpStress*'
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/llm/fake_gateway.h"
#include "internal/llm/http_provider.h"
#include "platform/http_client.h"
#include "platform/text.h"

namespace llm {
namespace {

using platform::Context;

// What a ScriptedServer does with one request, after reading it whole.
enum class Act {
  kAnswer,  // answers 200 and keeps the connection open
  kClose,   // closes the connection without answering (the client sees its end)
  kReset,   // resets the connection without answering
};

// A loopback HTTP/1.1 server that serves one connection at a time and
// treats the n-th request it reads as the n-th act says; after the last act
// it only holds its connection open.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<Act> acts) : acts_(std::move(acts)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }

  ~ScriptedServer() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    int conn = conn_.load();
    if (conn >= 0) shutdown(conn, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  // The bodies of the requests read, in order.
  std::vector<std::string> bodies() const {
    std::lock_guard<std::mutex> lock(mu_);
    return bodies_;
  }
  int connections() const { return connections_.load(); }

 private:
  void Serve() {
    size_t next = 0;
    while (!stopping_) {
      int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      connections_++;
      conn_ = conn;
      std::string buffered;
      std::string body;
      bool open = true;
      while (open && ReadRequest(conn, &buffered, &body)) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          bodies_.push_back(body);
        }
        Act act = next < acts_.size() ? acts_[next] : Act::kAnswer;
        if (next++ >= acts_.size()) continue;  // past the script: no answer
        if (act == Act::kAnswer) {
          std::string text = "answer " + std::to_string(next - 1);
          std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                              std::to_string(text.size()) + "\r\n\r\n" + text;
          open = send(conn, reply.data(), reply.size(), MSG_NOSIGNAL) ==
                 static_cast<ssize_t>(reply.size());
        } else {
          if (act == Act::kReset) {
            linger hard{.l_onoff = 1, .l_linger = 0};
            setsockopt(conn, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
          }
          open = false;
        }
      }
      conn_ = -1;
      close(conn);
    }
  }

  // Reads one request (head and a Content-Length body); false at the end of
  // the connection.
  static bool ReadRequest(int conn, std::string* buffered, std::string* body) {
    size_t head_end;
    while ((head_end = buffered->find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(conn, buffered)) return false;
    }
    std::string head = platform::ToLowerASCII(buffered->substr(0, head_end));
    size_t length = 0;
    if (size_t at = head.find("content-length:"); at != std::string::npos) {
      length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
    }
    size_t start = head_end + 4;
    while (buffered->size() < start + length) {
      if (!Fill(conn, buffered)) return false;
    }
    *body = buffered->substr(start, length);
    buffered->erase(0, start + length);
    return true;
  }

  static bool Fill(int conn, std::string* buffered) {
    char buf[4096];
    ssize_t n = recv(conn, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffered->append(buf, static_cast<size_t>(n));
    return true;
  }

  const std::vector<Act> acts_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> conn_{-1};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<std::string> bodies_;
};

std::shared_ptr<platform::HttpClient> PooledClient() {
  platform::HttpClientOptions options;
  options.timeout = std::chrono::seconds(30);
  return std::make_shared<platform::HttpClient>(std::move(options));
}

platform::Result<std::string> Post(const std::string& url, const std::string& body) {
  std::shared_ptr<platform::HttpClient> client = PooledClient();
  auto request = platform::NewHttpRequest("POST", url, body);
  if (!request.ok()) return request.error();
  auto response = client->Send(Context::Background(), *request);
  if (!response.ok()) return response.error();
  std::string text;
  if (platform::Error err = (*response)->ReadAtMost(1 << 20, &text); err) return err;
  return text;
}

TEST(ClosedConnectionTest, PooledConnectionDroppedBeforeAnyAnswerIsRetriedOnce) {
  for (Act drop : {Act::kClose, Act::kReset}) {
    SCOPED_TRACE(drop == Act::kClose ? "close" : "reset");
    ScriptedServer server({Act::kAnswer, drop, Act::kAnswer});
    auto first = Post(server.url(), "first body");
    ASSERT_TRUE(first.ok()) << first.error().text();
    EXPECT_EQ(*first, "answer 0");
    // Goes out on the pooled connection, which the server drops; the body
    // is sent again, whole, on a new connection.
    auto second = Post(server.url(), "second body");
    ASSERT_TRUE(second.ok()) << second.error().text();
    EXPECT_EQ(*second, "answer 2");
    EXPECT_EQ(server.bodies(),
              (std::vector<std::string>{"first body", "second body", "second body"}));
    EXPECT_EQ(server.connections(), 2);
  }
}

TEST(ClosedConnectionTest, FreshConnectionDroppedIsNotRetried) {
  ScriptedServer server({Act::kClose});
  auto reply = Post(server.url(), "only body");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().text(),
            "Post " + platform::Quote(server.url()) + ": Empty reply from server");
  EXPECT_EQ(server.bodies(), std::vector<std::string>{"only body"});
  EXPECT_EQ(server.connections(), 1);
}

wire::Request StressRequest(const std::string& text) {
  wire::Request r;
  r.messages.push_back(session::Message{
      .role = std::string(session::kRoleUser), .content = {session::Text(text)}, .source = ""});
  return r;
}

struct StressResult {
  int calls = 0;
  int failures = 0;
  std::vector<std::string> first_errors;
};

// Runs `calls_per_thread` calls on each of `threads` threads, alternating
// buffered and streamed calls, with gaps of 0 to 14 ms between them.
StressResult RunStress(int threads, int calls_per_thread) {
  FakeGateway gateway;
  gateway.SetHandler([](const RecordedRequest& request) {
    if (request.JsonBody().value("stream", false)) {
      return FakeReply::Events({ContentDelta("Hel"), ContentDelta("lo"), UsagePayload(3, 2)});
    }
    return FakeReply::Json(ChatReply("Hello", 3, 2));
  });
  HTTPProviderOptions options;
  options.base_url = gateway.url();
  options.model = "m";
  options.client = PooledClient();
  HTTPProvider provider(options);

  std::mutex mu;
  StressResult result;
  auto worker = [&](int id) {
    for (int i = 0; i < calls_per_thread; i++) {
      int gap_ms = (i * 7 + id * 3) % 15;
      if (gap_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
      wire::Request request = StressRequest("hi " + std::to_string(i));
      platform::Result<Response> reply =
          i % 2 == 0 ? provider.Complete(Context::Background(), request)
                     : provider.Stream(Context::Background(), request, [](const Delta&) {});
      std::string failure;
      if (!reply.ok()) {
        failure = reply.error().text();
      } else if (reply->message.content.empty() || reply->message.content[0].text != "Hello") {
        failure = "wrong reply";
      }
      std::lock_guard<std::mutex> lock(mu);
      result.calls++;
      if (!failure.empty()) {
        result.failures++;
        if (result.first_errors.size() < 5) result.first_errors.push_back(failure);
      }
    }
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++) pool.emplace_back(worker, t);
  for (std::thread& t : pool) t.join();
  return result;
}

void ExpectNoFailures(const StressResult& result, int expected_calls) {
  EXPECT_EQ(result.calls, expected_calls);
  EXPECT_EQ(result.failures, 0);
  for (const std::string& e : result.first_errors) ADD_FAILURE() << e;
}

TEST(HttpStressTest, ManyCallsAllSucceed) {
  StressResult result = RunStress(4, 100);
  ExpectNoFailures(result, 400);
}

TEST(HttpStressTest, DISABLED_TenThousandCalls) {
  StressResult result = RunStress(8, 1250);
  ExpectNoFailures(result, 10000);
}

}  // namespace
}  // namespace llm
