/*
 * Runs an httplib server on the loopback address and answers each request from a script held in
 * memory. The test fills the queue, the handler and the release count under mu_, and the server's
 * worker threads use them up: the request handler copies what came in, Answer() records it and
 * picks a reply, and the reply goes out whole or, through WritePieces(), piece by piece. The one
 * condition variable cv_ serves arrivals, releases and shutdown alike, so waiters check their own
 * condition after each wake-up. The frame and payload builders only return text and touch no
 * shared state.
 */
#include <httplib.h>

#include <cstdlib>

#include "internal/llm/fake_gateway.h"
#include "platform/text.h"

namespace llm {

using platform::Json;
using platform::JsonWriter;

// ---------------------------------------------------------------------------
// Recorded requests and replies

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (platform::EqualFoldASCII(n, name)) return v;
  }
  return "";
}

// Tells a field that was sent empty from one that was not sent; Header() gives the empty text for
// both.
bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (platform::EqualFoldASCII(n, name)) return true;
  }
  return false;
}

Json RecordedRequest::JsonBody() const {
  auto parsed = platform::ParseJson(body);
  return parsed.ok() ? *parsed : Json();
}

FakeReply FakeReply::Json(std::string body, int status) {
  return Body(status, "application/json", std::move(body));
}

FakeReply FakeReply::Body(int status, std::string content_type, std::string body) {
  FakeReply r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.body = std::move(body);
  return r;
}

FakeReply FakeReply::Events(const std::vector<std::string>& payloads, std::chrono::milliseconds gap,
                            bool done) {
  std::vector<std::string> pieces;
  pieces.reserve(payloads.size() + 1);
  for (const std::string& p : payloads) pieces.push_back(SseData(p));
  if (done) pieces.emplace_back(kSseDone);
  // The closing frame is a piece like the others, so it waits for the gap too: two payloads with a
  // gap of 10 ms go out at about 0, 10 and 20 ms.
  return RawStream(std::move(pieces), gap);
}

// An empty list leaves `pieces` empty, so the answer is then sent as an ordinary empty body and
// not chunked.
FakeReply FakeReply::RawStream(std::vector<std::string> pieces, std::chrono::milliseconds gap) {
  FakeReply r;
  r.content_type = "text/event-stream";
  for (size_t i = 0; i < pieces.size(); i++) {
    FakePiece piece;
    piece.data = std::move(pieces[i]);
    if (i > 0) piece.delay = gap;
    r.pieces.push_back(std::move(piece));
  }
  return r;
}

// ---------------------------------------------------------------------------
// Frames and payloads

std::string SseData(std::string_view payload) {
  std::string out = "data: ";
  out += payload;
  out += "\n\n";
  return out;
}

// The event line ends with a single newline, so it stays in the same frame as the data line; the
// blank line from SseData() closes both.
std::string SseEvent(std::string_view event, std::string_view payload) {
  std::string out = "event: ";
  out += event;
  out += "\n";
  out += SseData(payload);
  return out;
}

namespace {

// {"choices":[{"index":0,"delta":{<member>}}]} with the member written by `fill`.
template <typename Fill>
std::string DeltaPayload(Fill fill, std::string_view finish_reason = "") {
  JsonWriter w;
  w.BeginObject().Key("choices").BeginArray().BeginObject();
  w.Key("index").Int(0);
  w.Key("delta").BeginObject();
  // `fill` writes into the open delta object and must close whatever it opens, or the closing
  // calls below end the wrong level.
  fill(w);
  w.EndObject();
  // The finish reason stands beside "delta", not in it, and the key is left out when there is
  // none.
  if (!finish_reason.empty()) w.Key("finish_reason").String(finish_reason);
  w.EndObject().EndArray().EndObject();
  return w.Take();
}

// Needs an open object in `w`. The total is derived: 10 and 2 give "total_tokens":12.
void WriteUsage(JsonWriter& w, int64_t prompt_tokens, int64_t completion_tokens) {
  w.Key("usage").BeginObject();
  w.Key("prompt_tokens").Int(prompt_tokens);
  w.Key("completion_tokens").Int(completion_tokens);
  w.Key("total_tokens").Int(prompt_tokens + completion_tokens);
  w.EndObject();
}

}  // namespace

std::string ContentDelta(std::string_view text) {
  return DeltaPayload([&](JsonWriter& w) { w.Key("content").String(text); });
}

std::string ReasoningDelta(std::string_view text) {
  return DeltaPayload([&](JsonWriter& w) { w.Key("reasoning").String(text); });
}

