// An in-memory client for handlers of the in-process HTTP, for tests.
//
//   platform::TestHttpResult r = platform::DoHttp(handler, "GET", "/api/health");
//   EXPECT_EQ(r.body, "{\"ok\":true}\n");
//
//   auto stream = platform::StartHttp(handler, platform::NewTestRequest("POST", "/api/turns",
//   body)); std::optional<platform::SseEvent> e = stream->NextEvent(std::chrono::seconds(5));
//   stream->Cancel();  // the page leaves: the request's context ends
//
// StartHttp runs the handler on a task of its own, as the window does. What
// the handler writes reaches the client when it flushes or returns, so a test
// sees each flushed piece as the page would.
#ifndef VARNOC_PLATFORM_HTTP_TESTING_H_
#define VARNOC_PLATFORM_HTTP_TESTING_H_

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/context.h"
#include "platform/http_handler.h"

namespace platform {

// "METHOD target" with target a path and an optional "?query"; `body`
// present means the request carries one.
ServerRequest NewTestRequest(std::string method, std::string_view target,
                             std::optional<std::string> body = std::nullopt);

struct TestHttpResult {
  int status = 0;
  HttpHeaders headers;
  std::string body;
};

// One server-sent event: "event: <name>\ndata: <data>\n\n".
struct SseEvent {
  std::string name;  // "message" when the frame names none
  std::string data;  // data lines joined without separator
};

class TestResponse {
 public:
  TestResponse(HttpHandler handler, ServerRequest request);
  ~TestResponse();  // cancels the request and waits for the handler
  TestResponse(const TestResponse&) = delete;
  TestResponse& operator=(const TestResponse&) = delete;

  // Waits for the status (sent with the first write, or when the handler
  // returns); 0 when none came within `timeout`.
  int Status(Clock::duration timeout = std::chrono::seconds(10));
  HttpHeaders Headers(Clock::duration timeout = std::chrono::seconds(10));

  // The next flushed piece of the body; nothing when the handler returned and
  // everything was read, or when `timeout` passed first.
  std::optional<std::string> NextChunk(Clock::duration timeout = std::chrono::seconds(10));
  // The next event frame of a streamed answer; nothing at the end or on time-out.
  std::optional<SseEvent> NextEvent(Clock::duration timeout = std::chrono::seconds(10));
  // Everything still unread once the handler has returned ("" on time-out).
  std::string ReadAll(Clock::duration timeout = std::chrono::seconds(10));

  // True once the handler has returned (waiting up to `timeout`).
  bool Finished(Clock::duration timeout = Clock::duration::zero());
  // The client leaves: the request's context ends and later writes fail.
  void Cancel();

 private:
  class Writer;

  std::mutex mu_;
  std::condition_variable cv_;
  int status_ = 0;
  HttpHeaders headers_;
  std::deque<std::string> chunks_;
  std::string frames_;      // bytes taken from chunks_ by NextEvent, not yet a whole frame
  size_t frames_read_ = 0;  // the bytes of frames_ already returned
  bool finished_ = false;
  bool cancelled_ = false;
  CancelFunc cancel_;
  std::thread thread_;
};

std::unique_ptr<TestResponse> StartHttp(HttpHandler handler, ServerRequest request);

// Serves one request and waits for the whole answer.
TestHttpResult DoHttp(const HttpHandler& handler, ServerRequest request);
TestHttpResult DoHttp(const HttpHandler& handler, std::string method, std::string_view target,
                      std::optional<std::string> body = std::nullopt);

}  // namespace platform

#endif  // VARNOC_PLATFORM_HTTP_TESTING_H_
