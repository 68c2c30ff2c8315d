#include "internal/webfetch/url_rules.h"

#include "internal/webfetch/errors.h"
#include "internal/webfetch/public_address.h"
#include "platform/text.h"

namespace webfetch {

using platform::IpAddr;
using platform::Url;
using platform::WithContext;

std::optional<IpAddr> LiteralAddress(std::string_view hostname, bool* zoned) {
  if (zoned) *zoned = false;
  if (hostname.find(':') != std::string_view::npos) {
    size_t percent = hostname.find('%');
    if (percent != std::string_view::npos) {
      auto ip = platform::ParseIp(hostname.substr(0, percent));
      if (ip && zoned) *zoned = true;
      return ip;
    }
    return platform::ParseIp(hostname);
  }
  return platform::ParseIPv4Numeric(hostname);
}

std::string OriginOf(const Url& url) { return url.scheme + "://" + url.host; }

platform::Result<Url> ParseURL(std::string_view raw) {
  std::string_view text = platform::TrimSpace(raw);
  if (text.empty()) return WithContext(ErrInvalidURL(), "no url");
  if (text.size() > kMaxURLBytes) return WithContext(ErrInvalidURL(), "the url is too long");
  auto parsed = platform::ParseUrl(text);
  if (!parsed.ok()) return WithContext(ErrInvalidURL(), parsed.error().text());
  Url url = std::move(*parsed);
  // The address as it is sent, escaped, is held to the same length, so that
  // what is fetched (and parsed again from it) is never longer.
  if (url.String().size() > kMaxURLBytes) return WithContext(ErrInvalidURL(), "the url is too long");
  if (url.scheme != "http" && url.scheme != "https") {
    return WithContext(ErrInvalidURL(), url.scheme + " is not a web address");
  }
  if (url.Hostname().empty()) return WithContext(ErrInvalidURL(), "no host");
  if (url.user) return WithContext(ErrInvalidURL(), "the url carries credentials");
  std::string hostname = url.Hostname();
  bool zoned = false;
  if (auto ip = LiteralAddress(hostname, &zoned); ip && (zoned || !IsPublic(*ip))) {
    return WithContext(ErrBlockedAddress(), hostname + " is not a public address");
  }
  std::string port = url.Port();
  if (!port.empty() && port != "80" && port != "443") {
    return WithContext(ErrBlockedAddress(), "port " + port + " is not a web port");
  }
  return url;
}

}  // namespace webfetch
