// Handing an address to the desktop's default handler (the user's browser
// for web addresses), as the system's "open" does.
//
// The address is passed to xdg-open as its one argument, never through a
// command interpreter, so no character of it can act as a separator or
// operator. SystemOpen returns as soon as the opener has started; a task of
// its own waits for it to end so that it is reaped. The child gets this
// process's environment, standard input from /dev/null and no descriptor
// above 2 but standard error.
#ifndef VARNOC_PLATFORM_SYSTEM_OPEN_H_
#define VARNOC_PLATFORM_SYSTEM_OPEN_H_

#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

// The opener SystemOpen starts.
inline constexpr char kSystemOpener[] = "/usr/bin/xdg-open";

// Starts `opener` with `address` as its only argument. Fails only when it
// cannot be started ("start /usr/bin/xdg-open: no such file or directory").
Status SystemOpen(std::string_view address, const std::string& opener = kSystemOpener);

}  // namespace platform

#endif  // VARNOC_PLATFORM_SYSTEM_OPEN_H_
