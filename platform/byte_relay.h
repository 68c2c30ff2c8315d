// RelayBytes: the raw byte stream between two connected sockets, both ways,
// for the sandbox's proxy (a CONNECT tunnel, an upgraded connection) and the
// window's forward into a sandbox.
//
// Built into the sandbox's agent as well as the platform library: it uses
// only the C and C++ libraries.
#ifndef VARNOC_PLATFORM_BYTE_RELAY_H_
#define VARNOC_PLATFORM_BYTE_RELAY_H_

#include <cstddef>

namespace byte_relay {

// Writes all of `data` (without SIGPIPE); false when the peer went away.
bool SendAll(int fd, const char* data, size_t n);

// Copies what `a` sends to `b` and what `b` sends to `a` until both
// directions have ended: the end of one side's stream (or a write to its
// peer that fails) shuts the peer's sending side, so a half-closed
// connection goes on the other way. A read error on either side ends both.
// Returns early once `stop` (an eventfd or pipe, -1 for none) is readable.
// Neither socket is closed.
void RelayBytes(int a, int b, int stop = -1);

}  // namespace byte_relay

#endif  // VARNOC_PLATFORM_BYTE_RELAY_H_
