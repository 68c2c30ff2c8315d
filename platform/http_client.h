// A small HTTP client over libcurl, with answers whose bodies are read as a
// stream.
//
//   HttpClient client(HttpClientOptions{.timeout = std::chrono::seconds(300)});
//   auto req = NewHttpRequest("POST", url, body);
//   if (!req.ok()) return req.error();
//   req->headers.Set("Content-Type", "application/json");
//   auto res = client.Send(ctx, *req);          // returns once the head is in
//   if (!res.ok()) return res.error();
//   LineReader lines(&(*res)->body(), 64 << 10, 4 << 20);
//   while (lines.Next()) use(lines.line());
//   if (lines.error()) ...
//
// One exchange is bound to the context given to Send and to the client's
// overall limit until its response is closed (or destroyed): cancelling the
// context ends a pending Send or Read at once, and the connection is closed.
// The reading happens on the caller's thread; nothing runs in the
// background between two reads.
//
// A request that went out on a pooled connection which the server closed
// or reset before answering anything (the server dropping an idle
// connection just as it is reused) is sent again, whole, on another
// connection. A fresh connection that ends without an answer is a failure
// ("Empty reply from server"): the server may have acted on the request.
//
// Transport failures are errors in the form `Post "http://host/path": why`
// (the method with only its first letter in upper case, the quoted
// address, then the reason); a cancelled context and the time limit are
// recognisable with Is(ErrCanceled()), Is(ErrDeadlineExceeded()) and
// Is(ErrHttpTimeout()). Read failures carry the reason alone.
#ifndef VARNOC_PLATFORM_HTTP_CLIENT_H_
#define VARNOC_PLATFORM_HTTP_CLIENT_H_

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/result.h"

namespace platform {

// The standard reason phrase of an HTTP status code ("Not Found", "Too Many
// Requests"), or the empty text for a code without one.
std::string_view HttpStatusText(int code);

// The fixed error of an exchange that outlasted the client's overall limit.
const Error& ErrHttpTimeout();
// The fixed error of a line longer than a LineReader's maximum.
const Error& ErrLineTooLong();

// Header fields in the order they were set; names compare without regard to
// ASCII letter case.
class HttpHeaders {
 public:
  // Replaces every earlier value of `name` by this one.
  void Set(std::string_view name, std::string_view value);
  // Adds one more value of `name`.
  void Add(std::string_view name, std::string_view value);
  void Remove(std::string_view name);
  // The first value of `name`, or the empty text.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // All values of `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;

  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

struct HttpRequest {
  std::string method;
  std::string url;
  HttpHeaders headers;
  // The body; none for requests without one (a GET). An empty body is sent
  // as "Content-Length: 0".
  std::optional<std::string> body;
};

// A request after checking that the method is an HTTP token and that the
// address parses as an absolute http or https URL. Failures read like
// `invalid method "GE T"` or `parse "ht tp://x": <reason>`.
Result<HttpRequest> NewHttpRequest(std::string_view method, std::string_view url,
                                   std::optional<std::string> body = std::nullopt);

// A source of body bytes.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads at most `n` bytes into `buf`, waiting until some bytes are there;
  // 0 means the end of the body. After a failure every later call fails the
  // same way.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Stops the reading early and releases what the source holds (for an
  // exchange: its connection); later reads give the end of the body.
  virtual void Close() {}
};

// A body held in memory, handed out in pieces of at most `piece_bytes`
// bytes (0: as much as the caller asks for). For tests, fuzzing and
// benchmarks of body readers.
class StringBodyReader : public BodyReader {
 public:
  explicit StringBodyReader(std::string data, size_t piece_bytes = 0)
      : data_(std::move(data)), piece_bytes_(piece_bytes) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t piece_bytes_;
  size_t pos_ = 0;
};

// Splits a body into lines. A line ends at a line feed, which is not part of
// it, and a carriage return just before the line feed is dropped; a last line
// without a line feed counts too (a carriage return ending it is dropped as
// well). The buffer starts at `initial_bytes` and
// doubles as needed up to `max_line_bytes`; a longer line ends the reading
// with ErrLineTooLong().
//
// With `padding`, every line is followed in memory by at least `padding`
// readable bytes of unspecified content (the rest of what was read, then
// filler), so that a parser that reads a little past the end of its input,
// such as simdjson, can read a line where it lies.
class LineReader {
 public:
  LineReader(BodyReader* source, size_t initial_bytes, size_t max_line_bytes, size_t padding = 0);

