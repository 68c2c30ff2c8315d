/*
 * Copies bytes both ways between two sockets until both directions have ended, a poll or read
 * fails, or the optional stop descriptor reports an event.
 */
#include "platform/byte_relay.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace byte_relay {

bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    // A send may take only part: of 10 bytes, 4 may go, leaving 6 for the next round. MSG_NOSIGNAL
    // turns a closed peer into an error instead of SIGPIPE.
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void RelayBytes(int a, int b, int stop) {
  bool a_open = true, b_open = true;
  char buf[65536];
  while (a_open || b_open) {
    pollfd p[3];
    nfds_t n = 0;
    const bool watch_stop = stop >= 0;
    if (watch_stop) p[n++] = {stop, POLLIN, 0};
    const nfds_t first = n;
    if (a_open) p[n++] = {a, POLLIN, 0};
    if (b_open) p[n++] = {b, POLLIN, 0};
    if (::poll(p, n, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watch_stop && p[0].revents != 0) return;
    for (nfds_t i = first; i < n; ++i) {
      if (p[i].revents == 0) continue;
      const int from = p[i].fd;
      const int to = from == a ? b : a;
      ssize_t got = ::read(from, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // End of input closes only this direction; the other keeps flowing.
      if (got <= 0 || !SendAll(to, buf, static_cast<size_t>(got))) {
        ::shutdown(to, SHUT_WR);
        (from == a ? a_open : b_open) = false;
        if (got < 0) return;
      }
    }
  }
}

}  // namespace byte_relay
