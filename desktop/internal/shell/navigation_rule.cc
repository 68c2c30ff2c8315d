/*
 * Judges an address by its scheme and, for running apps, by host and user info as well.
 * AllowedInAFrame is the main frame's rule widened by RunningAppAddress, and both refuse null.
 */
#include "desktop/internal/shell/navigation_rule.h"

#include <glib.h>

namespace shell {

bool AllowedInTheMainFrame(const char* uri, const std::string& scheme) {
  if (uri == nullptr) return false;
  const char* found = g_uri_peek_scheme(uri);  // interned: not freed
  // A std::string cannot be built from null, which is what an address without a scheme gives.
  std::string s = found != nullptr ? found : "";
  return s == scheme || s == "about" || s == "data" || s == "blob";
}

const char kOnlyRunningAppFrameScript[] = R"JS((() => {
  const frames = document.querySelectorAll('iframe, frame, object, embed');
  if (frames.length === 0) return false;
  for (const f of frames) {
    if (f.localName !== 'iframe' || f.getAttribute('name') !== 'running-app') return false;
  }
  return true;
})())JS";

bool AllowedInAFrame(const char* uri, const std::string& scheme) {
  return AllowedInTheMainFrame(uri, scheme) || RunningAppAddress(uri);
}

bool RunningAppAddress(const char* uri) {
  if (uri == nullptr) return false;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);  // an IPv6 address without its brackets
  const bool web = scheme != nullptr && (g_ascii_strcasecmp(scheme, "http") == 0 ||
                                         g_ascii_strcasecmp(scheme, "https") == 0);
  const bool loopback =
      host != nullptr && (g_ascii_strcasecmp(host, "localhost") == 0 ||
                          g_strcmp0(host, "127.0.0.1") == 0 || g_strcmp0(host, "::1") == 0);
  const bool anonymous = g_uri_get_userinfo(parsed) == nullptr;
  // `scheme` and `host` point into `parsed`, so the three answers are worked out before it is
  // released.
  g_uri_unref(parsed);
  return web && loopback && anonymous;
}

}  // namespace shell
