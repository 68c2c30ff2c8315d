// IP addresses and networks.
//
// IpAddr holds an IPv4 address (4 bytes) or an IPv6 address (16 bytes); the
// two are distinct forms, so an IPv4-mapped IPv6 address (::ffff:a.b.c.d) is
// an IPv6 address until Unmap() turns it into its IPv4 form. IpPrefix is a
// network in CIDR form that contains only addresses of its own form.
#ifndef VARNOC_PLATFORM_NETADDR_H_
#define VARNOC_PLATFORM_NETADDR_H_

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

class IpAddr {
 public:
  // The invalid address (neither form).
  IpAddr() = default;

  static IpAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IpAddr V4(const std::array<uint8_t, 4>& bytes);
  static IpAddr V6(const std::array<uint8_t, 16>& bytes);

  bool valid() const { return size_ != 0; }
  bool is4() const { return size_ == 4; }
  bool is6() const { return size_ == 16; }
  // 4, 16, or 0 for the invalid address.
  int size() const { return size_; }
  // The address bytes in network order; only the first size() count.
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }

  // True for an IPv6 address of the form ::ffff:a.b.c.d.
  bool IsV4Mapped() const;
  // The IPv4 form of an IPv4-mapped address; every other address unchanged.
  IpAddr Unmap() const;

  // "192.0.2.1"; IPv6 in the canonical compressed form of RFC 5952
  // ("2001:db8::1", "::ffff:192.0.2.1" for mapped addresses); "" when invalid.
  std::string ToString() const;

  bool operator==(const IpAddr& other) const = default;

 private:
  std::array<uint8_t, 16> bytes_{};
  int size_ = 0;
};

// Parses the strict text forms: dotted decimal IPv4 with exactly four parts
// of 0..255 and no leading zeros, or IPv6 (with "::" compression and an
// optional dotted IPv4 tail). No brackets, no zone. Nothing on failure.
std::optional<IpAddr> ParseIp(std::string_view text);

// Parses the older numeric IPv4 forms that inet_aton(3), resolvers and
// browsers accept: one to four parts separated by dots, each decimal, octal
// (leading 0) or hexadecimal (leading 0x), the last part filling the
// remaining bytes ("2130706433", "0177.0.0.1", "0x7f.1"). The strict dotted
// form is accepted as well. Nothing on failure.
std::optional<IpAddr> ParseIPv4Numeric(std::string_view text);

// An address joined with a port: "192.0.2.1:80", "[2001:db8::1]:443".
std::string JoinHostPort(std::string_view host, uint16_t port);

// The address of a socket address of family AF_INET or AF_INET6 (invalid
// otherwise), and the port in host order.
IpAddr IpFromSockaddr(const sockaddr* sa, uint16_t* port = nullptr);
// Fills `out` for the address and port; returns the length used.
socklen_t SockaddrFromIp(const IpAddr& ip, uint16_t port, sockaddr_storage* out);

class IpPrefix {
 public:
  IpPrefix() = default;
  IpPrefix(IpAddr addr, int bits);

  const IpAddr& addr() const { return addr_; }
  int bits() const { return bits_; }

  // True when `ip` has this network's form and lies inside it.
  bool Contains(const IpAddr& ip) const;

  // "10.0.0.0/8".
  std::string ToString() const;

 private:
  IpAddr addr_;  // with the host bits cleared
  int bits_ = 0;
};

// Parses "address/bits" (strict address forms). Errors read
// "invalid CIDR address: <text>".
Result<IpPrefix> ParseCidr(std::string_view text);

}  // namespace platform

#endif  // VARNOC_PLATFORM_NETADDR_H_
