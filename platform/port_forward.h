// PortForward: a listener on the host's 127.0.0.1:port whose connections
// are joined to sockets that a function opens (for instance into a
// sandbox's own loopback, Sandbox::ConnectInside).
#ifndef VARNOC_PLATFORM_PORT_FORWARD_H_
#define VARNOC_PLATFORM_PORT_FORWARD_H_

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/result.h"

namespace platform {

class PortForward {
 public:
  // Listens on 127.0.0.1:`port`; fails when the port is taken. `open`
  // gives the socket a new connection is joined to, or -1 to close it.
  static Result<std::unique_ptr<PortForward>> Start(int port, std::function<int()> open);

  // Stops listening and ends the joined connections.
  ~PortForward();
  PortForward(const PortForward&) = delete;
  PortForward& operator=(const PortForward&) = delete;

 private:
  PortForward() = default;
  void Accept();

  int listener_ = -1;
  int stop_ = -1;
  std::function<int()> open_;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> joined_;
};

}  // namespace platform

#endif  // VARNOC_PLATFORM_PORT_FORWARD_H_
