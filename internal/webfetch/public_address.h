// Which IP addresses a fetch may connect to.
#ifndef VARNOC_INTERNAL_WEBFETCH_PUBLIC_ADDRESS_H_
#define VARNOC_INTERNAL_WEBFETCH_PUBLIC_ADDRESS_H_

#include <optional>
#include <string_view>
#include <vector>

#include "platform/netaddr.h"

namespace webfetch {

// The networks that are not public: loopback, private, unique local,
// link-local, shared (carrier-grade NAT), this network, unspecified,
// multicast, reserved, documentation, benchmarking, the IETF protocol blocks
// and the other special-purpose blocks that are not globally reachable.
const std::vector<platform::IpPrefix>& BlockedRanges();

// Globally reachable blocks inside the blocked ranges (anycast services in
// 192.0.0.0/24 and 2001::/23).
const std::vector<platform::IpPrefix>& ReachableExceptions();

// The two NAT64 prefixes, 64:ff9b::/96 and 64:ff9b:1::/48.
const std::vector<platform::IpPrefix>& Nat64Prefixes();

// The IPv4 address in the last four bytes of an IPv6 address inside one of
// the NAT64 prefixes.
std::optional<platform::IpAddr> TranslatedIPv4(const platform::IpAddr& ip);

// The IPv4 address that an IPv6 address carries: NAT64 (as above), 6to4
// (2002::/16, bytes 2..5) or IPv4-compatible (::/96, the last four bytes).
std::optional<platform::IpAddr> EmbeddedIPv4(const platform::IpAddr& ip);

// True when a fetch may connect to `ip`. IPv4-mapped addresses are judged in
// their IPv4 form; an IPv6 address that carries an IPv4 address is public
// only when that IPv4 address is public too.
bool IsPublic(const platform::IpAddr& ip);

// Parses a built-in range; a range that does not parse stops the program
// with "webfetch: bad built-in range <text>: <reason>".
platform::IpPrefix MustParseCidr(std::string_view text);

}  // namespace webfetch

#endif  // VARNOC_INTERNAL_WEBFETCH_PUBLIC_ADDRESS_H_
