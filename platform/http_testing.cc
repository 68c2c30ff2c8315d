/*
 * Runs a handler on its own thread and lets a test read the answer while it is being produced. The
 * nested Writer collects bytes in pending_ and moves them to the chunks_ queue on Flush or Finish;
 * the reading methods wait on cv_ for them. State shared by the two threads is guarded by mu_,
 * while frames_ and frames_read_ belong to the reading side and are used without it. DoHttp wraps
 * this into one blocking call.
 */
#include "platform/http_testing.h"

#include <utility>

namespace platform {

ServerRequest NewTestRequest(std::string method, std::string_view target,
                             std::optional<std::string> body) {
  ServerRequest r;
  r.method = std::move(method);
  size_t question = target.find('?');
  r.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) r.raw_query = std::string(target.substr(question + 1));
  // A target such as "?x=1" has no path of its own and asks for "/".
  if (r.path.empty()) r.path = "/";
  r.body = std::move(body);
  return r;
}

// Lives on the handler's thread, and its own fields are used from there alone. What the client may
// see is copied or moved into the owner under mu_.
class TestResponse::Writer : public ResponseWriter {
 public:
  explicit Writer(TestResponse* owner) : owner_(owner) {}

  HttpHeaders& headers() override { return headers_; }

  void WriteHeader(int status) override {
    // The first status wins, so the WriteHeader(200) in Write, Flush and Finish takes effect just
    // when the handler has set none.
    if (sent_) return;
    sent_ = true;
    std::lock_guard<std::mutex> lock(owner_->mu_);
    owner_->status_ = status;
    // A snapshot: headers changed after this point do not reach the client.
    owner_->headers_ = headers_;
    owner_->cv_.notify_all();
  }

  platform::Status Write(std::string_view bytes) override {
    // Must come before the lock, since WriteHeader takes mu_ itself and std::mutex is not
    // recursive.
    WriteHeader(200);
    std::lock_guard<std::mutex> lock(owner_->mu_);
    if (owner_->cancelled_) return Error::New("http: the client closed the connection");
    pending_.append(bytes);
    return OkStatus();
  }

  platform::Status Flush() override {
    WriteHeader(200);
    {
      std::lock_guard<std::mutex> lock(owner_->mu_);
      if (owner_->cancelled_) return Error::New("http: the client closed the connection");
      // Empty flushes queue nothing, so a chunk from NextChunk has at least one byte.
      if (!pending_.empty()) owner_->chunks_.push_back(std::move(pending_));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      pending_.clear();
    }
    // The reader wakes once the lock is free.
    owner_->cv_.notify_all();
    return OkStatus();
  }

  void Finish() {
    WriteHeader(200);
    std::lock_guard<std::mutex> lock(owner_->mu_);
    // The last bytes are queued and finished_ is set under one lock; a reader that sees finished_
    // also finds the final chunk.
    MovePendingLocked();
    owner_->finished_ = true;
    owner_->cv_.notify_all();
  }

 private:
  // The caller holds mu_.
  void MovePendingLocked() {
    if (!pending_.empty()) owner_->chunks_.push_back(std::move(pending_));
    pending_.clear();
    owner_->cv_.notify_all();
  }

  TestResponse* owner_;
  HttpHeaders headers_;
  std::string pending_;
  bool sent_ = false;
};

TestResponse::TestResponse(HttpHandler handler, ServerRequest request) {
  auto [ctx, cancel] = Context::WithCancel(request.context);
  request.context = ctx;
  // Set before the thread starts. The handler's context is a child of the one in the request, so
  // ending either ends the handler's wait.
  cancel_ = cancel;
  thread_ =
      std::thread([this, handler = std::move(handler), request = std::move(request)]() mutable {
        Writer writer(this);
        handler(writer, request);
        writer.Finish();
      });
}

TestResponse::~TestResponse() {
  Cancel();
  // Waits without a limit, so a handler must return once its context has ended.
  thread_.join();
}

