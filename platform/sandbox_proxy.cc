#include "platform/sandbox_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "platform/sandbox_wire.h"

namespace sandbox_proxy {
namespace {

namespace wire = sandbox_wire;

int ConnectTo(const sockaddr* addr, socklen_t len) {
  int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, addr, len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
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

bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

namespace {

// Copies both ways until both directions have ended.
void Splice(int a, int b) {
  bool a_open = true, b_open = true;
  char buf[65536];
  while (a_open || b_open) {
    pollfd p[2];
    nfds_t n = 0;
    if (a_open) p[n++] = {a, POLLIN, 0};
    if (b_open) p[n++] = {b, POLLIN, 0};
    if (::poll(p, n, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (p[i].revents == 0) continue;
      int from = p[i].fd;
      int to = from == a ? b : a;
      ssize_t got = ::read(from, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0 || !WriteAll(to, buf, static_cast<size_t>(got))) {
        ::shutdown(to, SHUT_WR);
        (from == a ? a_open : b_open) = false;
        if (got < 0) return;
      }
    }
  }
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool IsLoopback(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "[::1]";
}

// Splits "host:port" ("[v6]:port" too); false when malformed.
bool SplitHostPort(const std::string& text, int default_port, std::string* host, int* port) {
  std::string h = text;
  std::string p;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    if (close == std::string::npos) return false;
    p = close + 1 < h.size() && h[close + 1] == ':' ? h.substr(close + 2) : "";
    h = h.substr(1, close - 1);
  } else if (size_t colon = h.rfind(':'); colon != std::string::npos) {
    p = h.substr(colon + 1);
    h = h.substr(0, colon);
  }
  *port = default_port;
  if (!p.empty()) {
    if (p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
    *port = std::atoi(p.c_str());
  }
  *host = Lower(h);
  return !host->empty() && *port > 0 && *port < 65536;
}

void Answer(int client, const char* status, const std::string& text) {
  std::string body = text + "\n";
  std::string head = std::string("HTTP/1.1 ") + status +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  WriteAll(client, head.data(), head.size());
  WriteAll(client, body.data(), body.size());
}

// One client of the proxy: a CONNECT tunnel or one plain HTTP request.
void ServeClient(int client, const AskOutside& ask) {
  std::string head;
  char buf[8192];
  size_t end = std::string::npos;
  while (end == std::string::npos) {
    ssize_t got = ::read(client, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || head.size() > 65536) {
      ::close(client);
      return;
    }
    head.append(buf, static_cast<size_t>(got));
    end = head.find("\r\n\r\n");
  }
  std::string rest = head.substr(end + 4);
  head.resize(end + 2);
  size_t line_end = head.find("\r\n");
  std::string line = head.substr(0, line_end);
  std::string headers = head.substr(line_end + 2);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 <= sp1) {
    Answer(client, "400 Bad Request", "not a proxy request");
    ::close(client);
    return;
  }
  const std::string method = line.substr(0, sp1);
  const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string version = line.substr(sp2 + 1);

  std::string host;
  int port = 0;
  bool tunnel = method == "CONNECT";
  std::string forward;  // what goes to the target first
  if (tunnel) {
    if (!SplitHostPort(target, 443, &host, &port)) {
      Answer(client, "400 Bad Request", "a malformed CONNECT target");
      ::close(client);
      return;
    }
    forward = rest;
  } else {
    const std::string scheme = "http://";
    if (Lower(target.substr(0, scheme.size())) != scheme) {
      Answer(client, "400 Bad Request", "only http:// addresses and CONNECT go through this proxy");
      ::close(client);
      return;
    }
    std::string after = target.substr(scheme.size());
    size_t slash = after.find_first_of("/?");
    std::string authority = after.substr(0, slash);
    std::string path = slash == std::string::npos ? "/" : after.substr(slash);
    if (path[0] == '?') path = "/" + path;
    if (authority.find('@') != std::string::npos || !SplitHostPort(authority, 80, &host, &port)) {
      Answer(client, "400 Bad Request", "a malformed address");
      ::close(client);
      return;
    }
    // The request in origin form, one per connection.
    forward = method + " " + path + " " + version + "\r\n";
    size_t at = 0;
    while (at < headers.size()) {
      size_t nl = headers.find("\r\n", at);
      if (nl == std::string::npos) break;
      std::string h = headers.substr(at, nl - at);
      at = nl + 2;
      std::string name = Lower(h.substr(0, h.find(':')));
      if (name == "connection" || name == "proxy-connection" || name == "keep-alive" ||
          name == "proxy-authorization") {
        continue;
      }
      forward += h + "\r\n";
    }
    forward += "Connection: close\r\n\r\n" + rest;
  }

  int upstream = -1;
  if (IsLoopback(host)) upstream = ConnectLoopback(port);
  std::string why;
  if (upstream < 0) upstream = ask(host, port, !tunnel, &why);
  if (upstream < 0) {
    if (why == "refused") {
      Answer(client, "403 Forbidden", wire::RefusalLine(host));
    } else {
      Answer(client, "502 Bad Gateway", host + ": " + why);
    }
    ::close(client);
    return;
  }
  if (tunnel) {
    static const char kEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    WriteAll(client, kEstablished, sizeof kEstablished - 1);
  }
  if (WriteAll(upstream, forward.data(), forward.size())) Splice(client, upstream);
  ::close(upstream);
  ::close(client);
}

}  // namespace

void ServeProxy(int listener, AskOutside ask) {
  for (;;) {
    int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
      return;
    }
    std::thread([client, ask] { ServeClient(client, ask); }).detach();
  }
}

}  // namespace sandbox_proxy
