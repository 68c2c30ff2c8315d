// The addresses a fetch accepts.
#ifndef VARNOC_INTERNAL_WEBFETCH_URL_RULES_H_
#define VARNOC_INTERNAL_WEBFETCH_URL_RULES_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/netaddr.h"
#include "platform/result.h"
#include "platform/url.h"

namespace webfetch {

// The longest address accepted, in bytes.
constexpr size_t kMaxURLBytes = 2048;

// Parses and checks the address of a fetch, in this order (each failure
// wraps the fixed error named):
//   white space trimmed; empty: ErrInvalidURL ": no url";
//   longer than 2048 bytes: ErrInvalidURL ": the url is too long";
//   not parseable: ErrInvalidURL ": " and the parser's message;
//   longer than 2048 bytes once escaped as it is sent: ErrInvalidURL ": the
//   url is too long";
//   scheme not http or https: ErrInvalidURL ": %s is not a web address";
//   no host: ErrInvalidURL ": no host";
//   user information: ErrInvalidURL ": the url carries credentials";
//   a literal IP host that is not public: ErrBlockedAddress ": %s is not a
//   public address";
//   a port other than 80 or 443: ErrBlockedAddress ": port %s is not a web
//   port".
platform::Result<platform::Url> ParseURL(std::string_view raw);

// The IP address that a host name (without port and brackets) writes
// literally: the strict IPv4 and IPv6 forms and the older numeric IPv4 forms
// ("2130706433", "0x7f.1", "0177.0.0.1") that resolvers and HTTP clients
// read as addresses. An IPv6 address with a zone ("fe80::1%eth0") is
// returned with `*zoned` set.
std::optional<platform::IpAddr> LiteralAddress(std::string_view hostname, bool* zoned = nullptr);

// The scheme, "://" and the host part, with the port when one is written.
std::string OriginOf(const platform::Url& url);

}  // namespace webfetch

#endif  // VARNOC_INTERNAL_WEBFETCH_URL_RULES_H_
