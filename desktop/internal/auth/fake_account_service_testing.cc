/*
 * Runs the scripted HTTP server behind the fake. The constructor routes the registered methods on
 * every path to one handler, which turns the request into a RecordedRequest, lets Answer choose
 * the reply and copies that into the response. Answer runs on the server's threads while tests
 * queue answers and read the record from their own, so both sides go through mu_. The port is
 * bound before the listening thread starts, and the destructor stops the server before joining
 * that thread.
 */
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "desktop/internal/auth/fake_account_service.h"
#include "platform/json.h"

namespace auth {

FakeAnswer FakeAnswer::Json(std::string body, int status) {
  FakeAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

FakeAnswer FakeAnswer::OAuthError(std::string_view code, int status) {
  return Json("{\"error\":" + platform::JsonString(code) + "}", status);
}

FakeAnswer FakeAnswer::TokenAnswer(std::string_view access, std::string_view refresh,
                                   int64_t expires_in) {
  platform::JsonWriter w;
  w.BeginObject();
  w.Key("access_token").String(access);
  w.Key("refresh_token").String(refresh);
  w.Key("token_type").String("Bearer");
  w.Key("expires_in").Int(expires_in);
  w.EndObject();
  return Json(w.Take());
}

FakeAnswer FakeAnswer::Redirect(std::string location) {
  FakeAnswer a = Json("{}", 302);
  a.headers.emplace_back("Location", std::move(location));
  return a;
}

FakeAnswer FakeAnswer::NoContent() {
  FakeAnswer a;
  a.status = 204;
  return a;
}

// The two quotes count towards the size: 10 gives eight x characters between them. Below 2 the
// fill is 0 instead of a wrapped-around size_t, so the body is then just the quotes.
FakeAnswer FakeAnswer::Oversized(size_t bytes) {
  std::string body = "\"";
  body.append(bytes > 2 ? bytes - 2 : 0, 'x');
  body += "\"";
  return Json(std::move(body));
}

struct FakeAccountService::Server {
  httplib::Server http;
};

FakeAccountService::FakeAccountService() : server_(std::make_unique<Server>()) {
  httplib::Server& http = server_->http;
  http.set_tcp_nodelay(true);
  http.set_keep_alive_max_count(1);
  http.set_keep_alive_timeout(5);
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    llm::RecordedRequest recorded;
    recorded.method = req.method;
    // The target still has the query, while the path handed to Answer below does not; queued
    // answers are matched on the latter.
    recorded.path = req.target;
    recorded.body = req.body;
    for (const auto& [name, value] : req.headers) {
      // httplib puts these four into the header map itself; they describe the connection, not what
      // the client sent, so they stay out of the record.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
          name == "LOCAL_PORT") {
        continue;
      }
      recorded.headers.emplace_back(name, value);
    }
    FakeAnswer answer = Answer(recorded, req.path);
    res.status = answer.status;
    for (const auto& [name, value] : answer.headers) res.set_header(name, value);
    if (answer.status != 204) res.set_content(answer.body, answer.content_type.c_str());
  };
  http.Get(".*", handle);
  http.Post(".*", handle);
  http.Put(".*", handle);
  http.Patch(".*", handle);
  http.Delete(".*", handle);
  // Has to come before the thread starts: url() and the device-code answer read port_ without
  // waiting for it, and it is not written again afterwards.
  port_ = http.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    std::fprintf(stderr, "fake account service: cannot bind to 127.0.0.1\n");
    std::abort();
  }
  thread_ = std::thread([&http] { http.listen_after_bind(); });
  // stop() hangs when it comes before the listening thread runs.
  while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeAccountService::~FakeAccountService() {
  // listen_after_bind returns only once the server stops, so joining first would wait forever.
  server_->http.stop();
  thread_.join();
}

std::string FakeAccountService::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeAccountService::Enqueue(std::string path, FakeAnswer answer) {
  std::lock_guard<std::mutex> lock(mu_);
  queue_.push_back(Queued{std::move(path), std::move(answer)});
}

void FakeAccountService::SetProfile(std::string json) {
  std::lock_guard<std::mutex> lock(mu_);
  profile_ = std::move(json);
}

void FakeAccountService::AcceptTokens(std::set<std::string> tokens) {
  std::lock_guard<std::mutex> lock(mu_);
  check_tokens_ = true;
  tokens_ = std::move(tokens);
}

// Records the request before choosing, so refused and unknown ones count as well. The first queued
// entry for the path wins over everything below, the token check included: a queued 200 is
// returned even for a bearer token outside tokens_.
FakeAnswer FakeAccountService::Answer(const llm::RecordedRequest& request, std::string_view path) {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.emplace_back(std::string(path), request);
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->path == path) {
      FakeAnswer answer = std::move(it->answer);
      // Erasing invalidates the iterator, so the answer is moved out beforehand and the loop is
      // left at once.
      queue_.erase(it);
      return answer;
    }
  }
  if (path.starts_with("/app/v1/") && check_tokens_) {
    std::string bearer = request.Header("Authorization");
    // The prefix is 7 characters long, so "Bearer at" leaves "at" to look up.
    if (!bearer.starts_with("Bearer ") || tokens_.count(bearer.substr(7)) == 0) {
      return FakeAnswer::Json("{\"error\":\"unauthorized\"}", 401);
    }
  }
  if (path == "/oauth/device/code") {
    std::string base = "http://127.0.0.1:" + std::to_string(port_);
    return FakeAnswer::Json(
        "{\"device_code\":\"dev-1\",\"user_code\":\"ABCD-EFGH\",\"verification_uri\":\"" + base +
        "/device\",\"verification_uri_complete\":\"" + base +
        "/device?code=ABCD-EFGH\",\"expires_in\":600,\"interval\":5}");
  }
  if (path == "/oauth/token") return FakeAnswer::OAuthError("authorization_pending");
  if (path == "/oauth/revoke") return FakeAnswer::Json("{}");
  if (path == "/app/v1/me") return FakeAnswer::Json(profile_);
  if (path == "/app/v1/usage/windows") return FakeAnswer::Json("{\"windows\":[]}");
  if (path == "/app/v1/usage/daily") return FakeAnswer::Json("{\"days\":[]}");
  if (path.starts_with("/app/v1/workspace/")) return FakeAnswer::Json("{}");
  return FakeAnswer::Json("{\"error\":\"not found\"}", 404);
}

std::vector<llm::RecordedRequest> FakeAccountService::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<llm::RecordedRequest> out;
  for (const auto& [path, r] : requests_) out.push_back(r);
  return out;
}

std::vector<llm::RecordedRequest> FakeAccountService::RequestsTo(std::string_view path) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<llm::RecordedRequest> out;
  for (const auto& [p, r] : requests_) {
    if (p == path) out.push_back(r);
  }
  return out;
}

llm::RecordedRequest FakeAccountService::LastRequest(std::string_view path) const {
  // RequestsTo locks mu_ itself; locking here too would deadlock, as std::mutex is not recursive.
  std::vector<llm::RecordedRequest> all = RequestsTo(path);
  return all.empty() ? llm::RecordedRequest() : all.back();
}

size_t FakeAccountService::RequestCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

}  // namespace auth
