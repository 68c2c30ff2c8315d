#include "platform/sandbox_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/byte_relay.h"

namespace sandbox_proxy {
namespace {

// A request's or response's head (start line and headers).
constexpr size_t kMaxHead = 65536;
// A chunk-size line or a trailer line.
constexpr size_t kMaxLine = 4096;
// How long a client's connection waits for its first request, and for the
// next one once a response has been sent.
constexpr int kFirstRequestMs = 60000;
constexpr int kNextRequestMs = 120000;

std::atomic<int> clients{0};

int ConnectTo(const sockaddr* addr, socklen_t len) {
  int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, addr, len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Ends a connection the way a refused one ends: with a reset, not a close
// a client could take for an empty answer.
void Reset(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

bool IsLoopback(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

bool IsToken(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (std::isalnum(c) == 0 &&
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Splits "host:port" ("[v6]:port" too); false when malformed.
bool SplitHostPort(const std::string& text, int default_port, std::string* host, int* port) {
  std::string h = text;
  std::string p;
  bool bracketed = false;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < h.size()) {
      if (h[close + 1] != ':') return false;
      p = h.substr(close + 2);
      if (p.empty()) return false;
    }
    h = h.substr(1, close - 1);
    bracketed = true;
  } else if (size_t colon = h.rfind(':'); colon != std::string::npos) {
    p = h.substr(colon + 1);
    h = h.substr(0, colon);
    if (p.empty()) return false;
  }
  *port = default_port;
  if (!p.empty()) {
    if (p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
    *port = std::atoi(p.c_str());
  }
  *host = Lower(h);
  if (host->empty() || *port <= 0 || *port >= 65536) return false;
  for (unsigned char c : *host) {
    bool ok = std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || (bracketed && c == ':');
    if (!ok) return false;
  }
  return true;
}

// host:port as a Host header says it.
std::string Authority(const std::string& host, int port) {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return port == 80 ? h : h + ":" + std::to_string(port);
}

// A connection read through a buffer.
struct Conn {
  int fd;
  std::string buf;
  // Another connection whose end (its peer closing or resetting) makes a
  // read here give up: the client of a request whose answer is awaited.
  int watch = -1;

  // Reads more into buf; false at the end, on an error, after `timeout_ms`
  // (-1: none), or when `watch` ended.
  bool Fill(int timeout_ms = -1) {
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {watch, POLLRDHUP, 0}};
      int ready = ::poll(p, watch >= 0 ? 2 : 1, timeout_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      if (watch >= 0 && (p[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 &&
          (p[0].revents & POLLIN) == 0) {
        return false;
      }
      char chunk[65536];
      ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      buf.append(chunk, static_cast<size_t>(got));
      return true;
    }
  }

  // The head up to and including its blank line, taken out of buf.
  bool ReadHead(std::string* head, int timeout_ms = -1) {
    // Empty lines before a request are allowed and skipped.
    for (;;) {
      while (buf.compare(0, 2, "\r\n") == 0) buf.erase(0, 2);
      size_t end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        *head = buf.substr(0, end + 4);
        buf.erase(0, end + 4);
        return true;
      }
      if (buf.size() > kMaxHead || !Fill(timeout_ms)) return false;
    }
  }

  // One CRLF-ended line, without its CRLF.
  bool ReadLine(std::string* line) {
    for (;;) {
      size_t end = buf.find("\r\n");
      if (end != std::string::npos) {
        if (end > kMaxLine) return false;
        *line = buf.substr(0, end);
        buf.erase(0, end + 2);
        return true;
      }
      if (buf.size() > kMaxLine || !Fill()) return false;
    }
  }

  // Moves `n` bytes to `to`.
  bool Copy(uint64_t n, int to) {
    while (n > 0) {
      if (buf.empty() && !Fill()) return false;
      size_t take = static_cast<size_t>(std::min<uint64_t>(n, buf.size()));
      if (!WriteAll(to, buf.data(), take)) return false;
      buf.erase(0, take);
      n -= take;
    }
    return true;
  }
};

struct Header {
  std::string name;     // lower case
  std::string written;  // the name as it came
  std::string value;
};
using Headers = std::vector<Header>;

// The header lines of a head (after its start line); false when one is
// malformed (no colon, a name that is not a token, a folded line).
bool ParseHeaders(const std::string& head, size_t at, Headers* out) {
  while (at < head.size()) {
    size_t nl = head.find("\r\n", at);
    if (nl == std::string::npos) return false;
    if (nl == at) return true;  // the blank line
    std::string line = head.substr(at, nl - at);
    at = nl + 2;
    size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    std::string name = line.substr(0, colon);
    if (!IsToken(name)) return false;
    std::string value = Trim(line.substr(colon + 1));
    for (unsigned char c : value) {
      if (c < 0x20 && c != '\t') return false;
      if (c == 0x7f) return false;
    }
    out->push_back({Lower(name), name, value});
  }
  return false;
}

// The comma-separated tokens of every header named `name`, lower case.
std::vector<std::string> Tokens(const Headers& headers, const std::string& name) {
  std::vector<std::string> tokens;
  for (const Header& h : headers) {
    if (h.name != name) continue;
    const std::string& v = h.value;
    size_t at = 0;
    while (at <= v.size()) {
      size_t comma = v.find(',', at);
      if (comma == std::string::npos) comma = v.size();
      std::string t = Lower(Trim(v.substr(at, comma - at)));
      if (!t.empty()) tokens.push_back(t);
      at = comma + 1;
    }
  }
  return tokens;
}

bool Has(const std::vector<std::string>& list, const std::string& item) {
  for (const std::string& s : list) {
    if (s == item) return true;
  }
  return false;
}

// How a message's body ends.
struct Framing {
  enum Kind { kNone, kLength, kChunked, kUntilClose } kind = kNone;
  uint64_t length = 0;
};

// The framing the headers give; false when they contradict each other or
// name a transfer coding other than chunked alone.
bool BodyFraming(const Headers& headers, bool request, Framing* out) {
  std::vector<std::string> codings = Tokens(headers, "transfer-encoding");
  bool have_length = false;
  uint64_t length = 0;
  for (const Header& h : headers) {
    if (h.name != "content-length") continue;
    const std::string& v = h.value;
    if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    uint64_t l = std::strtoull(v.c_str(), nullptr, 10);
    if (have_length && l != length) return false;
    have_length = true;
    length = l;
  }
  bool named = false;
  for (const auto& h : headers) named = named || h.name == "transfer-encoding";
  if (named) {
    if (have_length || codings.size() != 1 || codings[0] != "chunked") {
      // A response may end by closing instead.
      if (request || have_length) return false;
      out->kind = Framing::kUntilClose;
      return true;
    }
    out->kind = Framing::kChunked;
    return true;
  }
  if (have_length) {
    out->kind = length > 0 ? Framing::kLength : Framing::kNone;
    out->length = length;
    return true;
  }
  out->kind = request ? Framing::kNone : Framing::kUntilClose;
  return true;
}

bool ParseChunkSize(const std::string& line, uint64_t* size) {
  std::string digits = Trim(line.substr(0, line.find(';')));
  if (digits.empty() || digits.size() > 15 ||
      digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return false;
  }
  *size = std::strtoull(digits.c_str(), nullptr, 16);
  return true;
}

// Moves one body from `from` to `to`, as it was framed.
bool CopyBody(Conn& from, int to, const Framing& framing) {
  switch (framing.kind) {
    case Framing::kNone:
      return true;
    case Framing::kLength:
      return from.Copy(framing.length, to);
    case Framing::kUntilClose:
      for (;;) {
        if (!from.buf.empty() && !WriteAll(to, from.buf.data(), from.buf.size())) return false;
        from.buf.clear();
        if (!from.Fill()) return true;
      }
    case Framing::kChunked:
      for (;;) {
        std::string line;
        uint64_t size = 0;
        if (!from.ReadLine(&line) || !ParseChunkSize(line, &size)) return false;
        line += "\r\n";
        if (!WriteAll(to, line.data(), line.size())) return false;
        if (size == 0) break;
        if (!from.Copy(size, to)) return false;
        if (!from.ReadLine(&line) || !line.empty()) return false;
        if (!WriteAll(to, "\r\n", 2)) return false;
      }
      // Trailers, up to the blank line.
      for (size_t bytes = 0;;) {
        std::string line;
        if (!from.ReadLine(&line)) return false;
        bytes += line.size();
        if (bytes > kMaxHead) return false;
        line += "\r\n";
        if (!WriteAll(to, line.data(), line.size())) return false;
        if (line == "\r\n") return true;
      }
  }
  return false;
}

void Answer(int client, const char* status, const std::string& text) {
  std::string body = text + "\n";
  std::string head = std::string("HTTP/1.1 ") + status +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  WriteAll(client, head.data(), head.size());
  WriteAll(client, body.data(), body.size());
}

// Where a client's upstreams come from, and whom a success inside is told.
struct Asker {
  AskOutside outside;
  Reached reached;
};

// The upstream for host:port: the sandbox's own server on a loopback
// target, else what the program connects; -1 when neither.
int Upstream(const Asker& ask, const std::string& host, int port, bool plain) {
  int fd = IsLoopback(host) ? ConnectLoopback(port) : -1;
  if (fd >= 0) {
    if (ask.reached) ask.reached(host, port);
    return fd;
  }
  std::string why;
  return ask.outside ? ask.outside(host, port, plain, &why) : -1;
}

struct Request {
  std::string method, target, version;
  Headers headers;
};

// The request line and headers of `head`; false when malformed.
bool ParseRequest(const std::string& head, Request* r) {
  size_t line_end = head.find("\r\n");
  std::string line = head.substr(0, line_end);
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos ||
      line.find(' ', sp2 + 1) != std::string::npos) {
    return false;
  }
  r->method = line.substr(0, sp1);
  r->target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  r->version = line.substr(sp2 + 1);
  if (!IsToken(r->method) || r->target.empty()) return false;
  if (r->version != "HTTP/1.1" && r->version != "HTTP/1.0") return false;
  for (unsigned char c : r->target) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return ParseHeaders(head, line_end + 2, &r->headers);
}

enum class Outcome { kNext, kClose, kReset };

// A CONNECT tunnel: raw bytes both ways once the target is connected.
Outcome Tunnel(Conn& c, const Request& r, const Asker& ask) {
  std::string host;
  int port = 0;
  if (!SplitHostPort(r.target, 443, &host, &port)) {
    Answer(c.fd, "400 Bad Request", "a malformed CONNECT target");
    return Outcome::kClose;
  }
  int upstream = Upstream(ask, host, port, false);
  if (upstream < 0) return Outcome::kReset;
  static const char kEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";
  if (WriteAll(c.fd, kEstablished, sizeof kEstablished - 1) &&
      (c.buf.empty() || WriteAll(upstream, c.buf.data(), c.buf.size()))) {
    c.buf.clear();
    byte_relay::RelayBytes(c.fd, upstream);
  }
  ::close(upstream);
  return Outcome::kClose;
}

// Hop-by-hop headers, which go no further than the proxy.
bool HopByHop(const std::string& name, const std::vector<std::string>& listed) {
  static const char* const kNames[] = {
      "connection", "proxy-connection",    "keep-alive",        "te", "trailer", "upgrade",
      "expect",     "proxy-authorization", "proxy-authenticate"};
  for (const char* n : kNames) {
    if (name == n) return true;
  }
  return Has(listed, name);
}

// One plain HTTP request and its response.
Outcome Plain(Conn& c, const Request& r, const Asker& ask) {
  const std::string scheme = "http://";
  if (Lower(r.target.substr(0, scheme.size())) != scheme) {
    Answer(c.fd, "400 Bad Request", "only http:// addresses and CONNECT go through this proxy");
    return Outcome::kClose;
  }
  std::string after = r.target.substr(scheme.size());
  size_t slash = after.find_first_of("/?");
  std::string authority = after.substr(0, slash);
  std::string path = slash == std::string::npos ? "/" : after.substr(slash);
  if (path[0] == '?') path = "/" + path;
  std::string host;
  int port = 0;
  Framing request_body;
  if (authority.find('@') != std::string::npos || !SplitHostPort(authority, 80, &host, &port) ||
      !BodyFraming(r.headers, true, &request_body)) {
    Answer(c.fd, "400 Bad Request", "a malformed request");
    return Outcome::kClose;
  }
  const std::vector<std::string> connection = Tokens(r.headers, "connection");
  const std::vector<std::string> upgrade = Tokens(r.headers, "upgrade");
  const bool upgrading = Has(connection, "upgrade") && !upgrade.empty();
  const bool client_keeps =
      r.version == "HTTP/1.1" ? !Has(connection, "close") : Has(connection, "keep-alive");

  int upstream = Upstream(ask, host, port, true);
  if (upstream < 0) return Outcome::kReset;

  // The request in origin form, for the target it names.
  std::string head = r.method + " " + path + " " + r.version + "\r\n";
  head += "Host: " + Authority(host, port) + "\r\n";
  std::string upgrade_value;
  for (const Header& h : r.headers) {
    if (h.name == "upgrade") upgrade_value = h.value;
    if (h.name == "host" || HopByHop(h.name, connection)) continue;
    head += h.written + ": " + h.value + "\r\n";
  }
  head += upgrading ? "Connection: Upgrade\r\nUpgrade: " + upgrade_value + "\r\n"
                    : "Connection: close\r\n";
  head += "\r\n";
  Outcome outcome = Outcome::kReset;
  Conn u{upstream, "", c.fd};
  do {
    if (Has(Tokens(r.headers, "expect"), "100-continue")) {
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!WriteAll(c.fd, kContinue, sizeof kContinue - 1)) break;
    }
    if (!WriteAll(upstream, head.data(), head.size()) || !CopyBody(c, upstream, request_body)) {
      break;
    }
    // The response; interim ones (1xx but 101) are passed on first.
    std::string answer;
    int status = 0;
    Headers headers;
    for (;;) {
      headers.clear();
      if (!u.ReadHead(&answer)) break;
      size_t line_end = answer.find("\r\n");
      std::string line = answer.substr(0, line_end);
      if (line.size() < 12 || line.compare(0, 7, "HTTP/1.") != 0 ||
          (line[7] != '0' && line[7] != '1') || line[8] != ' ' ||
          line.find_first_not_of("0123456789", 9) != 12 || (line.size() > 12 && line[12] != ' ') ||
          !ParseHeaders(answer, line_end + 2, &headers)) {
        status = 0;
        break;
      }
      status = std::atoi(line.substr(9, 3).c_str());
      if (status < 100 || status == 101 || status >= 200) break;
      if (!WriteAll(c.fd, answer.data(), answer.size())) {
        status = 0;
        break;
      }
    }
    if (status == 0 || (status == 101 && !upgrading)) break;
    if (status == 101) {
      // The upstream took the upgrade: from here on the two speak as they
      // agreed.
      if (WriteAll(c.fd, answer.data(), answer.size()) &&
          (u.buf.empty() || WriteAll(c.fd, u.buf.data(), u.buf.size())) &&
          (c.buf.empty() || WriteAll(upstream, c.buf.data(), c.buf.size()))) {
        c.buf.clear();
        byte_relay::RelayBytes(c.fd, upstream);
      }
      outcome = Outcome::kClose;
      break;
    }
    Framing response_body;
    if (r.method == "HEAD" || status == 204 || status == 304) {
      response_body.kind = Framing::kNone;
    } else if (!BodyFraming(headers, false, &response_body)) {
      break;
    }
    const bool keep = client_keeps && response_body.kind != Framing::kUntilClose;
    const std::vector<std::string> listed = Tokens(headers, "connection");
    std::string out = answer.substr(0, answer.find("\r\n") + 2);
    for (const Header& h : headers) {
      if (h.name == "connection" || h.name == "keep-alive" || h.name == "proxy-connection" ||
          Has(listed, h.name)) {
        continue;
      }
      out += h.written + ": " + h.value + "\r\n";
    }
    out += keep ? "\r\n" : "Connection: close\r\n\r\n";
    u.watch = -1;
    if (!WriteAll(c.fd, out.data(), out.size()) || !CopyBody(u, c.fd, response_body)) {
      outcome = Outcome::kClose;
      break;
    }
    outcome = keep ? Outcome::kNext : Outcome::kClose;
  } while (false);
  ::close(upstream);
  return outcome;
}

// One client of the proxy: a CONNECT tunnel, or plain HTTP requests one
// after another.
void ServeClient(int client, const Asker& ask) {
  Conn c{client, "", -1};
  Outcome outcome = Outcome::kClose;
  for (bool first = true;; first = false) {
    std::string head;
    if (!c.ReadHead(&head, first ? kFirstRequestMs : kNextRequestMs)) {
      outcome = Outcome::kClose;
      break;
    }
    Request r;
    if (!ParseRequest(head, &r)) {
      Answer(client, "400 Bad Request", "a malformed request line or header");
      outcome = Outcome::kClose;
      break;
    }
    if (r.method == "CONNECT") {
      outcome = first ? Tunnel(c, r, ask) : Outcome::kClose;
      break;
    }
    outcome = Plain(c, r, ask);
    if (outcome != Outcome::kNext) break;
  }
  if (outcome == Outcome::kReset) {
    Reset(client);
  } else {
    ::close(client);
  }
}

}  // namespace

// A server on the sandbox's loopback at `port`: 127.0.0.1, else ::1 (where
// a dev server that listens on "localhost" may be alone).
int ConnectLoopback(int port) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(static_cast<uint16_t>(port));
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = ConnectTo(reinterpret_cast<sockaddr*>(&v4), sizeof v4);
  if (fd >= 0) return fd;
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(static_cast<uint16_t>(port));
  v6.sin6_addr = in6addr_loopback;
  return ConnectTo(reinterpret_cast<sockaddr*>(&v6), sizeof v6);
}

bool WriteAll(int fd, const char* data, size_t n) { return byte_relay::SendAll(fd, data, n); }

void ServeProxy(int listener, AskOutside outside, Reached reached) {
  const Asker ask{std::move(outside), std::move(reached)};
  for (;;) {
    int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        if (errno == EMFILE || errno == ENFILE) ::usleep(10000);
        continue;
      }
      return;
    }
    if (clients.fetch_add(1) >= kMaxClients) {
      clients.fetch_sub(1);
      Reset(client);
      continue;
    }
    std::thread([client, ask] {
      ServeClient(client, ask);
      clients.fetch_sub(1);
    }).detach();
  }
}

}  // namespace sandbox_proxy
