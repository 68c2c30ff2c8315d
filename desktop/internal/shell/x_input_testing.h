// Input through the X server for the window tests: what a user's mouse does,
// sent with the XTest extension to the display the window is on.
#ifndef VARNOC_DESKTOP_INTERNAL_SHELL_X_INPUT_TESTING_H_
#define VARNOC_DESKTOP_INTERNAL_SHELL_X_INPUT_TESTING_H_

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

}  // namespace shell

#endif  // VARNOC_DESKTOP_INTERNAL_SHELL_X_INPUT_TESTING_H_
