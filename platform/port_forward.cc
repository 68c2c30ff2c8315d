#include "platform/port_forward.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Copies both ways until both directions ended or `stop` fires.
void Join(int a, int b, int stop) {
  bool a_open = true, b_open = true;
  char buf[65536];
  while (a_open || b_open) {
    pollfd p[3];
    nfds_t n = 0;
    p[n++] = {stop, POLLIN, 0};
    if (a_open) p[n++] = {a, POLLIN, 0};
    if (b_open) p[n++] = {b, POLLIN, 0};
    if (::poll(p, n, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[0].revents != 0) return;
    for (nfds_t i = 1; i < n; ++i) {
      if (p[i].revents == 0) continue;
      int from = p[i].fd;
      int to = from == a ? b : a;
      ssize_t got = ::read(from, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0 || !SendAll(to, buf, static_cast<size_t>(got))) {
        ::shutdown(to, SHUT_WR);
        (from == a ? a_open : b_open) = false;
        if (got < 0) return;
      }
    }
  }
}

}  // namespace

Result<std::unique_ptr<PortForward>> PortForward::Start(int port, std::function<int()> open) {
  std::unique_ptr<PortForward> f(new PortForward());
  f->open_ = std::move(open);
  f->listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (f->listener_ < 0) return ErrnoError("forward: socket", errno);
  int one = 1;
  ::setsockopt(f->listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(f->listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(f->listener_, 64) != 0) {
    return ErrnoError("forward: listening on 127.0.0.1:" + std::to_string(port), errno);
  }
  f->stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (f->stop_ < 0) return ErrnoError("forward: eventfd", errno);
  PortForward* self = f.get();
  f->acceptor_ = std::thread([self] { self->Accept(); });
  return f;
}

void PortForward::Accept() {
  for (;;) {
    pollfd p[2] = {{listener_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    joined_.emplace_back([this, client] {
      int inside = open_();
      if (inside >= 0) {
        Join(client, inside, stop_);
        ::close(inside);
      }
      ::close(client);
    });
  }
}

PortForward::~PortForward() {
  if (stop_ >= 0) {
    uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
  }
  if (acceptor_.joinable()) acceptor_.join();
  for (std::thread& t : joined_) t.join();
  if (listener_ >= 0) ::close(listener_);
  if (stop_ >= 0) ::close(stop_);
}

}  // namespace platform
