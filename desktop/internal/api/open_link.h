// Opening links: POST /api/open hands an outside address of the page (the
// sign-in verification page, the web panel's settings, an MCP service's
// sign-in page) to the user's browser, but only an http or https address on
// one of the two configured origins, the web panel's and the account
// service's.
//
//   body {"url": text}    200 {"ok":true} once the browser was handed it
//   400 "invalid request body: <cause>"
//   403, the first rule that refuses:
//       "a url is required"                                (blank)
//       "that is not a valid url"
//       "refusing to open a <scheme> url"                  (not http, https)
//       "no panel is configured, so there is nowhere to open"
//       "this application only opens <origin> or <origin>"
//   500 "could not open the browser: <cause>"
//
// An origin is the scheme, "://" and the host with its port as written; the
// comparison ignores letter case; path, query and fragment are free. The
// address reaches the opener unchanged as one value, never through a
// command interpreter.
#ifndef VARNOC_DESKTOP_INTERNAL_API_OPEN_LINK_H_
#define VARNOC_DESKTOP_INTERNAL_API_OPEN_LINK_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"

namespace api {

// Hands one address to the system; returns once the hand-over has started.
using LinkOpener = std::function<platform::Status(const std::string& address)>;

// The body of POST /api/open.
struct OpenRequest {
  std::string url;
};
platform::Status ReadJson(const platform::Json& value, OpenRequest* out);

}  // namespace api

#endif  // VARNOC_DESKTOP_INTERNAL_API_OPEN_LINK_H_
