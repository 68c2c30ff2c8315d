// FakeAccountService: a real HTTP server on 127.0.0.1 that stands in for the
// account service in tests: device code, token, revocation, profile, usage
// and workspace endpoints, each scripted per test.
//
//   auth::FakeAccountService service;
//   service.Enqueue("/oauth/token", auth::FakeAnswer::OAuthError("slow_down"));
//   service.Enqueue("/oauth/token", auth::FakeAnswer::TokenAnswer("at", "rt", 3600));
//   ... auth::PollDeviceGrant(ctx, service.url(), "dev-1") ...
//   llm::RecordedRequest r = service.LastRequest("/oauth/token");
//
// Each request is recorded and answered with the first answer queued for
// its path (without the query); without one, the endpoint's default: a
// device grant for "/oauth/device/code", a pending answer for
// "/oauth/token", {} for "/oauth/revoke", the profile of SetProfile for
// "/app/v1/me", {"windows":[]} and {"days":[]} for the usage reports, and
// {} for anything under "/app/v1/workspace/". Requests under "/app/v1/"
// carrying a bearer token not accepted by AcceptTokens (when it was called)
// get 401. Other paths answer 404.
//
// Thread-safe: the server answers on threads of its own.
#ifndef VARNOC_DESKTOP_INTERNAL_AUTH_FAKE_ACCOUNT_SERVICE_H_
#define VARNOC_DESKTOP_INTERNAL_AUTH_FAKE_ACCOUNT_SERVICE_H_

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/llm/fake_gateway.h"

namespace auth {

struct FakeAnswer {
  int status = 200;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  static FakeAnswer Json(std::string body, int status = 200);
  // {"error": code} with status 400.
  static FakeAnswer OAuthError(std::string_view code, int status = 400);
  // {"access_token", "refresh_token", "token_type":"Bearer", "expires_in"}.
  static FakeAnswer TokenAnswer(std::string_view access, std::string_view refresh,
                                int64_t expires_in);
  // A redirect to `location` with status 302.
  static FakeAnswer Redirect(std::string location);
  // 204 with no body.
  static FakeAnswer NoContent();
  // A JSON string of `bytes` bytes in all (quotes included).
  static FakeAnswer Oversized(size_t bytes);
};

class FakeAccountService {
 public:
  // Starts listening on 127.0.0.1 at a free port.
  FakeAccountService();
  ~FakeAccountService();
  FakeAccountService(const FakeAccountService&) = delete;
  FakeAccountService& operator=(const FakeAccountService&) = delete;

  // "http://127.0.0.1:<port>"
  std::string url() const;

  // Queues an answer for the next request to `path`.
  void Enqueue(std::string path, FakeAnswer answer);
  // The answer of "/app/v1/me" when none is queued.
  void SetProfile(std::string json);
  // Only these bearer tokens pass under "/app/v1/"; others get 401.
  void AcceptTokens(std::set<std::string> tokens);

  std::vector<llm::RecordedRequest> Requests() const;
  // The requests to one path (without the query), in order.
  std::vector<llm::RecordedRequest> RequestsTo(std::string_view path) const;
  // The last request to `path`; an empty record when there was none.
  llm::RecordedRequest LastRequest(std::string_view path) const;
  size_t RequestCount() const;

 private:
  struct Server;
  struct Queued {
    std::string path;
    FakeAnswer answer;
  };

  FakeAnswer Answer(const llm::RecordedRequest& request, std::string_view path);

  std::unique_ptr<Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::deque<Queued> queue_;
  std::string profile_ = "{\"id\":42,\"name\":\"Ada\",\"email\":\"ada@example.com\"}";
  bool check_tokens_ = false;
  std::set<std::string> tokens_;
  // Each request with its path without the query.
  std::vector<std::pair<std::string, llm::RecordedRequest>> requests_;
};

}  // namespace auth

#endif  // VARNOC_DESKTOP_INTERNAL_AUTH_FAKE_ACCOUNT_SERVICE_H_
