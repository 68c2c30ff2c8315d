#include "desktop/internal/shell/x_input_testing.h"

#include <chrono>
#include <thread>

// Xlib's macros (Status, Bool, None...) stay in this file: it is compiled
// on its own, outside the unity build.
#if VARNOC_HAVE_XTEST
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#endif

namespace shell {

#if VARNOC_HAVE_XTEST

bool CanSendXInput() { return true; }

bool WheelUpAt(const std::string& display, int x, int y) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return false;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  bool ok = XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor);
  if (ok) {
    XTestFakeMotionEvent(dpy, -1, x, y, 0);
    XSync(dpy, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Button 4 is the wheel's step up.
    XTestFakeButtonEvent(dpy, 4, True, 0);
    XTestFakeButtonEvent(dpy, 4, False, 0);
    XSync(dpy, False);
  }
  XCloseDisplay(dpy);
  return ok;
}

#else

bool CanSendXInput() { return false; }

bool WheelUpAt(const std::string&, int, int) { return false; }

#endif

}  // namespace shell
