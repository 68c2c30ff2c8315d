#include "platform/url.h"

#include <fmt/format.h>

#include "platform/text.h"

namespace platform {
namespace {

enum class Part { kHost, kZone, kPath, kPathSegment, kUserPassword, kQueryComponent, kFragment };

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// True when byte `c` must be percent-encoded in the given part.
bool ShouldEscape(unsigned char c, Part part) {
  if (IsAlnum(c)) return false;
  if (part == Part::kHost || part == Part::kZone) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (part) {
        case Part::kPath:
          return c == '?';
        case Part::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Part::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Part::kFragment:
          return false;
        default:
          return true;
      }
  }
  if (part == Part::kFragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
    }
  }
  return true;
}

// Validates and decodes percent escapes. Hosts may carry escapes only for
// non-ASCII bytes (and "%25" before a zone) and only characters that may
// stand in a host name.
Result<std::string> Unescape(std::string_view s, Part part) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Errorf("invalid URL escape {}", Quote(s.substr(i, 3)));
      }
      if (part == Part::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Errorf("invalid URL escape {}", Quote(s.substr(i, 3)));
      }
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 3;
      continue;
    }
    unsigned char u = static_cast<unsigned char>(c);
    if ((part == Part::kHost || part == Part::kZone) && u < 0x80 && ShouldEscape(u, part)) {
      return Errorf("invalid character {} in host name", Quote(s.substr(i, 1)));
    }
    out += c;
    ++i;
  }
  return out;
}

std::string Escape(std::string_view s, Part part) {
  std::string out;
  for (unsigned char c : s) {
    if (ShouldEscape(c, part)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Keeps an already escaped path or fragment as written, encoding only the
// bytes that may not stand in an address.
std::string EscapeRaw(std::string_view s, Part part) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool keep = false;
    if (c == '%' && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) {
      keep = true;
    } else {
      switch (c) {
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
        case ':':
        case '@':
        case '[':
        case ']':
          keep = true;
          break;
        default:
          keep = c != '%' && !ShouldEscape(c, part);
      }
    }
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The query is kept as written apart from bytes that can never stand in an
// address.
std::string EscapeQuery(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    switch (c) {
      case ' ':
      case '"':
      case '<':
      case '>':
      case '\\':
      case '^':
      case '`':
      case '{':
      case '|':
      case '}':
        out += fmt::format("%{:02X}", c);
        continue;
    }
    if (c >= 0x80) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<std::string> ParseHost(std::string_view host) {
  if (StartsWith(host, "[")) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error::New("missing ']' in host");
    std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Errorf("invalid port {} after host", Quote(colon_port));
    }
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Part::kHost);
      if (!h1.ok()) return h1.error();
      auto h2 = Unescape(host.substr(zone, close - zone), Part::kZone);
      if (!h2.ok()) return h2.error();
      auto h3 = Unescape(host.substr(close), Part::kHost);
      if (!h3.ok()) return h3.error();
      return *h1 + *h2 + *h3;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      return Errorf("invalid port {} after host", Quote(colon_port));
    }
  }
  return Unescape(host, Part::kHost);
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Status ParseAuthority(std::string_view authority, Url* url) {
  size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host.ok()) return host.error();
  url->host = *host;
  if (at == std::string_view::npos) return OkStatus();
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Error::New("net/url: invalid userinfo");
  UrlUserinfo user;
  size_t colon = userinfo.find(':');
  auto name = Unescape(userinfo.substr(0, colon), Part::kUserPassword);
  if (!name.ok()) return name.error();
  user.username = *name;
  if (colon != std::string_view::npos) {
    auto password = Unescape(userinfo.substr(colon + 1), Part::kUserPassword);
    if (!password.ok()) return password.error();
    user.password = *password;
  }
  url->user = std::move(user);
  return OkStatus();
}

// Splits off "scheme:"; a text that does not begin with a scheme has none.
Status GetScheme(std::string_view raw, std::string* scheme, std::string_view* rest) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      *scheme = ToLowerASCII(raw.substr(0, i));
      *rest = raw.substr(i + 1);
      return OkStatus();
    }
    break;
  }
  scheme->clear();
  *rest = raw;
  return OkStatus();
}

Status ParseWithoutFragment(std::string_view raw, Url* url) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return Error::New("net/url: invalid control character in URL");
  }
  std::string_view rest;
  if (Status s = GetScheme(raw, &url->scheme, &rest); !s.ok()) return s;
  size_t question = rest.find('?');
  if (question != std::string_view::npos && question == rest.size() - 1) {
    url->force_query = true;
    rest = rest.substr(0, question);
  } else if (question != std::string_view::npos) {
    url->raw_query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (!StartsWith(rest, "/")) {
    if (!url->scheme.empty()) {
      url->opaque = std::string(rest);
      return OkStatus();
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Error::New("first path segment in URL cannot contain colon");
    }
  }
  if ((!url->scheme.empty() || !StartsWith(rest, "///")) && StartsWith(rest, "//")) {
    std::string_view authority = rest.substr(2);
    rest = std::string_view();
    size_t slash = authority.find('/');
    if (slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    url->has_authority = true;
    if (Status s = ParseAuthority(authority, url); !s.ok()) return s;
  }
  auto path = Unescape(rest, Part::kPath);
  if (!path.ok()) return path.error();
  url->path = std::string(rest);
  return OkStatus();
}

std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = std::string(base);
  } else if (ref[0] != '/') {
    size_t slash = base.rfind('/');
    full = std::string(slash == std::string_view::npos ? std::string_view()
                                                       : base.substr(0, slash + 1));
    full += ref;
  } else {
    full = std::string(ref);
  }
  if (full.empty()) return "";
  return RemoveDotSegments(full);
}

