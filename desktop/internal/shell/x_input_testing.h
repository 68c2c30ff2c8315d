// Input through the X server for the window tests: what a user's mouse does,
// sent with the XTest extension to the display the window is on.
#ifndef VARNOC_DESKTOP_INTERNAL_SHELL_X_INPUT_TESTING_H_
#define VARNOC_DESKTOP_INTERNAL_SHELL_X_INPUT_TESTING_H_

#include <memory>
#include <string>

namespace shell {

// Whether this build can send input (it was built with XTest).
bool CanSendXInput();

// Moves the pointer to (x, y) of `display`'s screen and turns the wheel one
// step up there. False when the display cannot be opened or has no XTest.
bool WheelUpAt(const std::string& display, int x, int y);

// Whether a viewable top-level window of `display` has the class or name
// `wm_class` (WM_CLASS, compared without case), such as another program's
// dialog.
bool HasWindowOfClass(const std::string& display, const std::string& wm_class);

// What a user does at that window: gives it the keyboard (as a window
// manager does for a new dialog), moves the pointer over it and presses and
// releases the key `keysym` ("Escape", "Return"). False when there is no
// such window or no XTest.
bool PressKeyInWindowOfClass(const std::string& display, const std::string& wm_class,
                             const std::string& keysym);

// A person's keyboard and mouse at `display`, over one connection kept open
// for a run of key presses and clicks (so that each costs no connection of
// its own): `Open` gives null when the display cannot be opened or has no
// XTest.
class XInput {
 public:
  static std::unique_ptr<XInput> Open(const std::string& display);
  ~XInput();
  XInput(const XInput&) = delete;
  XInput& operator=(const XInput&) = delete;

  // Gives the keyboard to the topmost viewable window, as a window manager
  // does for the window clicked; false when there is none.
  bool FocusTopWindow();
  // Presses and releases the key of `c` (a letter, with Shift when upper
  // case, a digit, a space, '.', ',', '-', '/', '_'); false for another
  // character. The events are sent before it returns.
  bool Type(char c);
  // Moves the pointer to (x, y) of the screen and clicks its first button.
  void ClickAt(int x, int y);

 private:
  explicit XInput(void* display) : display_(display) {}
  void* display_;  // Display*
};

}  // namespace shell

#endif  // VARNOC_DESKTOP_INTERNAL_SHELL_X_INPUT_TESTING_H_
