// The window on Linux: GTK 3 with a WebKitGTK 4.1 web view.
//
//   shell::GtkShell window;
//   platform::Status s = window.Run(options, handler, started);
//
// The page is loaded from the options' custom scheme, registered as secure
// (the page is a secure context) and CORS-enabled. Each request of the page
// is built into a platform::ServerRequest (its "Host" header taken from the
// address, since WebKit sends none) and served on a thread of its own; the
// answer goes back whole when the handler returns without flushing, and
// piece by piece from its first Flush on. Only a streamed answer can tell
// that the page left: WebKit then cancels its read, and the request's
// context ends. The request's context also ends when the handler returns,
// and when the window has closed: Run then waits for the handlers of the
// requests still being served to return (at most
// options.requests_end_within, while the main loop keeps turning), so
// that none runs after Run has returned. One that is still running then is
// left so, and "window: N page request(s) still served MS ms after the
// window closed" goes to the standard log.
//
// The web view opens no new windows and shows in its main frame only pages
// of the app's scheme (and about:, data: and blob:); a frame may also show
// a running app on the person's own machine, but only while the page's one
// frame is the running-app frame, named "running-app" (navigation_rule.h):
// so the design preview, which holds the model's HTML, cannot move itself
// to a loopback address. Such a navigation waits for the page's answer (at
// most 10 s, then it is refused). Links to
// the outside go through the page's own route for opening them in the
// browser. The page is drawn on the CPU, without GPU compositing, and
// WebGL, media, WebRTC, Web Audio and the page cache are off: the page uses
// none of them, and they cost memory and start-up time. Site data and
// caches live in options.data_dir. When the web
// page's process ends abnormally a line "window: the page's process ended:
// REASON" goes to the standard log.
//
// The folder dialog is GtkFileChooserNative (the desktop portal where there
// is one, GTK's own dialog otherwise), modal over the window.
//
// Run must be called on the main thread; GTK is initialised on the first
// call, and Run fails with "window: the display cannot be opened" when that
// fails. The other members may be called from any thread while Run runs;
// they are for tests and tools that drive the window.
#ifndef VARNOC_DESKTOP_INTERNAL_SHELL_GTK_SHELL_H_
#define VARNOC_DESKTOP_INTERNAL_SHELL_GTK_SHELL_H_

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "desktop/internal/shell/shell.h"
#include "platform/context.h"
#include "platform/result.h"

namespace shell {

class GtkShell : public Shell {
 public:
  GtkShell();
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  platform::Status Run(const WindowOptions& options, platform::HttpHandler handler,
                       StartedFunc started) override;

  // Evaluates `script` in the page's main frame and gives the result as
  // JSON ("null" for undefined), or the script's exception as the error.
  platform::Result<std::string> EvaluateScript(const std::string& script,
                                               std::chrono::milliseconds timeout);
  // Writes what the web view shows now as a PNG file.
  platform::Status SaveSnapshot(const std::string& png_path, std::chrono::milliseconds timeout);
  // The window's current size.
  platform::Result<std::pair<int, int>> WindowSize(std::chrono::milliseconds timeout);
  // Closes the window; Run then returns.
  void Close();
  // When the window first appeared on the screen (was mapped); nothing
  // before.
  std::optional<platform::Clock::time_point> FirstShown() const;
  // When the first page finished loading; nothing before.
  std::optional<platform::Clock::time_point> FirstLoadFinished() const;

  struct Window;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Window> window_;                          // guarded by mu_; set while Run runs
  std::optional<platform::Clock::time_point> first_load_;   // guarded by mu_
  std::optional<platform::Clock::time_point> first_shown_;  // guarded by mu_
};

}  // namespace shell

#endif  // VARNOC_DESKTOP_INTERNAL_SHELL_GTK_SHELL_H_
