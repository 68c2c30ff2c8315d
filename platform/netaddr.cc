/*
 * Converts IP addresses, prefixes and socket addresses to and from text and each other. ParseIp
 * takes the strict notations and ParseIPv4Numeric the loose IPv4 ones; both give an IpAddr, which
 * holds its bytes in network order and a size of 4 or 16. ParseCidr builds on ParseIp and gives an
 * IpPrefix, which clears the host bits when it is made. An IPv4 address and its mapped IPv6 form
 * are different addresses until Unmap is called.
 */
#include "platform/netaddr.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <cstring>
#include <vector>

#include "platform/text.h"

namespace platform {

IpAddr IpAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return V4({a, b, c, d}); }

IpAddr IpAddr::V4(const std::array<uint8_t, 4>& bytes) {
  IpAddr ip;
  std::memcpy(ip.bytes_.data(), bytes.data(), 4);
  ip.size_ = 4;
  return ip;
}

IpAddr IpAddr::V6(const std::array<uint8_t, 16>& bytes) {
  IpAddr ip;
  ip.bytes_ = bytes;
  ip.size_ = 16;
  return ip;
}

// The mapped form is ten zero bytes, two of 0xff, then the IPv4 address in bytes 12 to 15.
bool IpAddr::IsV4Mapped() const {
  if (!is6()) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[10] == 0xff && bytes_[11] == 0xff;
}

