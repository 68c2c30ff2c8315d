#include "internal/webfetch/public_address.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

namespace webfetch {
namespace {

using platform::IpAddr;
using platform::IpPrefix;

std::vector<IpPrefix> ParseAll(std::initializer_list<std::string_view> texts) {
  std::vector<IpPrefix> out;
  for (std::string_view text : texts) out.push_back(MustParseCidr(text));
  return out;
}

bool AnyContains(const std::vector<IpPrefix>& ranges, const IpAddr& ip) {
  for (const IpPrefix& range : ranges) {
    if (range.Contains(ip)) return true;
  }
  return false;
}

bool IsBlocked(const IpAddr& ip) {
  return AnyContains(BlockedRanges(), ip) && !AnyContains(ReachableExceptions(), ip);
}

IpAddr V4At(const IpAddr& ip, int offset) {
  const auto& b = ip.bytes();
  return IpAddr::V4(b[offset], b[offset + 1], b[offset + 2], b[offset + 3]);
}

}  // namespace

platform::IpPrefix MustParseCidr(std::string_view text) {
  auto prefix = platform::ParseCidr(text);
  if (!prefix.ok()) {
    std::fprintf(stderr, "webfetch: bad built-in range %.*s: %s\n", static_cast<int>(text.size()),
                 text.data(), prefix.error().text().c_str());
    std::abort();
  }
  return *prefix;
}

const std::vector<IpPrefix>& BlockedRanges() {
  static const std::vector<IpPrefix> ranges = ParseAll({
      "127.0.0.0/8",      // IPv4 loopback
      "::1/128",          // IPv6 loopback
      "10.0.0.0/8",       // private (RFC 1918)
      "172.16.0.0/12",    // private (RFC 1918)
      "192.168.0.0/16",   // private (RFC 1918)
      "fc00::/7",         // IPv6 unique local
      "169.254.0.0/16",   // IPv4 link-local
      "fe80::/10",        // IPv6 link-local
      "100.64.0.0/10",    // shared address space (carrier-grade NAT)
      "0.0.0.0/8",        // this network
      "::/128",           // IPv6 unspecified
      "224.0.0.0/4",      // IPv4 multicast
      "240.0.0.0/4",      // IPv4 reserved, broadcast included
      "ff00::/8",         // IPv6 multicast
      "192.0.2.0/24",     // documentation
      "198.51.100.0/24",  // documentation
      "203.0.113.0/24",   // documentation
      // Further blocks that are not globally reachable.
      "192.0.0.0/24",    // IETF protocol assignments
      "198.18.0.0/15",   // benchmarking
      "64:ff9b:1::/48",  // local-use IPv4/IPv6 translation
      "100::/64",        // discard-only
      "100:0:0:1::/64",  // dummy prefix
      "2001::/23",       // IETF protocol assignments (Teredo, benchmarking, ORCHID)
      "2001:db8::/32",   // documentation
      "3fff::/20",       // documentation
      "5f00::/16",       // segment routing SIDs
      "fec0::/10",       // site-local (deprecated)
  });
  return ranges;
}

const std::vector<IpPrefix>& ReachableExceptions() {
  static const std::vector<IpPrefix> ranges = ParseAll({
      "192.0.0.9/32",     // port control protocol anycast
      "192.0.0.10/32",    // traversal using relays around NAT anycast
      "2001:1::1/128",    // port control protocol anycast
      "2001:1::2/128",    // traversal using relays around NAT anycast
      "2001:1::3/128",    // DNS-SD service registration protocol anycast
      "2001:3::/32",      // AMT
      "2001:4:112::/48",  // AS112-v6
      "2001:20::/28",     // ORCHIDv2
      "2001:30::/28",     // drone remote ID
  });
  return ranges;
}

const std::vector<IpPrefix>& Nat64Prefixes() {
  static const std::vector<IpPrefix> ranges = ParseAll({"64:ff9b::/96", "64:ff9b:1::/48"});
  return ranges;
}

std::optional<IpAddr> TranslatedIPv4(const IpAddr& ip) {
  if (!ip.is6() || !AnyContains(Nat64Prefixes(), ip)) return std::nullopt;
  return V4At(ip, 12);
}

std::optional<IpAddr> EmbeddedIPv4(const IpAddr& ip) {
  if (auto v4 = TranslatedIPv4(ip)) return v4;
  if (!ip.is6()) return std::nullopt;
  static const IpPrefix six_to_four = MustParseCidr("2002::/16");
  static const IpPrefix compatible = MustParseCidr("::/96");
  if (six_to_four.Contains(ip)) return V4At(ip, 2);
  if (compatible.Contains(ip)) return V4At(ip, 12);
  return std::nullopt;
}

bool IsPublic(const IpAddr& ip) {
  if (!ip.valid()) return false;
  IpAddr judged = ip.Unmap();
  if (auto v4 = EmbeddedIPv4(judged)) {
    if (IsBlocked(*v4)) return false;
  }
  return !IsBlocked(judged);
}

}  // namespace webfetch