int TestResponse::Status(Clock::duration timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return status_ != 0 || finished_; });
  return status_;
}

HttpHeaders TestResponse::Headers(Clock::duration timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return status_ != 0 || finished_; });
  return headers_;
}

std::optional<std::string> TestResponse::NextChunk(Clock::duration timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // Queued chunks are handed out even after the handler has returned; the end is reported when the
  // queue is empty.
  cv_.wait_for(lock, timeout, [&] { return !chunks_.empty() || finished_; });
  if (chunks_.empty()) return std::nullopt;
  std::string chunk = std::move(chunks_.front());
  chunks_.pop_front();
  return chunk;
}

std::optional<SseEvent> TestResponse::NextEvent(Clock::duration timeout) {
  // One deadline covers the whole call, however many chunks a frame is spread over. With a zero
  // timeout just a frame already in frames_ can be returned.
  auto deadline = Clock::now() + timeout;
  while (true) {
    size_t end = frames_.find("\n\n", frames_read_);
    if (end != std::string::npos) {
      std::string frame = frames_.substr(frames_read_, end - frames_read_);
      frames_read_ = end + 2;
      if (frames_read_ == frames_.size()) {
        frames_.clear();
        frames_read_ = 0;
      }
      SseEvent event{"message", ""};
      size_t start = 0;
      while (start <= frame.size()) {
        size_t nl = frame.find('\n', start);
        std::string_view line =
            std::string_view(frame).substr(start, nl == std::string::npos ? nl : nl - start);
        if (line.starts_with("event: ")) event.name = std::string(line.substr(7));
        if (line.starts_with("data: ")) event.data += line.substr(6);
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
      return event;
    }
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return std::nullopt;
    std::optional<std::string> chunk = NextChunk(left);
    // An unfinished frame stays in frames_ for a later NextEvent or ReadAll.
    if (!chunk) return std::nullopt;
    // Bytes already returned go before the buffer grows: a body of many
    // frames is read in time linear in its size.
    frames_.erase(0, frames_read_);
    frames_read_ = 0;
    if (frames_.empty()) {
      frames_ = std::move(*chunk);
    } else {
      frames_ += *chunk;
    }
  }
}

std::string TestResponse::ReadAll(Clock::duration timeout) {
  // On time-out nothing is consumed, so a later call can still read it all.
  if (!Finished(timeout)) return "";
  // These bytes left the queue earlier and so come before the chunks in it.
  std::string body = std::move(frames_);
  body.erase(0, frames_read_);
  frames_.clear();
  frames_read_ = 0;
  std::lock_guard<std::mutex> lock(mu_);
  for (std::string& chunk : chunks_) {
    if (body.empty()) {
      body = std::move(chunk);  // a whole answer in one piece is not copied
    } else {
      body += chunk;
    }
  }
  chunks_.clear();
  return body;
}

bool TestResponse::Finished(Clock::duration timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return finished_; });
}

void TestResponse::Cancel() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set before the context ends, so a handler woken by cancel_ finds that its next write fails.
    cancelled_ = true;
  }
  cancel_();
}

std::unique_ptr<TestResponse> StartHttp(HttpHandler handler, ServerRequest request) {
  return std::make_unique<TestResponse>(std::move(handler), std::move(request));
}

TestHttpResult DoHttp(const HttpHandler& handler, ServerRequest request) {
  TestResponse response(handler, std::move(request));
  TestHttpResult result;
  result.body = response.ReadAll(std::chrono::minutes(5));
  // ReadAll has done the waiting; a zero timeout just reads what is there.
  result.status = response.Status(Clock::duration::zero());
  result.headers = response.Headers(Clock::duration::zero());
  return result;
}

TestHttpResult DoHttp(const HttpHandler& handler, std::string method, std::string_view target,
                      std::optional<std::string> body) {
  return DoHttp(handler, NewTestRequest(std::move(method), target, std::move(body)));
}

}  // namespace platform
