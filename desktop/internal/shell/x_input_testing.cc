#include "desktop/internal/shell/x_input_testing.h"

#include <chrono>
#include <thread>

// Xlib's macros (Status, Bool, None...) stay in this file: it is compiled
// on its own, outside the unity build.
#if VARNOC_HAVE_XTEST
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <strings.h>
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

namespace {

bool SameText(const char* a, const std::string& b) {
  return a != nullptr && ::strcasecmp(a, b.c_str()) == 0;
}

// The topmost viewable child of the root whose WM_CLASS matches, or 0.
Window FindWindowOfClass(Display* dpy, const std::string& wm_class) {
  Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
  unsigned int count = 0;
  Window found = 0;
  if (XQueryTree(dpy, root, &root, &parent, &children, &count) == 0) return 0;
  // The list runs from the bottom of the stack to its top.
  for (unsigned int i = count; i-- > 0 && found == 0;) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(dpy, children[i], &attributes) == 0 ||
        attributes.map_state != IsViewable) {
      continue;
    }
    XClassHint hint;
    if (XGetClassHint(dpy, children[i], &hint) == 0) continue;
    if (SameText(hint.res_class, wm_class) || SameText(hint.res_name, wm_class)) {
      found = children[i];
    }
    XFree(hint.res_name);
    XFree(hint.res_class);
  }
  if (children != nullptr) XFree(children);
  return found;
}

}  // namespace

bool HasWindowOfClass(const std::string& display, const std::string& wm_class) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return false;
  bool found = FindWindowOfClass(dpy, wm_class) != 0;
  XCloseDisplay(dpy);
  return found;
}

bool PressKeyInWindowOfClass(const std::string& display, const std::string& wm_class,
                             const std::string& keysym) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return false;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  Window window = 0;
  KeyCode code = 0;
  bool ok = XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor) &&
            (window = FindWindowOfClass(dpy, wm_class)) != 0 &&
            (code = XKeysymToKeycode(dpy, XStringToKeysym(keysym.c_str()))) != 0;
  if (ok) {
    XWindowAttributes attributes;
    XGetWindowAttributes(dpy, window, &attributes);
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(dpy, window, DefaultRootWindow(dpy), attributes.width / 2,
                          attributes.height / 2, &x, &y, &child);
    XTestFakeMotionEvent(dpy, -1, x, y, 0);
    XSetInputFocus(dpy, window, RevertToPointerRoot, CurrentTime);
    XSync(dpy, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    XTestFakeKeyEvent(dpy, code, True, 0);
    XTestFakeKeyEvent(dpy, code, False, 0);
    XSync(dpy, False);
  }
  XCloseDisplay(dpy);
  return ok;
}

#else

bool CanSendXInput() { return false; }

bool WheelUpAt(const std::string&, int, int) { return false; }

bool HasWindowOfClass(const std::string&, const std::string&) { return false; }

bool PressKeyInWindowOfClass(const std::string&, const std::string&, const std::string&) {
  return false;
}

#endif

}  // namespace shell
