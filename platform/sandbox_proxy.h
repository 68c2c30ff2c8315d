// The HTTP proxy of the sandbox's agent (varnoc-sandbox), on the sandbox's
// own loopback: CONNECT tunnels and plain HTTP requests. A loopback target
// is reached inside the sandbox when something listens there; every other
// target is asked outside (the program, through the agent's control
// channel), which connects or refuses.
//
// Plain HTTP is requests, not a byte stream: each request on a client's
// connection is read and checked on its own (request line, headers, body
// framing), goes to its own upstream connection with the Host header set
// to the target it names, and only its response comes back (read by its own
// framing), so nothing but well-formed HTTP requests reaches an upstream. A
// request that asks for an Upgrade becomes a raw connection only after the
// upstream answered 101. A malformed request gets a 400 from the proxy and
// the connection ends.
//
// A target that is refused, unreachable or where nothing listens fails as a
// connection would: the client's connection is reset, with no HTTP answer
// that could pass for the server's. (Why is for the program to say: it
// adds the line to the command's output.)
//
// A loopback target reached inside is told (Reached), so that the program
// knows a later try at a target got through where an earlier one failed.
//
// At most kMaxClients connections are served at once; more are reset.
//
// Built into the agent and into the platform library (for its tests): it
// uses only the C++ and C libraries and sandbox_wire.h.
#ifndef VARNOC_PLATFORM_SANDBOX_PROXY_H_
#define VARNOC_PLATFORM_SANDBOX_PROXY_H_

#include <cstddef>
#include <functional>
#include <string>

namespace sandbox_proxy {

inline constexpr int kMaxClients = 128;

// A socket connected to host:port outside the sandbox, or -1 with the
// reason in `why` ("refused" when the host is not admitted). `plain` is
// true for a plain HTTP request, false for a CONNECT tunnel.
using AskOutside =
    std::function<int(const std::string& host, int port, bool plain, std::string* why)>;

// Told when a target was reached on the sandbox's own loopback.
using Reached = std::function<void(const std::string& host, int port)>;

// A socket connected to a server on the sandbox's loopback at `port`:
// 127.0.0.1, else ::1. -1 when nothing listens there.
int ConnectLoopback(int port);

// Writes all of `data` (without SIGPIPE); false when the peer went away.
bool WriteAll(int fd, const char* data, size_t n);

// Serves the clients `listener` accepts, for as long as it accepts (until
// it is shut down, say). Each client runs on a thread of its own. `reached`
// may be empty.
void ServeProxy(int listener, AskOutside ask, Reached reached = {});

}  // namespace sandbox_proxy

#endif  // VARNOC_PLATFORM_SANDBOX_PROXY_H_
