// One HTTP GET over connections to pinned addresses only (libcurl).
//
// Every exchange has a transport of its own: no connection is reused or
// kept, no proxy is used (whatever the environment says) and redirects are
// not followed. The host's name is pinned to the approved addresses, and the
// socket hook refuses any other address before connecting; the dialer then
// tries the pinned addresses in order, keeping only the port of the address
// that was asked for. TLS checks the certificate against the host name.
#ifndef VARNOC_INTERNAL_WEBFETCH_EXCHANGE_H_
#define VARNOC_INTERNAL_WEBFETCH_EXCHANGE_H_

#include <functional>
#include <string>
#include <vector>

#include "internal/webfetch/dial.h"
#include "internal/webfetch/limits.h"
#include "platform/context.h"
#include "platform/netaddr.h"
#include "platform/result.h"
#include "platform/url.h"

namespace webfetch {

// The typed detail of a failed request ("Get "<url>": <cause>", wrapping the
// cause): `timeout` is set when the cause was one of the time limits.
struct RequestError {
  bool timeout = false;
};

// A request error around `cause`.
platform::Error MakeRequestError(std::string_view url, const platform::Error& cause, bool timeout);

struct ExchangeRequest {
  platform::Url url;
  std::vector<platform::IpAddr> pinned;  // approved, in the order to try
  Dialer dialer;                         // empty: DialTcp
  Limits limits;
  // Asked once the final response headers are in; the body is read only
  // when it says so (otherwise the connection is closed at once).
  std::function<bool(int status, const std::string& content_type, const std::string& location)>
      wants_body;
};

struct ExchangeResponse {
  int status = 0;
  std::string content_type;  // the first Content-Type header, or empty
  std::string location;      // the first Location header, or empty
  std::string body;          // at most kMaxBodyBytes + 1 bytes
};

// Runs the exchange under `ctx`, whose end (cancellation or deadline) stops
// it at once. The TLS handshake and the wait for response headers are held
// to their limits. Failures are request errors, except that a connection
// refused by the pinning rules is (wrapped in a request error) a blocked
// address.
platform::Result<ExchangeResponse> RunExchange(const platform::Context& ctx,
                                               const ExchangeRequest& request);

}  // namespace webfetch

#endif  // VARNOC_INTERNAL_WEBFETCH_EXCHANGE_H_
