/*
 * Fetches a page by parsing the address, resolving its host once, and running exchanges in a loop
 * that follows redirects within the starting origin. The pinned addresses and one overall time
 * limit are shared by all requests of a fetch. KindOf judges the Content-Type twice: before a body
 * is read, to avoid downloading unwanted kinds, and again when the page is built. Failed exchanges
 * and refused redirects pass through Classify, and Page works out its text and title from the
 * stored body when asked.
 */
#include "internal/webfetch/fetch.h"

#include <vector>

#include "internal/webfetch/exchange.h"
#include "internal/webfetch/markup.h"
#include "internal/webfetch/url_rules.h"
#include "platform/text.h"
#include "platform/url.h"

namespace webfetch {

using platform::Error;
using platform::Result;
using platform::Url;
using platform::WithContext;

namespace {

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The redirect rule, asked before each redirect with the requests made so
// far: at most four redirects, all on the requested origin.
Error CheckRedirect(const Url& next, const std::vector<Url>& via, const std::string& origin) {
  if (static_cast<int>(via.size()) >= kMaxRequests) {
    return WithContext(ErrBlockedRedirect(), "too many redirects");
  }
  std::string next_origin = OriginOf(next);
  // Staying on one origin also keeps the pinned addresses right, since they were resolved for the
  // first host only.
  if (next_origin != origin) {
    return WithContext(ErrBlockedRedirect(),
                       "the page redirected to another origin (" + next_origin + ")");
  }
  return Error();
}

std::string WithoutFragment(Url url) {
  url.fragment.clear();
  url.has_fragment = false;
  return url.String();
}

}  // namespace

// "Text/HTML; charset=utf-8" becomes "text/html"; without a semicolon the whole text is trimmed
// and lowered.
std::string FirstToken(std::string_view text) {
  size_t semicolon = text.find(';');
  if (semicolon != std::string_view::npos) text = text.substr(0, semicolon);
  return platform::ToLowerASCII(platform::TrimSpace(text));
}

// A missing type counts as text. The html test comes first and matches anywhere, so
// "application/xhtml+xml" is html; "application/problem+json" is text through its suffix, and
// "image/png" is an error.
Result<std::string> KindOf(std::string_view content_type) {
  std::string type = FirstToken(content_type);
  if (type.empty()) return std::string("text");
  if (type.find("html") != std::string::npos) return std::string("html");
  if (platform::StartsWith(type, "text/")) return std::string("text");
  if (type == "application/xml" || type == "application/json" || type == "application/rss+xml" ||
      type == "application/atom+xml" || platform::EndsWith(type, "+json")) {
    return std::string("text");
  }
  return WithContext(ErrUnsupportedContentType(), platform::Quote(type));
}

// The order matters: blocked errors pass unchanged, then deadlines and time limits become
// ErrTimedOut. Any other request error is judged by its cause, which drops the "Get" prefix, so a
// cause "connection reset" ends as "webfetch: connection reset".
Error Classify(const Error& err) {
  if (err.Is(ErrBlockedAddress()) || err.Is(ErrBlockedRedirect())) return err;
  if (err.Is(platform::ErrDeadlineExceeded())) return WithContext(ErrTimedOut(), err.text());
  if (const RequestError* request = err.Find<RequestError>()) {
    if (request->timeout) return WithContext(ErrTimedOut(), err.text());
    if (Error cause = err.cause()) return Classify(cause);
  }
  return Error::Wrapping("webfetch: " + err.text(), err);
}

std::string Page::Text() const {
  if (kind == "html") return Collapse(StripMarkup(body));
  return Collapse(body);
}

std::string Page::Title() const {
  if (kind != "html") return "";
  return ExtractTag(body, "title");
}

Result<Page> Fetch(const platform::Context& ctx, std::string_view raw, const Options& options) {
  auto parsed = ParseURL(raw);
  if (!parsed.ok()) return parsed.error();
  auto pinned = Resolve(ctx, parsed->Hostname(), options.lookup);
  if (!pinned.ok()) return pinned.error();

  // The limit starts after the lookup, which runs under the caller's context alone, and spans all
  // redirects together.
  auto [exchange_ctx, cancel] = platform::Context::WithTimeout(ctx, options.limits.exchange);
  // Cancels the derived context on every return path, so its timer does not outlive the fetch.
  struct CancelOnExit {
    platform::CancelFunc fn;
    ~CancelOnExit() { fn(); }
  } cancel_on_exit{cancel};

  const std::string origin = OriginOf(*parsed);
  Url current = *parsed;
  std::vector<Url> via;
  ExchangeRequest request;
  request.pinned = *pinned;
  request.dialer = options.dialer;
  request.limits = options.limits;
  // Redirects and bodies of a kind that is not text are not read.
  request.wants_body = [](int status, const std::string& content_type,
                          const std::string& location) {
    // A redirect status without a Location is treated as an ordinary page, both here and in the
    // loop below.
    if (IsRedirect(status) && !location.empty()) return false;
    return KindOf(content_type).ok();
  };
  while (true) {
    request.url = current;
    auto response = RunExchange(exchange_ctx, request);
    if (!response.ok()) {
      Error err = response.error();
      // When the caller's context is still running, the deadline was this fetch's own, so the
      // error is rebuilt to name the limit. Otherwise the caller's deadline is reported as it
      // came.
      if (err.Is(platform::ErrDeadlineExceeded()) && !ctx.Done()) {
        err = MakeRequestError(
            WithoutFragment(current),
            Error::Wrapping(platform::ErrDeadlineExceeded().text() +
                                " (the fetch took longer than " +
                                platform::FormatDuration(options.limits.exchange) + ")",
                            platform::ErrDeadlineExceeded()),
            true);
      }
      return Classify(err);
    }
    if (IsRedirect(response->status) && !response->location.empty()) {
      const std::string& location = response->location;
      auto ref = platform::ParseUrl(location);
      if (!ref.ok()) {
        return Classify(
            MakeRequestError(WithoutFragment(current),
                             platform::Errorf("failed to parse Location header {}: {}",
                                              platform::Quote(location), ref.error().text()),
                             false));
      }
      Url next = current.ResolveReference(*ref);
      // Added before the check, which counts the requests already made, including this one.
      via.push_back(current);
      if (Error refused = CheckRedirect(next, via, origin)) {
        return Classify(MakeRequestError(location, refused, false));
      }
      current = std::move(next);
      continue;
    }
    auto kind = KindOf(response->content_type);
    // The body of an unsupported kind was never read, so returning here keeps an empty page from
    // passing as a result.
    if (!kind.ok()) return kind.error();
    Page page;
    page.url = current.String();
    page.status = response->status;
    page.kind = *kind;
    // The exchange returns up to one byte more than the limit; that byte only signals truncation
    // and is cut off below.
    page.truncated = response->body.size() > kMaxBodyBytes;
    page.body = std::move(response->body);
    if (page.truncated) page.body.resize(kMaxBodyBytes);
    return page;
  }
}

}  // namespace webfetch
