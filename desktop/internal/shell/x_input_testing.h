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

}  // namespace shell

#endif  // VARNOC_DESKTOP_INTERNAL_SHELL_X_INPUT_TESTING_H_