Result<std::string> UnescapeQueryComponent(std::string_view s) {
  std::string plus_as_space(s);
  for (char& c : plus_as_space) {
    if (c == '+') c = ' ';
  }
  return Unescape(plus_as_space, Part::kQueryComponent);
}

}  // namespace

std::string QueryEscape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == ' ') {
      out += '+';
    } else if (ShouldEscape(c, Part::kQueryComponent)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string PathEscape(std::string_view text) { return Escape(text, Part::kPathSegment); }

Result<QueryValues> ParseQuery(std::string_view raw_query) {
  QueryValues values;
  while (!raw_query.empty()) {
    size_t amp = raw_query.find('&');
    std::string_view piece = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (piece.empty()) continue;
    if (piece.find(';') != std::string_view::npos) {
      return Error::New("invalid semicolon separator in query");
    }
    size_t eq = piece.find('=');
    Result<std::string> key = UnescapeQueryComponent(piece.substr(0, eq));
    if (!key.ok()) return key.error();
    Result<std::string> value = UnescapeQueryComponent(
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    if (!value.ok()) return value.error();
    values[*key].push_back(std::move(*value));
  }
  return values;
}

std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    std::string escaped_key = QueryEscape(key);
    for (const std::string& value : list) {
      if (!out.empty()) out += '&';
      out += escaped_key;
      out += '=';
      out += QueryEscape(value);
    }
  }
  return out;
}

std::string RemoveDotSegments(std::string_view full) {
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = found ? remaining.substr(0, slash) : remaining;
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string str = dst.substr(1);
      size_t index = str.rfind('/');
      dst = "/";
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

Result<Url> ParseUrl(std::string_view text) {
  size_t hash = text.find('#');
  std::string_view without = text.substr(0, hash);
  Url url;
  if (Status s = ParseWithoutFragment(without, &url); !s.ok()) {
    return Errorf("parse {}: {}", Quote(without), s.error().text());
  }
  if (hash != std::string_view::npos) {
    std::string_view fragment = text.substr(hash + 1);
    auto decoded = Unescape(fragment, Part::kFragment);
    if (!decoded.ok()) return Errorf("parse {}: {}", Quote(text), decoded.error().text());
    url.fragment = std::string(fragment);
    url.has_fragment = true;
  }
  return url;
}

std::string Url::Hostname() const {
  std::string_view h = host;
  if (StartsWith(h, "[")) {
    size_t close = h.find(']');
    if (close != std::string_view::npos) return std::string(h.substr(1, close - 1));
    return std::string(h.substr(1));
  }
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos) return std::string(h.substr(0, colon));
  return std::string(h);
}

std::string Url::Port() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon == std::string_view::npos) return "";
  if (StartsWith(h, "[")) {
    size_t close = h.find(']');
    if (close == std::string_view::npos || colon < close) return "";
  }
  return std::string(h.substr(colon + 1));
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      bool omit_host = !has_authority && host.empty() && !user;
      if (!omit_host) {
        if (!host.empty() || !path.empty() || user) out += "//";
        if (user) {
          out += Escape(user->username, Part::kUserPassword);
          if (user->password) {
            out += ':';
            out += Escape(*user->password, Part::kUserPassword);
          }
          out += '@';
        }
        for (unsigned char c : host) {
          if (c >= 0x80 || c == '%' || c == ' ') {
            out += fmt::format("%{:02X}", c);
          } else {
            out += static_cast<char>(c);
          }
        }
      }
    }
    std::string escaped_path = EscapeRaw(path, Part::kPath);
    if (!escaped_path.empty() && escaped_path[0] != '/' && !host.empty()) out += '/';
    if (out.empty()) {
      std::string_view segment = std::string_view(escaped_path).substr(0, escaped_path.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += escaped_path;
  }
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += EscapeQuery(raw_query);
  }
  if (!fragment.empty()) {
    out += '#';
    out += EscapeRaw(fragment, Part::kFragment);
  }
  return out;
}

std::string Url::RequestUri() const {
  std::string out = opaque.empty() ? EscapeRaw(path, Part::kPath) : opaque;
  if (out.empty()) out = "/";
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += EscapeQuery(raw_query);
  }
  return out;
}

Url Url::ResolveReference(const Url& ref) const {
  Url url = ref;
  if (ref.scheme.empty()) url.scheme = scheme;
  if (!ref.scheme.empty() || !ref.host.empty() || ref.user) {
    url.path = ResolvePath(EscapeRaw(ref.path, Part::kPath), "");
    return url;
  }
  if (!ref.opaque.empty()) {
    url.user.reset();
    url.host.clear();
    url.has_authority = false;
    url.path.clear();
    return url;
  }
  if (ref.path.empty() && !ref.force_query && ref.raw_query.empty()) {
    url.raw_query = raw_query;
    url.force_query = force_query;
    if (!ref.has_fragment) {
      url.fragment = fragment;
      url.has_fragment = has_fragment;
    }
  }
  url.host = host;
  url.user = user;
  url.has_authority = has_authority;
  url.path = ResolvePath(EscapeRaw(path, Part::kPath), EscapeRaw(ref.path, Part::kPath));
  return url;
}

}  // namespace platform
