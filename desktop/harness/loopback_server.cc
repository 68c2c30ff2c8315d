#include "desktop/harness/loopback_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "desktop/harness/loopback.h"
#include "platform/json.h"
#include "platform/text.h"

namespace harness {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(50);

// The numeric address and port of a socket address.
bool AddressOf(const sockaddr_storage& addr, std::string* host, int* port) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (addr.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    *port = ntohs(v4->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    *port = ntohs(v6->sin6_port);
  } else {
    return false;
  }
  *host = text;
  return true;
}

// The descriptor of the connection a request came on: cpp-httplib does not
// hand it out, so it is found among this process's sockets by its two
// addresses. -1 when none matches.
int FindConnection(const httplib::Request& req) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
      continue;
    }
    std::string local_host, peer_host;
    int local_port = 0, peer_port = 0;
    if (AddressOf(local, &local_host, &local_port) && AddressOf(peer, &peer_host, &peer_port) &&
        local_port == req.local_port && peer_port == req.remote_port &&
        peer_host == req.remote_addr) {
      found = static_cast<int>(fd);
      break;
    }
  }
  closedir(dir);
  return found;
}

// True once the client has closed (or reset) the connection.
bool PeerClosed(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return true;
  if (p.revents & POLLIN) {
    char c;
    return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }
  return false;
}

// One request in flight: the handler writes on its own task, the
// connection's task sends what it wrote.
class Exchange : public platform::ResponseWriter {
 public:
  explicit Exchange(platform::CancelFunc cancel) : cancel_(std::move(cancel)) {}

  platform::HttpHeaders& headers() override { return headers_; }

  void WriteHeader(int status) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (status_ != 0) return;
    status_ = status;
    sent_headers_ = headers_;
  }

  platform::Status Write(std::string_view bytes) override {
    WriteHeader(200);
    std::lock_guard<std::mutex> lock(mu_);
    if (gone_) return platform::Error::New("harness: the client closed the connection");
    pending_.append(bytes);
    return platform::OkStatus();
  }

  platform::Status Flush() override {
    WriteHeader(200);
    std::lock_guard<std::mutex> lock(mu_);
    if (gone_) return platform::Error::New("harness: the client closed the connection");
    flushed_ = true;
    if (!pending_.empty()) chunks_.push_back(std::move(pending_));
    pending_.clear();
    cv_.notify_all();
    return platform::OkStatus();
  }

  void Finish() {
    WriteHeader(200);
    std::lock_guard<std::mutex> lock(mu_);
    if (!pending_.empty()) chunks_.push_back(std::move(pending_));
    pending_.clear();
    finished_ = true;
    cv_.notify_all();
  }

  // The client left: the request's context ends and writes fail.
  void Abandon() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      gone_ = true;
    }
    cancel_();
  }

  // Waits until the answer can start: the handler flushed or returned. False
  // when the client left first.
  bool WaitReady(int fd) {
    std::unique_lock<std::mutex> lock(mu_);
    while (!flushed_ && !finished_) {
      if (cv_.wait_for(lock, kPollInterval, [&] { return flushed_ || finished_; })) break;
      lock.unlock();
      bool closed = PeerClosed(fd);
      lock.lock();
      if (closed) return false;
    }
    return true;
  }

  // The next piece to send: true with `out` set, or true with `out` empty
  // when nothing came within the poll interval; false at the end.
  bool Next(std::string* out) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, kPollInterval, [&] { return !chunks_.empty() || finished_; });
    out->clear();
    if (!chunks_.empty()) {
      *out = std::move(chunks_.front());
      chunks_.pop_front();
      return true;
    }
    return !finished_;
  }

  // True when the handler returned without ever flushing: the answer goes
  // out whole.
  bool finished_unflushed() {
    std::lock_guard<std::mutex> lock(mu_);
    return finished_ && !flushed_;
  }
  int status() {
    std::lock_guard<std::mutex> lock(mu_);
    return status_;
  }
  platform::HttpHeaders sent_headers() {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_headers_;
  }
  std::string TakeAll() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string body;
    for (std::string& chunk : chunks_) body += chunk;
    chunks_.clear();
    return body;
  }

 private:
  platform::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  platform::HttpHeaders headers_;       // the handler's, before the status
  platform::HttpHeaders sent_headers_;  // guarded by mu_
  int status_ = 0;                      // guarded by mu_
  std::string pending_;                 // guarded by mu_
  std::deque<std::string> chunks_;      // guarded by mu_
  bool flushed_ = false;                // guarded by mu_
  bool finished_ = false;               // guarded by mu_
  bool gone_ = false;                   // guarded by mu_
};

