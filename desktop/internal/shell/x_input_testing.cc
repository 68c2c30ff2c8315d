/*
 * Sends made-up mouse and keyboard events to an X display through XTest, and finds top-level
 * windows by stacking order or WM_CLASS. The free functions open and close a connection for each
 * call, while an XInput keeps one for its lifetime. Senders finish with XSync, so the server has
 * processed the events when they return, though the window's program may not have read them yet.
 * Built without XTest, the same functions exist but do nothing and report false or null.
 */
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
    // Screen -1 means the screen the pointer is already on; the last argument is a delay in
    // milliseconds.
    XTestFakeMotionEvent(dpy, -1, x, y, 0);
    XSync(dpy, False);
    // XSync waits for the server, not for the window's program. The pause gives that program time
    // to handle the pointer's arrival before the wheel turns.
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
    // WM_CLASS holds an instance name and a class, and either one may match: "gcr-prompter" also
    // finds a window whose class is "Gcr-prompter".
    if (SameText(hint.res_class, wm_class) || SameText(hint.res_name, wm_class)) {
      found = children[i];
    }
    // XGetClassHint allocates both strings, so they are freed whether or not the window matched.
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
  // The order matters: the window is sought only once XTest is known to be there, and the key only
  // once a window is found. When `ok` is true, `window` and `code` are both non-zero.
  bool ok = XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor) &&
            (window = FindWindowOfClass(dpy, wm_class)) != 0 &&
            (code = XKeysymToKeycode(dpy, XStringToKeysym(keysym.c_str()))) != 0;
  if (ok) {
    XWindowAttributes attributes;
    XGetWindowAttributes(dpy, window, &attributes);
    int x = 0, y = 0;
    Window child = 0;
    // The pointer needs screen coordinates, so the window's centre is translated to the root's. A
    // borderless 400 by 200 window at (100, 50) has its centre at (200, 100) inside itself, which
    // gives (300, 150) on the screen.
    XTranslateCoordinates(dpy, window, DefaultRootWindow(dpy), attributes.width / 2,
                          attributes.height / 2, &x, &y, &child);
    XTestFakeMotionEvent(dpy, -1, x, y, 0);
    // Key events go to the window with the focus, so moving the pointer alone would not direct
    // them here. X accepts the focus only for a viewable window, which the search has checked.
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

std::unique_ptr<XInput> XInput::Open(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return nullptr;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor)) {
    // No XInput owns the connection yet, so this path closes it itself.
    XCloseDisplay(dpy);
    return nullptr;
  }
  return std::unique_ptr<XInput>(new XInput(dpy));
}

// Open passes only a non-null display to the private constructor, so there is always a connection
// to close.
XInput::~XInput() { XCloseDisplay(static_cast<Display*>(display_)); }

bool XInput::FocusTopWindow() {
  Display* dpy = static_cast<Display*>(display_);
  Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
  unsigned int count = 0;
  Window found = 0;
  if (XQueryTree(dpy, root, &root, &parent, &children, &count) == 0) return false;
  // The list runs from bottom to top, so counting down meets the topmost window first. With a
  // count of 3 it visits 2, 1, 0; with 0 it ends before any index is used.
  for (unsigned int i = count; i-- > 0 && found == 0;) {
    XWindowAttributes attributes;
    // InputOnly windows can be viewable too, but show nothing, so they are passed over.
    if (XGetWindowAttributes(dpy, children[i], &attributes) != 0 &&
        attributes.map_state == IsViewable && attributes.c_class == InputOutput) {
      found = children[i];
    }
  }
  if (children != nullptr) XFree(children);
  if (found == 0) return false;
  XSetInputFocus(dpy, found, RevertToPointerRoot, CurrentTime);
  XSync(dpy, False);
  return true;
}

// XTest sends keys, not characters, so `c` becomes a keysym name, then the keycode that carries
// it. For 'Q' that is the key of "q" with Shift_L held down around it.
bool XInput::Type(char c) {
  Display* dpy = static_cast<Display*>(display_);
  std::string name;
  bool shift = false;
  if (c >= 'a' && c <= 'z') {
    name = std::string(1, c);
  } else if (c >= 'A' && c <= 'Z') {
    name = std::string(1, static_cast<char>(c - 'A' + 'a'));
    shift = true;
  } else if (c >= '0' && c <= '9') {
    name = std::string(1, c);
  } else if (c == ' ') {
    name = "space";
  } else if (c == '.') {
    name = "period";
  } else if (c == ',') {
    name = "comma";
  } else if (c == '-') {
    name = "minus";
  } else if (c == '/') {
    name = "slash";
  } else if (c == '_') {
    // The lookup finds the key that carries the underscore but does not say that Shift is needed,
    // so the flag is set here.
    name = "underscore";
    shift = true;
  } else {
    return false;
  }
  KeyCode code = XKeysymToKeycode(dpy, XStringToKeysym(name.c_str()));
  KeyCode shift_code = XKeysymToKeycode(dpy, XStringToKeysym("Shift_L"));
  // This check comes before any event is sent, so a failure leaves no key held down.
  if (code == 0 || (shift && shift_code == 0)) return false;
  if (shift) XTestFakeKeyEvent(dpy, shift_code, True, 0);
  XTestFakeKeyEvent(dpy, code, True, 0);
  XTestFakeKeyEvent(dpy, code, False, 0);
  if (shift) XTestFakeKeyEvent(dpy, shift_code, False, 0);
  XSync(dpy, False);
  return true;
}

// The button events carry no position of their own: they land where the pointer is, so the motion
// has to be sent first.
void XInput::ClickAt(int x, int y) {
  Display* dpy = static_cast<Display*>(display_);
  XTestFakeMotionEvent(dpy, -1, x, y, 0);
  XTestFakeButtonEvent(dpy, 1, True, 0);
  XTestFakeButtonEvent(dpy, 1, False, 0);
  XSync(dpy, False);
}

#else

// Open is the one way to get an XInput, so none exists in this build. The other members are
// defined so that callers still link.
std::unique_ptr<XInput> XInput::Open(const std::string&) { return nullptr; }
XInput::~XInput() = default;
bool XInput::FocusTopWindow() { return false; }
bool XInput::Type(char) { return false; }
void XInput::ClickAt(int, int) {}

bool CanSendXInput() { return false; }

bool WheelUpAt(const std::string&, int, int) { return false; }

bool HasWindowOfClass(const std::string&, const std::string&) { return false; }

bool PressKeyInWindowOfClass(const std::string&, const std::string&, const std::string&) {
  return false;
}

#endif

}  // namespace shell
