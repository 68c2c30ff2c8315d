// A start-up error shown to a user who started the program from a desktop
// menu and never sees its standard error: a small modal GTK message dialog,
// titled `title`, holding `text` and one "Close" button, shown until the user
// closes it. Call on the main thread, before any window runs.
#ifndef VARNOC_DESKTOP_INTERNAL_SHELL_ERROR_DIALOG_H_
#define VARNOC_DESKTOP_INTERNAL_SHELL_ERROR_DIALOG_H_

#include <string>

namespace shell {

// False, showing nothing, when the display cannot be opened.
bool ShowErrorDialog(const std::string& title, const std::string& text);

}  // namespace shell

#endif  // VARNOC_DESKTOP_INTERNAL_SHELL_ERROR_DIALOG_H_
