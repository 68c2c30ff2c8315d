// Where the window's frames may go.
//
// The page itself comes from the app's own scheme and never leaves it. Its
// frames may also show a running app of the person's: an http or https
// address on localhost, 127.0.0.1 or [::1], with a port or without, and
// with no user name or password (the team card's running-app frame).
//
//   if (!AllowedInAFrame(uri, "varnoc")) ignore the navigation;
//   if (main frame && !AllowedInTheMainFrame(uri, "varnoc")) ignore its response;
#ifndef VARNOC_DESKTOP_INTERNAL_SHELL_NAVIGATION_RULE_H_
#define VARNOC_DESKTOP_INTERNAL_SHELL_NAVIGATION_RULE_H_

#include <string>

namespace shell {

// The app's scheme, about:, data: and blob:. False for a null `uri`.
bool AllowedInTheMainFrame(const char* uri, const std::string& scheme);

// The same, or a running app's address.
bool AllowedInAFrame(const char* uri, const std::string& scheme);

// An http or https address on localhost, 127.0.0.1 or [::1], without a
// user name or password.
bool RunningAppAddress(const char* uri);

}  // namespace shell

#endif  // VARNOC_DESKTOP_INTERNAL_SHELL_NAVIGATION_RULE_H_
