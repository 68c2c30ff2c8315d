// Opening TCP connections to approved addresses.
#ifndef VARNOC_INTERNAL_WEBFETCH_DIAL_H_
#define VARNOC_INTERNAL_WEBFETCH_DIAL_H_

#include <cstdint>
#include <functional>

#include "platform/context.h"
#include "platform/netaddr.h"
#include "platform/result.h"

namespace webfetch {

// Opens a TCP connection to `ip` and `port` within `limit` under the
// context, giving the connected socket (the caller owns it).
using Dialer =
    std::function<platform::Result<int>(const platform::Context& ctx, const platform::IpAddr& ip,
                                        uint16_t port, platform::Clock::duration limit)>;

// The plain TCP dialer. Errors read "dial tcp <address>: connect: <reason>",
// "dial tcp <address>: i/o timeout" when the limit passes, and
// "dial tcp <address>: " with the context's error (wrapping it) when the
// context ends first.
platform::Result<int> DialTcp(const platform::Context& ctx, const platform::IpAddr& ip,
                              uint16_t port, platform::Clock::duration limit);

}  // namespace webfetch

#endif  // VARNOC_INTERNAL_WEBFETCH_DIAL_H_
