#include "desktop/harness/loopback.h"

#include <charconv>

#include "platform/text.h"

namespace harness {

namespace {

// Digits only, 0 to 65535.
bool ParsePort(std::string_view text, int* port) {
  // Five digits make at most 99999, which fits an int, so from_chars cannot overflow below.
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  int value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > 65535) return false;
  *port = value;
  return true;
}

// Splits "host[:port]" ("[::1]:80" included); false when malformed.
bool SplitHostPort(std::string_view hostport, std::string_view* host, std::string_view* port) {
  size_t colon = std::string_view::npos;
  // Brackets come first because the colons inside them do not separate a port: "[::1]:80" splits
  // into "[::1]" and "80".
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return false;
    *host = hostport.substr(0, close + 1);
    std::string_view rest = hostport.substr(close + 1);
    if (rest.empty()) {
      *port = "";
      return true;
    }
    if (rest.front() != ':') return false;
    *port = rest.substr(1);
    return true;
  }
  colon = hostport.rfind(':');
  *host = hostport.substr(0, colon);
  *port = colon == std::string_view::npos ? "" : hostport.substr(colon + 1);
  // A second colon without brackets is refused: in "::1" the last colon is at 1 but the first is
  // at 0.
  return colon == std::string_view::npos || hostport.find(':') == colon;
}

bool IsLoopbackName(std::string_view host) {
  return host == "127.0.0.1" || host == "[::1]" || platform::EqualFoldASCII(host, "localhost");
}

}  // namespace

platform::Result<int> ParseListenAddress(std::string_view address) {
  constexpr std::string_view kHost = "127.0.0.1:";
  int port = 0;
  if (!address.starts_with(kHost) || !ParsePort(address.substr(kHost.size()), &port)) {
    return platform::Errorf("harness: the listen address must be 127.0.0.1:PORT, not {}",
                            platform::Quote(address));
  }
  return port;
}

std::string Refusal(const platform::HttpHeaders& headers, int port) {
  std::string_view host, host_port;
  // The views from SplitHostPort point into this string, so it must outlive them.
  std::string host_header = headers.Get("Host");
  if (!SplitHostPort(host_header, &host, &host_port) || !IsLoopbackName(host)) {
    return "the harness serves only loopback hosts";
  }
  // Has tells an absent Origin, which passes, from an empty one, which is refused.
  if (headers.Has("Origin")) {
    std::string origin = headers.Get("Origin");
    std::string_view rest = origin;
    std::string_view origin_host, origin_port;
    int parsed = -1;
    bool same = rest.starts_with("http://") &&
                SplitHostPort(rest.substr(7), &origin_host, &origin_port) &&
                IsLoopbackName(origin_host) && ParsePort(origin_port, &parsed) && parsed == port;
    if (!same) return "cross-origin requests are refused";
  }
  if (platform::EqualFoldASCII(headers.Get("Sec-Fetch-Site"), "cross-site")) {
    return "cross-site requests are refused";
  }
  return "";
}

}  // namespace harness
