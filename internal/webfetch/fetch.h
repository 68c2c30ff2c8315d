// Fetching one public web page as text.
//
// A fetch reaches only the public internet: http and https on ports 80 and
// 443, no credentials in the address, every address the host resolves to
// must be public, connections go only to those addresses, redirects stay on
// the requested origin (at most four), no proxy is used and time and size
// are bounded. HTTP status codes are not failures: a 404 page is a page.
#ifndef VARNOC_INTERNAL_WEBFETCH_FETCH_H_
#define VARNOC_INTERNAL_WEBFETCH_FETCH_H_

#include <string>
#include <string_view>

#include "internal/webfetch/dial.h"
#include "internal/webfetch/errors.h"
#include "internal/webfetch/limits.h"
#include "internal/webfetch/resolve.h"
#include "platform/context.h"
#include "platform/result.h"

namespace webfetch {

struct Page {
  std::string url;         // the final address (after redirects), serialised
  int status = 0;          // the HTTP status code
  std::string kind;        // "html" or "text"
  std::string body;        // the first kMaxBodyBytes bytes of the body as received
  bool truncated = false;  // the body was longer than kMaxBodyBytes

  // The page as plain text: markup stripped (for "html") and white space
  // collapsed.
  std::string Text() const;
  // The content of the first title element of an "html" page; otherwise, or
  // without one, empty.
  std::string Title() const;
};

// How a fetch looks names up, connects and times out. The defaults are the
// system resolver, plain TCP and the standard limits; tests put in a lookup
// with chosen answers and a dialer that reaches a local test server in place
// of an approved public address. Every answer is still judged public first.
struct Options {
  Lookup lookup;
  Dialer dialer;
  Limits limits;
};

// Fetches the page at `raw`. The context cancels the lookup, the connection
// and the exchange. Failures wrap one of the fixed errors or begin
// "webfetch: ": the address rules (ParseURL), the host's addresses
// (Resolve), redirects to another origin or past the fourth
// (ErrBlockedRedirect), the time limits (ErrTimedOut) and content types that
// are not text (ErrUnsupportedContentType).
platform::Result<Page> Fetch(const platform::Context& ctx, std::string_view raw,
                             const Options& options = Options());

// The kind of a body by its Content-Type: "html" for any type containing
// "html", "text" for no type, text/*, application/xml, application/json,
// application/rss+xml, application/atom+xml and any "+json" type; anything
// else is ErrUnsupportedContentType with ": %q" and the lowered type.
platform::Result<std::string> KindOf(std::string_view content_type);

// The text before the first ";", trimmed and lowered.
std::string FirstToken(std::string_view text);

// Maps a failure of the exchange to the package's errors: blocked addresses
// and redirects pass unchanged; expired deadlines and time-outs become
// ErrTimedOut with the error's text; a request error with another cause is
// judged by its cause; anything else is "webfetch: " and its text.
platform::Error Classify(const platform::Error& err);

}  // namespace webfetch

#endif  // VARNOC_INTERNAL_WEBFETCH_FETCH_H_
