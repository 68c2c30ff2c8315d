// Where the window's frames may go.
//
// The page itself comes from the app's own scheme and never leaves it. Its
// frames may also show a running app of the person's: an http or https
// address on localhost, 127.0.0.1 or [::1], with a port or without, and
// with no user name or password (the team card's running-app frame). No
// other frame may load such an address: the design preview holds the
// model's HTML, which must not reach the person's local services.
//
//   if (AllowedInTheMainFrame(uri, "varnoc")) let the navigation go;
//   else if (RunningAppAddress(uri)) let it go only when the page's main
//       document answers true to kOnlyRunningAppFrameScript;
//   else ignore it;
//   if (main frame && !AllowedInTheMainFrame(uri, "varnoc")) ignore its response;
//
// WebKit does not say which frame a navigation is for (the navigation
// action's frame name is given only for a link's target, and it is null for
// a frame's own navigation), so the rule goes by what the page holds: a
// running app's address may load only while every frame of the page's main
// document is the running-app frame, an iframe whose element is named
// kRunningAppFrameName. The card shows one frame at a time, so while the
// design preview is shown the answer is false. The name is read from the
// frame's element in the page's own document, which only the page's scripts
// can change: a frame's script can rename its window, not its element.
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

// The name the page gives its running-app frame: <iframe name="running-app">.
inline constexpr char kRunningAppFrameName[] = "running-app";

// A script for the page's main document, best run in a script world of its
// own: true when the document holds at least one frame (iframe, frame,
// object or embed) and each is an iframe named kRunningAppFrameName.
extern const char kOnlyRunningAppFrameScript[];

}  // namespace shell

#endif  // VARNOC_DESKTOP_INTERNAL_SHELL_NAVIGATION_RULE_H_