std::string ToolCallDelta(int index, std::string_view id, std::string_view name,
                          std::string_view arguments) {
  return DeltaPayload([&](JsonWriter& w) {
    w.Key("tool_calls").BeginArray().BeginObject();
    w.Key("index").Int(index);
    // The type goes with the id, so a follow-up fragment with neither id nor name carries just its
    // index and {"arguments":...}, which is how a call split over several payloads looks.
    if (!id.empty()) w.Key("id").String(id).Key("type").String("function");
    w.Key("function").BeginObject();
    if (!name.empty()) w.Key("name").String(name);
    w.Key("arguments").String(arguments);
    w.EndObject();
    w.EndObject().EndArray();
  });
}

std::string FinishDelta(std::string_view reason) {
  return DeltaPayload([](JsonWriter&) {}, reason);
}

std::string UsagePayload(int64_t prompt_tokens, int64_t completion_tokens) {
  JsonWriter w;
  w.BeginObject().Key("choices").BeginArray().EndArray();
  WriteUsage(w, prompt_tokens, completion_tokens);
  w.EndObject();
  return w.Take();
}

std::string ChatReply(std::string_view text, int64_t prompt_tokens, int64_t completion_tokens) {
  JsonWriter w;
  w.BeginObject().Key("choices").BeginArray().BeginObject();
  w.Key("index").Int(0);
  w.Key("message").BeginObject().Key("role").String("assistant").Key("content").String(text);
  w.EndObject();
  w.Key("finish_reason").String("stop");
  w.EndObject().EndArray();
  WriteUsage(w, prompt_tokens, completion_tokens);
  w.EndObject();
  return w.Take();
}

std::string ToolCallReply(std::string_view call_id, std::string_view name,
                          std::string_view arguments, std::string_view text) {
  JsonWriter w;
  w.BeginObject().Key("choices").BeginArray().BeginObject();
  w.Key("index").Int(0);
  w.Key("message").BeginObject().Key("role").String("assistant").Key("content");
  // The "content" key is already written, so a call without text needs an explicit null as its
  // value.
  if (text.empty()) {
    w.Null();
  } else {
    w.String(text);
  }
  w.Key("tool_calls").BeginArray().BeginObject();
  w.Key("id").String(call_id).Key("type").String("function");
  // The arguments are JSON text inside a JSON string: {"a":1} is written as "{\"a\":1}".
  w.Key("function").BeginObject().Key("name").String(name).Key("arguments").String(arguments);
  w.EndObject().EndObject().EndArray();
  w.EndObject();
  w.Key("finish_reason").String("tool_calls");
  w.EndObject().EndArray();
  WriteUsage(w, 0, 0);
  w.EndObject();
  return w.Take();
}

// ---------------------------------------------------------------------------
// The server

struct FakeGateway::Server {
  // The header only declares Server, so the files that include it do not need httplib. The
  // gateway's destructor must therefore stay in this file, where the type is complete.
  httplib::Server http;
};

FakeGateway::FakeGateway() : FakeGateway(0) {}

FakeGateway::FakeGateway(int port) : server_(std::make_unique<Server>()) {
  httplib::Server& http = server_->http;
  // Sends small pieces at once instead of letting TCP gather them, so the scripted delays show at
  // the client.
  http.set_tcp_nodelay(true);
  // One request per connection: every answer says "Connection: close" and
  // the connection ends with it. The server's wait for the next request
  // covers the first request of a connection too, so it must be generous
  // (a client on a loaded machine may send well after connecting); and
  // with no connection left idle in a client's pool, stopping never waits
  // for one.
  http.set_keep_alive_max_count(1);
  // Enough workers for many streams held open at once (load tests hold
  // twenty); the library's default is about one per core.
  http.new_task_queue = [] { return new httplib::ThreadPool(64); };
  http.set_keep_alive_timeout(5);
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest recorded;
    recorded.method = req.method;
    recorded.path = req.path;
    recorded.body = req.body;
    for (const auto& [name, value] : req.headers) {
      // Fields the server library adds on its own.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
          name == "LOCAL_PORT") {
        continue;
      }
      recorded.headers.emplace_back(name, value);
    }
    // httplib calls the content provider after this handler has returned; the provider's copy of
    // the shared pointer keeps the reply alive until then.
    auto reply = std::make_shared<FakeReply>(Answer(recorded));
    res.status = reply->status;
    for (const auto& [name, value] : reply->headers) res.set_header(name, value);
    // A reply with `hold_open` but no pieces takes the chunked path too, so its answer stays open
    // without any body data.
    if (reply->pieces.empty() && !reply->hold_open) {
      res.set_content(reply->body, reply->content_type.c_str());
      return;
    }
    res.set_chunked_content_provider(
        reply->content_type, [this, reply](size_t, httplib::DataSink& sink) {
          bool ok = WritePieces(
              *reply, [&](std::string_view data) { return sink.write(data.data(), data.size()); });
          // done() writes the chunk that ends the body. Without it, and with false returned, the
          // connection closes on an unfinished answer, which the client can tell from a complete
          // one.
          if (ok) sink.done();
          return ok;
        });
  };
  // The patterns match every path; telling paths apart is left to Answer().
  http.Get(".*", handle);
  http.Post(".*", handle);
  http.Put(".*", handle);
  http.Patch(".*", handle);
  http.Delete(".*", handle);
  http.Options(".*", handle);

  // Binding comes before the thread starts, so port_ is fixed when the constructor returns. A
  // failed bind gives a negative port on both branches, and one check covers them.
  port_ = port == 0 ? http.bind_to_any_port("127.0.0.1")
                    : (http.bind_to_port("127.0.0.1", port) ? port : -1);
  if (port_ <= 0) {
    std::fprintf(stderr, "fake gateway: cannot bind to 127.0.0.1\n");
    std::abort();
  }
  thread_ = std::thread([&http] { http.listen_after_bind(); });
  // stop() hangs when it comes before the listening thread runs.
  while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The order matters: stopping_ must be set and announced first, because workers waiting in
