// "webfetch": reads one public web page for the model.
//
// The page comes from webfetch::Fetch; the result is one text block: a
// header line "Fetched <final address> (HTTP <status>[, <title>][, truncated])",
// a blank line, and the page's plain text (at most kWebFetchTextLimit
// characters) inside the untrusted-content envelope. The title appears only
// for HTML pages, on one line. Every failure, bad arguments included, is an
// error result; an HTTP error status is not a failure. Execute never returns
// an error. The tool changes nothing but is not read-only: a fetch leaves the
// machine, so every call passes the guard.
#ifndef VARNOC_INTERNAL_TOOLS_WEBFETCH_TOOL_H_
#define VARNOC_INTERNAL_TOOLS_WEBFETCH_TOOL_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/tools/tool.h"
#include "internal/webfetch/fetch.h"

namespace tools {

// The most characters (code points) of page text handed to the model.
inline constexpr size_t kWebFetchTextLimit = 60000;

class WebFetchTool : public Tool {
 public:
  using PageFetcher = std::function<platform::Result<webfetch::Page>(const platform::Context& ctx,
                                                                     std::string_view url)>;

  // Fetches with webfetch::Fetch and its standard settings.
  WebFetchTool();
  // Fetches with `fetcher` instead (tests use a local site).
  explicit WebFetchTool(PageFetcher fetcher);

  Definition GetDefinition() const override;
  platform::Result<Result> Execute(const platform::Context& ctx,
                                   std::string_view arguments) override;

 private:
  const PageFetcher fetcher_;
};

// The header line of a fetched page.
std::string WebFetchHeader(const webfetch::Page& page, bool truncated);

}  // namespace tools

#endif  // VARNOC_INTERNAL_TOOLS_WEBFETCH_TOOL_H_
