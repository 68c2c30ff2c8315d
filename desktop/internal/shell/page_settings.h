// The web view's settings for the program's page, shared by the window and
// the window benchmark's bare web view.
#ifndef VARNOC_DESKTOP_INTERNAL_SHELL_PAGE_SETTINGS_H_
#define VARNOC_DESKTOP_INTERNAL_SHELL_PAGE_SETTINGS_H_

#include <webkit2/webkit2.h>

namespace shell {

// The page is the program's own interface: text, forms and lists, drawn on
// the CPU. Compositing on the GPU (on a machine without one, a software GL
// in the page's process) costs about 100 MB and a slower first frame, and
// the features below are never used by the page, so they stay off.
void ApplyPageSettings(WebKitSettings* settings);

}  // namespace shell

#endif  // VARNOC_DESKTOP_INTERNAL_SHELL_PAGE_SETTINGS_H_