// WritePieces() leave only on that flag, and the listening thread ends only after its workers have
// finished. Joining before that would hang on a held stream.
FakeGateway::~FakeGateway() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_->http.stop();
  thread_.join();
}

std::string FakeGateway::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeGateway::Enqueue(FakeReply reply, std::string path, std::string match) {
  std::lock_guard<std::mutex> lock(mu_);
  queue_.push_back(Queued{std::move(path), std::move(match), std::move(reply)});
}

void FakeGateway::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

// Releases are counted, not just signalled: a Release(2) made before any piece waits still lets
// the next two waiting pieces through.
void FakeGateway::Release(int count) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    releases_ += count;
  }
  cv_.notify_all();
}

std::vector<RecordedRequest> FakeGateway::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

RecordedRequest FakeGateway::LastRequest() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.empty() ? RecordedRequest() : requests_.back();
}

size_t FakeGateway::RequestCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

// A request counts as soon as Answer() records it, which is before its reply is chosen or sent.
bool FakeGateway::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

// Growth of this count wakes nobody, so a test that waits for a broken stream has to poll. Streams
// cut off by the shutdown flag are not counted.
size_t FakeGateway::BrokenStreams() const {
  std::lock_guard<std::mutex> lock(mu_);
  return broken_streams_;
}

FakeReply FakeGateway::Answer(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(request);
    // Announced before a reply is looked for, so a waiting test sees the request even when its
    // answer is held back.
    cv_.notify_all();
    // The oldest match wins: an entry with empty path and match, queued first, takes a request
    // that a later, more specific entry would fit.
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if ((it->path.empty() || it->path == request.path) &&
          request.body.find(it->match) != std::string::npos) {
        FakeReply reply = std::move(it->reply);
        queue_.erase(it);
        return reply;
      }
    }
    // Copied so that the handler runs without mu_. It may then call Enqueue() or Requests()
    // without deadlock, and a slow one does not block other requests.
    handler = handler_;
  }
  if (handler) return handler(request);
  return FakeReply::Json(R"({"error":{"message":"fake gateway: no reply queued for )" +
                             request.method + " " + request.path + R"("}})",
                         500);
}

bool FakeGateway::WritePieces(const FakeReply& reply,
                              const std::function<bool(std::string_view)>& write) {
  for (const FakePiece& piece : reply.pieces) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      // True here means stopping, not time-out. A Release() during the delay wakes the wait but
      // does not shorten it.
      if (piece.delay.count() > 0 && cv_.wait_for(lock, piece.delay, [&] { return stopping_; })) {
        return false;
      }
      if (piece.wait_for_release) {
        cv_.wait(lock, [&] { return stopping_ || releases_ > 0; });
        if (stopping_) return false;
        // Taken under the same lock as the check, so one release frees one piece even though all
        // waiters are woken.
        releases_--;
      }
    }
    // The hooks and the write run without mu_, so a hook may call the gateway and a slow client
    // does not hold up other answers.
    if (piece.before_write) piece.before_write();
    if (!write(piece.data)) {
      std::lock_guard<std::mutex> lock(mu_);
      broken_streams_++;
      return false;
    }
    if (piece.after_write) piece.after_write();
  }
  if (reply.hold_open) {
    std::unique_lock<std::mutex> lock(mu_);
    // Only shutdown ends this wait, so a held stream occupies one of the 64 workers until then,
    // even if its client has left.
    cv_.wait(lock, [&] { return stopping_; });
    return false;
  }
  return true;
}

}  // namespace llm