IpAddr IpAddr::Unmap() const {
  if (!IsV4Mapped()) return *this;
  return V4(bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
}

std::string IpAddr::ToString() const {
  if (is4()) return fmt::format("{}.{}.{}.{}", bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
  if (!is6()) return "";
  if (IsV4Mapped()) {
    return fmt::format("::ffff:{}.{}.{}.{}", bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
  }
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i)
    groups[i] = static_cast<uint16_t>(bytes_[2 * i] << 8 | bytes_[2 * i + 1]);
  // The longest run of two or more zero groups (the first of equal runs) becomes "::".
  int best_start = -1, best_len = 0;
  // The index moves inside the loop, past a whole run at once. In 1:0:0:2:0:0:0:3 the run of two
  // at index 1 is found first, then replaced by the run of three at 4, which gives 1:0:0:2::3.
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // The loop's own ++i takes the last step past the run.
      i += best_len - 1;
      continue;
    }
    // The "::" already ends in a colon, so the group after it gets none.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

namespace {

// Strict dotted decimal: four parts of 1-3 digits, no leading zeros, <= 255.
std::optional<std::array<uint8_t, 4>> ParseDottedQuad(std::string_view text) {
  std::array<uint8_t, 4> out{};
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    size_t start = pos;
    int value = 0;
    // Up to four digits are read, one more than allowed, so 1234 is noticed as too long while
    // value stays small.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 4) {
      value = value * 10 + (text[pos] - '0');
      ++pos;
    }
    size_t digits = pos - start;
    if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
    // ParseIPv4Numeric would read 010 as 8, so the strict form refuses it rather than take it as
    // 10.
    if (digits > 1 && text[start] == '0') return std::nullopt;
    out[part] = static_cast<uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

// Fills the bytes from the front as if "::" took no room, remembers where it stood, and moves the
// bytes behind it to the end afterwards.
std::optional<std::array<uint8_t, 16>> ParseIPv6(std::string_view text) {
  std::array<uint8_t, 16> out{};
  int filled = 0;     // bytes written
  int ellipsis = -1;  // byte index where "::" stands
  size_t pos = 0;
  if (text.size() >= 2 && text[0] == ':' && text[1] == ':') {
    ellipsis = 0;
    pos = 2;
    if (pos == text.size()) return out;  // "::"
  }
  while (pos < text.size()) {
    if (filled == 16) return std::nullopt;
    // One group of up to four hex digits, or a dotted IPv4 tail.
    size_t start = pos;
    int value = 0;
    while (pos < text.size() && HexDigitValue(text[pos]) >= 0 && pos - start < 5) {
      value = value * 16 + HexDigitValue(text[pos]);
      ++pos;
    }
    size_t digits = pos - start;
    // The digits just read were the start of a dotted tail, so it is parsed again from start. It
    // needs four free bytes, and ParseDottedQuad refuses anything after it, so it is also the end
    // of the text.
    if (pos < text.size() && text[pos] == '.') {
      if (filled > 12) return std::nullopt;
      auto v4 = ParseDottedQuad(text.substr(start));
      if (!v4) return std::nullopt;
      std::memcpy(out.data() + filled, v4->data(), 4);
      filled += 4;
      pos = text.size();
      break;
    }
    if (digits == 0 || digits > 4) return std::nullopt;
    out[filled] = static_cast<uint8_t>(value >> 8);
    out[filled + 1] = static_cast<uint8_t>(value);
    filled += 2;
    if (pos == text.size()) break;
    if (text[pos] != ':') return std::nullopt;
    ++pos;
    if (pos < text.size() && text[pos] == ':') {
      // With a second "::" the length of each gap would be unknown.
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = filled;
      ++pos;
      if (pos == text.size()) break;
    } else if (pos == text.size()) {
      return std::nullopt;  // trailing single colon
    }
  }
  if (ellipsis < 0) {
    if (filled != 16) return std::nullopt;
    return out;
  }
  if (filled == 16) return std::nullopt;  // "::" must stand for at least one group
  // For 1::2:3 filled is 6 and ellipsis is 2, so 4 tail bytes move to 12-15 and bytes 2-11 are
  // cleared. The two ranges can overlap, hence memmove.
  int tail = filled - ellipsis;
  std::memmove(out.data() + 16 - tail, out.data() + ellipsis, tail);
  std::memset(out.data() + ellipsis, 0, 16 - tail - ellipsis);
  return out;
}

// Parses one part of the numeric IPv4 forms: decimal, octal or hexadecimal.
std::optional<uint64_t> ParseNumericPart(std::string_view part) {
  if (part.empty()) return std::nullopt;
  // The prefix picks the base: 0x1f is 31 and 017 is 15, while a single 0 stays decimal.
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
    if (part.empty()) return std::nullopt;
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  uint64_t value = 0;
  for (char c : part) {
    int digit = HexDigitValue(c);
    // HexDigitValue also knows the digits above the base, so 08 is refused here.
    if (digit < 0 || digit >= base) return std::nullopt;
    value = value * base + digit;
    // Checked after each digit, long before value could overflow 64 bits.
    if (value > 0xffffffffULL) return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<IpAddr> ParseIp(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    auto v4 = ParseDottedQuad(text);
    if (!v4) return std::nullopt;
    return IpAddr::V4(*v4);
  }
  auto v6 = ParseIPv6(text);
  if (!v6) return std::nullopt;
  return IpAddr::V6(*v6);
}

// Takes one to four parts, the last of which fills all the bytes that are left: 127.1 and
// 0x7f000001 both give 127.0.0.1.
std::optional<IpAddr> ParseIPv4Numeric(std::string_view text) {
  std::vector<uint64_t> parts;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    auto value = ParseNumericPart(part);
    // An empty part has no value, so empty text and a trailing dot fail here, as does a fifth
    // part.
    if (!value || parts.size() == 4) return std::nullopt;
    parts.push_back(*value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  uint32_t result = 0;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] > 255) return std::nullopt;
    result |= static_cast<uint32_t>(parts[i]) << (24 - 8 * i);
  }
  // Two parts leave 24 bits for the last, so it must be below 2^24. A single part has all 32, a
  // limit ParseNumericPart has already applied.
  int last_bits = 8 * static_cast<int>(5 - parts.size());
  if (last_bits < 32 && parts.back() >= (uint64_t{1} << last_bits)) return std::nullopt;
  result |= static_cast<uint32_t>(parts.back());
  return IpAddr::V4(static_cast<uint8_t>(result >> 24), static_cast<uint8_t>(result >> 16),
                    static_cast<uint8_t>(result >> 8), static_cast<uint8_t>(result));
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  // Brackets keep the colons of an IPv6 host apart from the port.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

IpAddr IpFromSockaddr(const sockaddr* sa, uint16_t* port) {
  // For null and for other families the result is a default IpAddr and *port is left as it was.
  if (sa == nullptr) return IpAddr();
  if (sa->sa_family == AF_INET) {
    sockaddr_in in;
    // Copied rather than cast, as sa need not be aligned for the larger struct. Only the port
    // changes byte order.
    std::memcpy(&in, sa, sizeof in);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &in.sin_addr, 4);
    if (port) *port = ntohs(in.sin_port);
    return IpAddr::V4(b);
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    if (port) *port = ntohs(in6.sin6_port);
    return IpAddr::V6(b);
  }
  return IpAddr();
}

// Returns the length that goes with the address in socket calls. Whatever is not IPv4 is written
// as IPv6, so the caller checks validity first.
socklen_t SockaddrFromIp(const IpAddr& ip, uint16_t port, sockaddr_storage* out) {
  std::memset(out, 0, sizeof *out);
  if (ip.is4()) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    std::memcpy(&in.sin_addr, ip.bytes().data(), 4);
    std::memcpy(out, &in, sizeof in);
    return sizeof in;
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  std::memcpy(&in6.sin6_addr, ip.bytes().data(), 16);
  std::memcpy(out, &in6, sizeof in6);
  return sizeof in6;
}

IpPrefix::IpPrefix(IpAddr addr, int bits) : bits_(bits) {
  std::array<uint8_t, 16> b = addr.bytes();
  for (int i = 0; i < addr.size(); ++i) {
    int keep = bits - 8 * i;
    if (keep >= 8) continue;
    b[i] = keep <= 0 ? 0 : static_cast<uint8_t>(b[i] & (0xff << (8 - keep)));
  }
  if (addr.is4()) {
    addr_ = IpAddr::V4(b[0], b[1], b[2], b[3]);
  } else if (addr.is6()) {
    addr_ = IpAddr::V6(b);
  }
}

bool IpPrefix::Contains(const IpAddr& ip) const {
  if (!addr_.valid() || ip.size() != addr_.size()) return false;
  const auto& a = addr_.bytes();
  const auto& b = ip.bytes();
  int full = bits_ / 8;
  if (std::memcmp(a.data(), b.data(), full) != 0) return false;
  int rest = bits_ % 8;
  // Needed for /128, where full is 16 and a[full] would lie past the array.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[full] & mask) == (b[full] & mask);
}

std::string IpPrefix::ToString() const { return fmt::format("{}/{}", addr_.ToString(), bits_); }

Result<IpPrefix> ParseCidr(std::string_view text) {
  auto bad = [&] { return Errorf("invalid CIDR address: {}", text); };
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  auto ip = ParseIp(text.substr(0, slash));
  std::string_view digits = text.substr(slash + 1);
  // At most three digits, so bits cannot overflow below.
  if (!ip || digits.empty() || digits.size() > 3) return bad();
  int bits = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return bad();
    bits = bits * 10 + (c - '0');
  }
  if (digits.size() > 1 && digits[0] == '0') return bad();
  if (bits > 8 * ip->size()) return bad();
  return IpPrefix(*ip, bits);
}

}  // namespace platform
