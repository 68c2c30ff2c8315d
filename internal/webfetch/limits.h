// The time limits of a fetch.
#ifndef VARNOC_INTERNAL_WEBFETCH_LIMITS_H_
#define VARNOC_INTERNAL_WEBFETCH_LIMITS_H_

#include <chrono>
#include <cstddef>

#include "platform/context.h"

namespace webfetch {

// The first 256 KiB of a body count; one byte more is read to tell whether
// it was longer.
constexpr size_t kMaxBodyBytes = 262144;

// At most this many requests per fetch: the requested one and four redirects.
constexpr int kMaxRequests = 5;

struct Limits {
  // Connecting to one pinned address.
  platform::Clock::duration connect = std::chrono::seconds(10);
  // The TLS handshake, from the connection to its end.
  platform::Clock::duration tls_handshake = std::chrono::seconds(10);
  // Waiting for the response headers once the request goes out.
  platform::Clock::duration response_headers = std::chrono::seconds(10);
  // The whole fetch: connections, redirects and reading the body.
  platform::Clock::duration exchange = std::chrono::seconds(20);
};

}  // namespace webfetch

#endif  // VARNOC_INTERNAL_WEBFETCH_LIMITS_H_
