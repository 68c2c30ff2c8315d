// Package fakes: the fake model gateway (llm::FakeGateway) and the fake
// account service (auth::FakeAccountService) of the browser tests, scripted
// from another process over a control endpoint of their own on 127.0.0.1.
//
//   fakes::Fakes fakes;                      // all three servers listening
//   fakes::ControlServer control(&fakes);
//   platform::Result<int> port = control.Bind(0);
//   std::thread serving([&] { control.Run(); });
//   ... control.Stop(); serving.join();
//
// The control routes (JSON bodies; every answer is JSON):
//   GET  /health               {"ok":true}
//   POST /gateway/enqueue      a reply (below) with "path" ("" or missing:
//                              any path) and "match" ("" or missing: any
//                              body), queued for the next request to that
//                              path whose body contains the match text
//                              (requests sent side by side, such as the
//                              workers of one wave, each take their own)
//   POST /gateway/default      a reply with "path" that answers every
//                              request to that path finding no queued reply
//                              ("" or missing: any path); later ones replace
//   POST /gateway/release      {"count": n}: n held pieces go (default 1)
//   GET  /gateway/requests     {"requests": [recorded request...]}
//   POST /auth/enqueue         {"path", "status", "contentType", "headers",
//                              "body"} queued for the next request to path
//   POST /auth/profile         {"profile": value}: the default of /app/v1/me
//   POST /auth/accept-tokens   {"tokens": [text...]}
//   GET  /auth/requests        {"requests": [recorded request...]}
// A recorded request is {"method", "path", "headers": {name: value}, "body"}.
//
// A gateway reply: {"status" (200), "contentType", "headers": {name: value},
// "body", "events": [payload...], "gapMs", "done" (true), "pieces":
// [{"data", "delayMs", "waitForRelease"}...], "holdOpen"}. "events" makes an
// event stream of "data: <payload>" frames (a payload that is not a string
// is written as JSON), then "data: [DONE]" unless "done" is false; "pieces"
// are written exactly as given. A "body" that is not a string is written as
// JSON. A bad control request answers 400 {"error": text}.
#ifndef VARNOC_DESKTOP_FAKES_CONTROL_H_
#define VARNOC_DESKTOP_FAKES_CONTROL_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "desktop/internal/auth/fake_account_service.h"
#include "internal/llm/fake_gateway.h"
#include "platform/json.h"
#include "platform/result.h"

namespace httplib {
class Server;
}

namespace fakes {

// A gateway reply from its JSON description (see above).
platform::Result<llm::FakeReply> DecodeReply(const platform::Json& spec);
// An account-service answer from its JSON description.
platform::Result<auth::FakeAnswer> DecodeAnswer(const platform::Json& spec);
// Recorded requests as {"requests": [...]}.
std::string EncodeRequests(const std::vector<llm::RecordedRequest>& requests);

// The two fakes, with the gateway's per-path default replies.
class Fakes {
 public:
  Fakes();
  llm::FakeGateway& gateway() { return gateway_; }
  auth::FakeAccountService& account_service() { return accounts_; }
  void SetDefaultReply(std::string path, llm::FakeReply reply);

 private:
  llm::FakeGateway gateway_;
  auth::FakeAccountService accounts_;
  std::mutex mu_;
  std::map<std::string, llm::FakeReply> defaults_;  // guarded by mu_
};

class ControlServer {
 public:
  explicit ControlServer(Fakes* fakes);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Binds 127.0.0.1:port (0: any free port) and gives the port bound.
  platform::Result<int> Bind(int port);
  // Serves until Stop.
  void Run();
  // Safe from any thread, also before Run has started.
  void Stop();

 private:
  Fakes* fakes_;
  std::unique_ptr<httplib::Server> server_;
};

}  // namespace fakes

#endif  // VARNOC_DESKTOP_FAKES_CONTROL_H_
