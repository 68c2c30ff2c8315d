// Handing work to the GTK main thread, where every GTK and WebKit call of
// the window is made.
#ifndef VARNOC_DESKTOP_INTERNAL_SHELL_MAIN_THREAD_H_
#define VARNOC_DESKTOP_INTERNAL_SHELL_MAIN_THREAD_H_

#include <functional>

namespace shell {

// Runs `fn` on the main loop's thread at its next turn, never inline (also
// when called on that thread). Calls made from one thread run in order.
void InvokeOnMain(std::function<void()> fn);

// True on the thread that runs the main loop.
bool OnMainThread();

}  // namespace shell

#endif  // VARNOC_DESKTOP_INTERNAL_SHELL_MAIN_THREAD_H_
