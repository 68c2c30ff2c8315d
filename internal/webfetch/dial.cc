/*
 * Opens a TCP connection without blocking, so that one poll loop can wait for the socket, the
 * context and the time limit together. On success the caller owns the connected descriptor, which
 * is still non-blocking.
 */
#include "internal/webfetch/dial.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "internal/webfetch/context_fd.h"

namespace webfetch {

using platform::Clock;
using platform::Error;

platform::Result<int> DialTcp(const platform::Context& ctx, const platform::IpAddr& ip,
                              uint16_t port, Clock::duration limit) {
  std::string where = "dial tcp " + platform::JoinHostPort(ip.ToString(), port);
  if (ctx.Done()) return Error::Wrapping(where + ": " + ctx.Err().text(), ctx.Err());
  sockaddr_storage addr;
  socklen_t len = platform::SockaddrFromIp(ip, port, &addr);
  int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return platform::Errorf("{}: socket: {}", where, platform::ErrnoText(errno));
  // Once the socket exists, each failure leaves through here so the descriptor is closed. The
  // error is built before the call, while errno still holds the cause.
  auto fail = [&](Error e) {
    close(fd);
    return e;
  };
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 && errno != EINPROGRESS) {
    return fail(platform::Errorf("{}: connect: {}", where, platform::ErrnoText(errno)));
  }
  ContextFd done(ctx);
  Clock::time_point deadline = Clock::now() + limit;
  while (true) {
    pollfd fds[2] = {{fd, POLLOUT, 0}, {done.fd(), POLLIN, 0}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Whole milliseconds are counted, so 0.4 ms left already reads as 0 and times out.
    if (left.count() <= 0) return fail(Error::New(where + ": i/o timeout"));
    // Without a context descriptor, wake regularly to look at the context.
    int wait_ms =
        static_cast<int>(done.fd() >= 0 ? left.count() : std::min<long>(left.count(), 20));
    // The extra millisecond makes up for that rounding: with 7.9 ms left it waits 8, not 7.
    int n = poll(fds, done.fd() >= 0 ? 2 : 1, wait_ms + 1);
    if (n < 0 && errno != EINTR) {
      return fail(platform::Errorf("{}: poll: {}", where, platform::ErrnoText(errno)));
    }
    // Checked before the socket, so a cancelled context wins even if the connection is ready.
    if (ctx.Done()) return fail(Error::Wrapping(where + ": " + ctx.Err().text(), ctx.Err()));
    if (n > 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) break;
  }
  // A refused connection also wakes the poll, so only SO_ERROR tells whether the connect
  // succeeded.
  int so_error = 0;
  socklen_t so_len = sizeof so_error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0) so_error = errno;
  if (so_error != 0)
    return fail(platform::Errorf("{}: connect: {}", where, platform::ErrnoText(so_error)));
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace webfetch
