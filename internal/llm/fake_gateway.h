// FakeGateway: a real HTTP server on 127.0.0.1 that stands in for the model
// gateway in tests.
//
// A test scripts the answers and reads back what was asked:
//
//   llm::FakeGateway gateway;                       // listening at once
//   gateway.Enqueue(llm::FakeReply::Events({
//       llm::ContentDelta("Hel"), llm::ContentDelta("lo"), llm::UsagePayload(10, 2)}));
//   llm::HTTPProvider provider({.base_url = gateway.url(), ...});
//   ... provider.Stream(...) ...
//   llm::RecordedRequest req = gateway.LastRequest();
//   EXPECT_EQ(req.path, "/chat/completions");
//   EXPECT_EQ(req.Header("Authorization"), "Bearer key");
//
// Every request is recorded (method, path, header fields, body) and answered
// with the first queued reply whose path matches (an empty path matches any)
// and whose match text the body contains (an empty one is in every body), so
// that requests sent side by side in any order each find their own reply;
// without one, the handler set with SetHandler answers, and without that a
// 500 answer with a JSON error object. A streamed reply is sent chunked, one
// write per piece, each piece after its delay and, when it asks for it, after
// a Release() of the test; `hold_open` keeps the answer open after the last
// piece until the gateway is destroyed (for cancellation tests).
//
// Each connection carries one request: every answer ends with "Connection:
// close", so a client never reuses a connection that the gateway is about
// to drop.
//
// Thread-safe: the server answers on threads of its own.
#ifndef VARNOC_INTERNAL_LLM_FAKE_GATEWAY_H_
#define VARNOC_INTERNAL_LLM_FAKE_GATEWAY_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace llm {

struct RecordedRequest {
  std::string method;
  std::string path;
  // The header fields as received; the order of names is not kept.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header field (names compared without regard to
  // case), or the empty text.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The body parsed as JSON; null when it is not JSON.
  platform::Json JsonBody() const;
};

// One piece of a streamed answer.
struct FakePiece {
  std::string data;
  // Waited before the piece is written.
  std::chrono::milliseconds delay{0};
  // Waits for a Release() of the test before the piece is written.
  bool wait_for_release = false;
  // Called on the server's thread just before and just after the piece is
  // written.
  std::function<void()> before_write;
  std::function<void()> after_write;
};

struct FakeReply {
  int status = 200;
  std::string content_type = "application/json";
  // Further header fields of the answer.
  std::vector<std::pair<std::string, std::string>> headers;
  // The whole body, sent at once when `pieces` is empty.
  std::string body;
  // A streamed body: sent chunked, one write per piece.
  std::vector<FakePiece> pieces;
  // After the last piece, keep the answer open until the gateway is
  // destroyed, instead of ending it.
  bool hold_open = false;

  // A buffered JSON answer.
  static FakeReply Json(std::string body, int status = 200);
  // Any status with a body of the given content type.
  static FakeReply Body(int status, std::string content_type, std::string body);
  // An event stream ("text/event-stream"): each payload becomes one piece
  // "data: <payload>\n\n", written `gap` after the one before; "data:
  // [DONE]" follows when `done` is true.
  static FakeReply Events(const std::vector<std::string>& payloads,
                          std::chrono::milliseconds gap = std::chrono::milliseconds(0),
                          bool done = true);
  // An event stream of raw pieces, written exactly as given.
  static FakeReply RawStream(std::vector<std::string> pieces,
                             std::chrono::milliseconds gap = std::chrono::milliseconds(0));
};

// Event-stream frames.
std::string SseData(std::string_view payload);  // "data: <payload>\n\n"
std::string SseEvent(std::string_view event, std::string_view payload);
inline constexpr std::string_view kSseDone = "data: [DONE]\n\n";

// Chat-completions payloads (JSON texts), for scripting replies.
// {"choices":[{"index":0,"delta":{"content":text}}]}
std::string ContentDelta(std::string_view text);
// {"choices":[{"index":0,"delta":{"reasoning":text}}]}
std::string ReasoningDelta(std::string_view text);
// A tool-call fragment; empty id and name are left out.
std::string ToolCallDelta(int index, std::string_view id, std::string_view name,
                          std::string_view arguments);
// {"choices":[{"index":0,"delta":{},"finish_reason":reason}]}
std::string FinishDelta(std::string_view reason);
// {"choices":[],"usage":{"prompt_tokens":p,"completion_tokens":c}}
std::string UsagePayload(int64_t prompt_tokens, int64_t completion_tokens);
// A whole reply with one text message, finish reason "stop" and usage.
std::string ChatReply(std::string_view text, int64_t prompt_tokens = 0,
                      int64_t completion_tokens = 0);
// A whole reply with one tool call (and the text when not empty), finish
// reason "tool_calls".
std::string ToolCallReply(std::string_view call_id, std::string_view name,
                          std::string_view arguments, std::string_view text = "");

class FakeGateway {
 public:
  using Handler = std::function<FakeReply(const RecordedRequest&)>;

  // Starts listening on 127.0.0.1 at a free port; returns once the server
  // accepts connections.
  FakeGateway();
  // The same on a given port (0: a free one), so that a test can stop a
  // gateway and start another where its clients expect it. Aborts when the
  // port cannot be bound.
  explicit FakeGateway(int port);
  // Ends open streams and stops the server.
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  // "http://127.0.0.1:<port>"
  std::string url() const;
  int port() const { return port_; }

  // Queues one answer for the next request to `path` (any path when empty)
  // whose body contains `match` (any body when empty).
  void Enqueue(FakeReply reply, std::string path = "", std::string match = "");
  // Answers the requests that find no queued answer.
  void SetHandler(Handler handler);
  // Lets `count` waiting pieces (wait_for_release) go.
  void Release(int count = 1);

  std::vector<RecordedRequest> Requests() const;
  // The last request; an empty record when there was none.
  RecordedRequest LastRequest() const;
  size_t RequestCount() const;
  // Waits until at least `count` requests have arrived; false on time-out.
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;
  // The number of streamed answers that ended because a write failed (the
  // client had gone).
  size_t BrokenStreams() const;

 private:
  struct Server;
  struct Queued {
    std::string path;
    std::string match;
    FakeReply reply;
  };

  FakeReply Answer(const RecordedRequest& request);
  // Writes the pieces of a streamed answer; false when the answer must be
  // abandoned.
  bool WritePieces(const FakeReply& reply, const std::function<bool(std::string_view)>& write);

  std::unique_ptr<Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  int releases_ = 0;
  size_t broken_streams_ = 0;
  std::deque<Queued> queue_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace llm

#endif  // VARNOC_INTERNAL_LLM_FAKE_GATEWAY_H_
