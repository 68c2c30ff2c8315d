/*
 * Decides whether an address may be opened and, if so, passes it to the system or to an injected
 * opener. openExternal reads the body, asks assertOpenable for a refusal and opens only when there
 * is none; assertOpenable compares against the origins that openableOrigins derives afresh from
 * the two configured addresses on each call.
 */
#include "desktop/internal/api/open_link.h"

#include <algorithm>

#include "desktop/internal/api/json_http.h"
#include "desktop/internal/api/server.h"
#include "platform/json_fields.h"
#include "platform/system_open.h"
#include "platform/text.h"
#include "platform/url.h"

namespace api {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast keeps bytes above 127 from reaching tolower as negative values, for which its
  // behaviour is undefined.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

platform::Status ReadJson(const platform::Json& value, OpenRequest* out) {
  if (platform::Status s = platform::RequireObject(value, "an open request"); !s.ok()) return s;
  return platform::ReadString(value, "url", &out->url);
}

Server& Server::WithOpener(LinkOpener opener) {
  opener_ = std::move(opener);
  return *this;
}

// Lists the panel's origin before the account service's. An address that is empty, unparseable or
// without a host is skipped, and an origin differing only in letter case is listed once, as first
// spelled.
std::vector<std::string> Server::openableOrigins() const {
  std::vector<std::string> origins;
  for (const std::string& address : {panel_url_, auth_url_}) {
    if (address.empty()) continue;
    platform::Result<platform::Url> u = platform::ParseUrl(address);
    if (!u.ok() || u->host.empty()) continue;
    std::string origin = u->scheme + "://" + u->host;
    bool seen = std::any_of(origins.begin(), origins.end(),
                            [&](const std::string& o) { return Lower(o) == Lower(origin); });
    if (!seen) origins.push_back(std::move(origin));
  }
  return origins;
}

// Answers the refusal text, or an empty string when the address may be opened.
std::string Server::assertOpenable(std::string_view address) const {
  if (platform::TrimSpace(address).empty()) return "a url is required";
  platform::Result<platform::Url> u = platform::ParseUrl(address);
  if (!u.ok()) return "that is not a valid url";
  std::string scheme = Lower(u->scheme);
  if (scheme != "http" && scheme != "https") return "refusing to open a " + scheme + " url";
  std::vector<std::string> origins = openableOrigins();
  if (origins.empty()) return "no panel is configured, so there is nowhere to open";
  std::string origin = Lower(scheme + "://" + u->host);
  for (const std::string& o : origins) {
    if (Lower(o) == origin) return "";
  }
  std::string joined;
  for (const std::string& o : origins) {
    if (!joined.empty()) joined += " or ";
    joined += o;
  }
  return "this application only opens " + joined;
}

void Server::openExternal(platform::ResponseWriter& w, platform::ServerRequest& r) {
  OpenRequest body;
  if (platform::Status s = decodeBody(r, &body); !s.ok()) return writeError(w, 400, s.error());
  if (std::string refusal = assertOpenable(body.url); !refusal.empty()) {
    return writeError(w, 403, refusal);
  }
  platform::Status opened =
      opener_ ? opener_(body.url) : platform::SystemOpen(body.url, platform::kSystemOpener);
  if (!opened.ok()) {
    return writeError(w, 500, "could not open the browser: " + opened.error().text());
  }
  writeOK(w);
}

}  // namespace api
