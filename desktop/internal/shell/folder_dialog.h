// The native folder dialog of the window.
#ifndef VARNOC_DESKTOP_INTERNAL_SHELL_FOLDER_DIALOG_H_
#define VARNOC_DESKTOP_INTERNAL_SHELL_FOLDER_DIALOG_H_

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "platform/result.h"

namespace shell {

// Opens a folder chooser titled `title`, modal over the window that
// `parent` gives on the main thread (null: the window is gone, and the
// call fails with "window: the window is closed"), and waits for the
// user: the chosen folder, or "" when the user cancelled. From any thread;
// on the main thread itself the dialog runs its own loop meanwhile.
platform::Result<std::string> ChooseFolderOnMain(std::function<GtkWindow*()> parent,
                                                 const std::string& title);

}  // namespace shell

#endif  // VARNOC_DESKTOP_INTERNAL_SHELL_FOLDER_DIALOG_H_