  // Moves to the next line; false at the end of the body or on a failure.
  bool Next();
  // The current line, valid until the next call of Next.
  std::string_view line() const { return line_; }
  // Empty after the plain end of the body; otherwise why the reading stopped.
  const Error& error() const { return error_; }

 private:
  BodyReader* source_;
  size_t max_line_bytes_;
  size_t padding_;
  std::string buf_;  // room_ bytes to fill, then padding_ bytes never filled
  size_t room_ = 0;
  size_t start_ = 0;  // first unread byte in buf_
  size_t end_ = 0;    // one past the last filled byte in buf_
  bool eof_ = false;
  std::string_view line_;
  Error error_;
};

// The answer of one exchange: status, header fields of the final answer
// (after any redirects) and the body as a stream.
class HttpResponse {
 public:
  HttpResponse(int status, HttpHeaders headers, std::unique_ptr<BodyReader> body);
  ~HttpResponse();
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  int status() const { return status_; }
  const HttpHeaders& headers() const { return headers_; }
  BodyReader& body() { return *body_; }

  // Appends at most `max_bytes` bytes of the body to `*out`; gives the read
  // failure, if any (what was read before it stays in `*out`).
  Error ReadAtMost(size_t max_bytes, std::string* out);

  // Ends the exchange, closing the connection when the body was not read to
  // its end. Reading afterwards gives the end of the body. The destructor
  // does the same.
  void Close();

 private:
  int status_;
  HttpHeaders headers_;
  std::unique_ptr<BodyReader> body_;
};

struct HttpClientOptions {
  // The limit of one whole exchange, from connecting to the last byte of the
  // body; zero means none.
  Clock::duration timeout{0};
  // The limit for connecting (all addresses and the TLS handshake
  // together); zero means libcurl's default.
  Clock::duration connect_timeout{0};
  // Follow redirects (at most `max_redirects`); when off, a redirect is
  // answered to the caller as it came.
  bool follow_redirects = true;
  int max_redirects = 10;
  // When off, every exchange opens a connection of its own and closes it at
  // the end; when on, connections are pooled across the process.
  bool reuse_connections = true;
  // Hosts reached without a proxy (CURLOPT_NOPROXY); "*" never uses a proxy.
  // Empty: the proxy settings of the environment apply ("http_proxy",
  // "no_proxy", ...), except that loopback hosts are never proxied.
  std::string no_proxy;
  // Fixed name resolutions, each "host:port:address[,address...]"
  // (CURLOPT_RESOLVE).
  std::vector<std::string> resolve;
  // Asked for every address about to be connected to, after resolution;
  // false refuses the address (the connection attempt fails).
  std::function<bool(const sockaddr* address, socklen_t length)> allow_address;
  // Called at least every 100 ms while an exchange waits or reads; a
  // non-empty error ends the exchange with that error (for limits of the
  // caller's own, such as a limit on the time to the head).
  std::function<Error()> watchdog;
  // Called with the libcurl easy handle (a CURL*) after every other option
  // has been set, for options this struct does not cover.
  std::function<void(void* curl_easy)> configure;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});

  // Sends the request and waits for the head of the final answer; the body
  // is then read from the response. Any status counts as an answer.
  Result<std::unique_ptr<HttpResponse>> Send(const Context& ctx, const HttpRequest& request) const;

  const HttpClientOptions& options() const { return options_; }

 private:
  HttpClientOptions options_;
};

}  // namespace platform

#endif  // VARNOC_PLATFORM_HTTP_CLIENT_H_
