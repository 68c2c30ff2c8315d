// In-process HTTP: the request a handler serves, the writer it answers
// through, and the handler type.
//
//   void Health(platform::ResponseWriter& w, platform::ServerRequest& r) {
//     w.headers().Set("Content-Type", "application/json");
//     w.WriteHeader(200);
//     w.Write("{\"ok\":true}\n");
//   }
//
// Nothing here opens a socket: the window hands each request of the page to a
// handler, tests use the in-memory client (platform/http_testing.h), and the
// test harness adapts a loopback server. Each request is served on a task of
// its own; a handler may block (a streamed answer waits for its events) and
// must return soon after the request's context ends, which happens when the
// page abandons the request.
#ifndef VARNOC_PLATFORM_HTTP_HANDLER_H_
#define VARNOC_PLATFORM_HTTP_HANDLER_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/http_client.h"
#include "platform/result.h"

namespace platform {

// HttpHeaders and HttpStatusText are those of the client (platform/http_client.h).
struct ServerRequest {
  std::string method;     // "GET", "POST", ... as sent
  std::string path;       // as sent, percent escapes kept, no query ("/" at least)
  std::string raw_query;  // without "?"
  HttpHeaders headers;
  // Absent when the request carries no body at all; present (perhaps empty)
  // when it does. Over HTTP a request carries one when it has a
  // Content-Length (0 included) or a Transfer-Encoding.
  std::optional<std::string> body;
  // Ends when the client abandons the request.
  Context context;

  // The value of a wildcard of the pattern that matched (see ServeMux),
  // percent escapes decoded; "" when the pattern has no such wildcard.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);

 private:
  std::vector<std::pair<std::string, std::string>> path_values_;
};

// How a handler answers. Headers are sent with the status: changes to
// headers() after WriteHeader (or the first Write) are not seen. Writes go
// out in order; Flush hands what was written so far to the client at once.
// A writer is used by one task at a time.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  virtual HttpHeaders& headers() = 0;
  // Sends the status with the headers. Only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body, sending status 200 first when none was sent. Fails
  // when the client is gone.
  virtual Status Write(std::string_view bytes) = 0;
  // Delivers everything written so far.
  virtual Status Flush() = 0;
};

using HttpHandler = std::function<void(ResponseWriter&, ServerRequest&)>;

// The plain-text error answer: "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", the status and `text` with a line break.
void WriteHttpError(ResponseWriter& w, int status, std::string_view text);

// Decodes %XX escapes; a malformed escape is kept as written.
std::string UnescapePath(std::string_view escaped);

}  // namespace platform

#endif  // VARNOC_PLATFORM_HTTP_HANDLER_H_