// The handler's task. Destroying it ends the request's context and waits
// for the handler, however the exchange ended.
struct Task {
  std::shared_ptr<Exchange> exchange;
  std::thread thread;

  ~Task() {
    exchange->Abandon();
    if (thread.joinable()) thread.join();
  }
};

// Copies the handler's headers; the content type goes with the body.
std::string CopyHeaders(const platform::HttpHeaders& from, httplib::Response& res) {
  std::string content_type;
  for (const auto& [name, value] : from.entries()) {
    if (platform::EqualFoldASCII(name, "Content-Type")) {
      content_type = value;
    } else if (!platform::EqualFoldASCII(name, "Content-Length") &&
               !platform::EqualFoldASCII(name, "Transfer-Encoding")) {
      res.headers.emplace(name, value);
    }
  }
  return content_type;
}

void Serve(const platform::HttpHandler& handler, int port, const httplib::Request& req,
           httplib::Response& res) {
  platform::ServerRequest r;
  r.method = req.method;
  std::string_view target = req.target;
  size_t question = target.find('?');
  r.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) r.raw_query = std::string(target.substr(question + 1));
  for (const auto& [name, value] : req.headers) r.headers.Add(name, value);
  if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) r.body = req.body;

  if (std::string refusal = Refusal(r.headers, port); !refusal.empty()) {
    platform::JsonWriter json;
    json.BeginObject().Key("error").String(refusal).EndObject();
    res.status = 403;
    res.set_content(json.str() + "\n", "application/json");
    return;
  }

  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
  r.context = ctx;
  auto exchange = std::make_shared<Exchange>(cancel);
  auto task = std::make_shared<Task>();
  task->exchange = exchange;
  task->thread = std::thread([handler, exchange, r = std::move(r)]() mutable {
    handler(*exchange, r);
    exchange->Finish();
  });
  int fd = FindConnection(req);
  if (!exchange->WaitReady(fd)) {
    task.reset();
    res.status = 499;
    return;
  }
  res.status = exchange->status();
  std::string content_type = CopyHeaders(exchange->sent_headers(), res);
  if (exchange->finished_unflushed()) {
    task.reset();
    res.set_content(exchange->TakeAll(), content_type.empty() ? "text/plain" : content_type);
    return;
  }
  res.set_chunked_content_provider(
      content_type.empty() ? "text/plain" : content_type,
      [exchange, fd](size_t, httplib::DataSink& sink) {
        std::string piece;
        if (!exchange->Next(&piece)) {
          sink.done();
          return true;
        }
        if (!piece.empty()) return sink.write(piece.data(), piece.size());
        return !PeerClosed(fd);
      },
      [task](bool) mutable {
        // Whether the stream ended or the client left, the handler's
        // context ends now and its task is waited for.
        task.reset();
      });
}

}  // namespace

LoopbackServer::LoopbackServer(platform::HttpHandler handler)
    : handler_(std::move(handler)), server_(std::make_unique<httplib::Server>()) {
  // Long streams must never starve the requests that steer or approve them.
  server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
  server_->set_tcp_nodelay(true);
  // The program's own window serves the page without compression; so does
  // the harness. Left to itself the server would answer a browser's "br"
  // with brotli at its slowest setting, seconds for a long session view.
  server_->set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    // The request is the server's own non-const object, handed out const.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

LoopbackServer::~LoopbackServer() = default;

platform::Result<int> LoopbackServer::Bind(int port) {
  bool bound = port == 0 ? (port_ = server_->bind_to_any_port("127.0.0.1")) > 0
                         : server_->bind_to_port("127.0.0.1", port) && (port_ = port) > 0;
  if (!bound) {
    port_ = -1;
    return platform::Errorf("harness: cannot listen on 127.0.0.1:{}", port);
  }
  int bound_port = port_;
  auto serve = [this, bound_port](const httplib::Request& req, httplib::Response& res) {
    Serve(handler_, bound_port, req, res);
  };
  server_->Get(".*", serve);
  server_->Post(".*", serve);
  server_->Put(".*", serve);
  server_->Patch(".*", serve);
  server_->Delete(".*", serve);
  server_->Options(".*", serve);
  return port_;
}

void LoopbackServer::Run() {
  if (port_ < 0) return;
  server_->listen_after_bind();
}

void LoopbackServer::Stop() {
  // stop() before the listening loop runs would hang; wait for it.
  if (port_ >= 0) {
    for (int i = 0; i < 200 && !server_->is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  server_->stop();
}

}  // namespace harness
