// PortForward: a listener on the host's 127.0.0.1:port whose connections
// are joined to sockets that a function opens (for instance into a
// sandbox's own loopback, Sandbox::ConnectInside).
//
// At most kMaxConnections are joined at once (more are closed as they
// come), and each connection's thread is reaped once it ended, so a
// forward holds no more than that many threads however many connections it
// was given. The listening addresses of every live forward of the program
// are known (Forwarded): the sandbox's relay never connects to one, which
// would lead a sandbox's request back into the sandbox. So are the ports
// where a forward stood down (NotForwardedMark).
#ifndef VARNOC_PLATFORM_PORT_FORWARD_H_
#define VARNOC_PLATFORM_PORT_FORWARD_H_

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/result.h"

namespace platform {

// Why the window does not reach a sandbox's server on a port: another
// program holds the host's port (the window reaches that program there), or
// the system does not let the program listen on it.
enum class NotForwarded { kHeldElsewhere, kNotAllowed };

// A mark, while it lives, that a sandbox's server listens on `port` and the
// window does not reach it, and why (for the window's own notes:
// WhyNotForwarded).
class NotForwardedMark {
 public:
  NotForwardedMark(int port, NotForwarded why);
  ~NotForwardedMark();
  NotForwardedMark(const NotForwardedMark&) = delete;
  NotForwardedMark& operator=(const NotForwardedMark&) = delete;
  int port() const { return port_; }
  NotForwarded why() const { return why_; }

 private:
  int port_;
  NotForwarded why_;
};

// The reason of the latest live mark on `port`, or nothing when no sandbox's
// server there is out of the window's reach.
std::optional<NotForwarded> WhyNotForwarded(int port);

class PortForward {
 public:
  static constexpr int kMaxConnections = 64;

  // Listens on 127.0.0.1:`port`; fails when the port is taken or may not
  // be bound (then `failed_errno`, when given, says which: EADDRINUSE,
  // EACCES). `open` gives the socket a new connection is joined to, or -1
  // to close it.
  static Result<std::unique_ptr<PortForward>> Start(int port, std::function<int()> open,
                                                    int* failed_errno = nullptr);

  // Stops listening and ends the joined connections.
  ~PortForward();
  PortForward(const PortForward&) = delete;
  PortForward& operator=(const PortForward&) = delete;

  // True when a connect to `addr` would reach a live forward's listener:
  // 127.0.0.1 or 0.0.0.0 at its port, also written as IPv4-mapped IPv6.
  static bool Forwarded(const sockaddr* addr, socklen_t len);

  // The connections being joined now (each holds a thread).
  int joined() const;

 private:
  struct Joined {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  PortForward() = default;
  void Accept();
  void Reap(bool all);

  int port_ = 0;
  int listener_ = -1;
  int stop_ = -1;
  std::function<int()> open_;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<Joined> joined_;
};

}  // namespace platform

#endif  // VARNOC_PLATFORM_PORT_FORWARD_H_
