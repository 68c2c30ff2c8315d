// One request of the web view to the app's scheme, served by the program's
// handler on a thread of its own.
//
//   webkit_web_context_register_uri_scheme(ctx, "varnoc", OnRequest, ...);
//   void OnRequest(WebKitURISchemeRequest* r, gpointer) { ServeSchemeRequest(r, handler, threads);
//   }
//
// The handler's writer (on its thread) hands status, headers and pieces to
// the main thread in order; only the main thread touches WebKit. Once the
// answer is complete the exchange holds no GObject, so it may end on any
// thread.
#ifndef VARNOC_DESKTOP_INTERNAL_SHELL_SCHEME_EXCHANGE_H_
#define VARNOC_DESKTOP_INTERNAL_SHELL_SCHEME_EXCHANGE_H_

#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <string_view>

#include "desktop/internal/shell/request_threads.h"
#include "platform/http_handler.h"
#include "platform/result.h"

namespace shell {

// The request as the handler sees it: method, path (percent escapes kept)
// and query of the address, the page's headers with "Host" from the address
// when WebKit sent none, and the body (absent when WebKit gives none).
// Main thread only. The context is left to the caller.
platform::Result<platform::ServerRequest> ToServerRequest(WebKitURISchemeRequest* request);

// Splits an address of the app's scheme into host (with ":port" when it has
// one), path ("/" at least, escapes kept) and query (without "?").
struct SchemeAddress {
  std::string host;
  std::string path;
  std::string query;
};
platform::Result<SchemeAddress> ParseSchemeAddress(std::string_view uri);

// Serves `request` with `handler` on a thread of `threads`, which ends the
// request's context when the window closes. Answers 503 with the reason
// when no thread can serve it. Main thread only.
void ServeSchemeRequest(WebKitURISchemeRequest* request,
                        std::shared_ptr<const platform::HttpHandler> handler,
                        RequestThreads& threads);

}  // namespace shell

#endif  // VARNOC_DESKTOP_INTERNAL_SHELL_SCHEME_EXCHANGE_H_
