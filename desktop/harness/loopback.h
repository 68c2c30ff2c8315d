// Package harness: a test-only program that serves the local API's handler
// over HTTP on 127.0.0.1, for the browser tests of the front end and for
// end-to-end tests. It is never installed and never part of the product.
//
// A web page in a browser on the same machine must not start turns: every
// request must name a loopback host, and a request from a foreign origin or
// marked cross-site by the browser is refused.
#ifndef VARNOC_DESKTOP_HARNESS_LOOPBACK_H_
#define VARNOC_DESKTOP_HARNESS_LOOPBACK_H_

#include <string>
#include <string_view>

#include "platform/http_client.h"
#include "platform/result.h"

namespace harness {

// The port of a listen address, which must be "127.0.0.1:PORT" with PORT
// from 0 (any free port) to 65535. Error: "harness: the listen address must
// be 127.0.0.1:PORT, not %q".
platform::Result<int> ParseListenAddress(std::string_view address);

// Why a request to the harness listening on `port` is refused, or "" when
// it may be served:
//   "the harness serves only loopback hosts"  Host not 127.0.0.1, localhost
//                                             or [::1] (with any port)
//   "cross-origin requests are refused"       an Origin other than
//                                             http://<loopback host>:<port>
//   "cross-site requests are refused"         Sec-Fetch-Site: cross-site
std::string Refusal(const platform::HttpHeaders& headers, int port);

}  // namespace harness

#endif  // VARNOC_DESKTOP_HARNESS_LOOPBACK_H_
