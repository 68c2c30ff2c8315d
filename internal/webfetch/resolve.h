// Looking up the addresses of a host and approving them.
#ifndef VARNOC_INTERNAL_WEBFETCH_RESOLVE_H_
#define VARNOC_INTERNAL_WEBFETCH_RESOLVE_H_

#include <functional>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/netaddr.h"
#include "platform/result.h"

namespace webfetch {

// Looks a host name up for IPv4 and IPv6 addresses under a context.
using Lookup = std::function<platform::Result<std::vector<platform::IpAddr>>(
    const platform::Context& ctx, const std::string& host)>;

// The system's resolver (getaddrinfo), run on a helper thread so that the
// context can end the wait. Errors read "lookup <host>: <reason>".
platform::Result<std::vector<platform::IpAddr>> SystemLookup(const platform::Context& ctx,
                                                             const std::string& host);

// The addresses a fetch may connect to for `host` (without port and
// brackets), in the order of the lookup's answer:
//   a literal address is the only one when public, else ErrBlockedAddress
//   ": %s is not a public address";
//   a failed lookup: ErrBlockedAddress ": %s could not be resolved: %v";
//   any address of the answer that is not public refuses the whole host:
//   ErrBlockedAddress ": %s resolves to a private address (%s)";
//   an empty answer: ErrBlockedAddress ": %s resolved to nothing".
// An empty `lookup` means SystemLookup.
platform::Result<std::vector<platform::IpAddr>> Resolve(const platform::Context& ctx,
                                                        const std::string& host,
                                                        const Lookup& lookup);

}  // namespace webfetch

#endif  // VARNOC_INTERNAL_WEBFETCH_RESOLVE_H_
