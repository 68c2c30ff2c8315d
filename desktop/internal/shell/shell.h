// Package shell: the desktop window, a web view whose page talks only to the
// program's in-process HTTP handler, and its native folder dialog.
//
//   shell::GtkShell window;                       // gtk_shell.h
//   platform::Status s = window.Run(options, handler,
//       [&](std::shared_ptr<shell::ShellContext> ctx) { keep ctx; start background work; });
//   // returns once the window has closed; fails when it cannot open
//
// Every request of the page to the options' scheme is handed to `handler` on
// a task of its own; no network port is opened. What the handler flushes
// reaches the page at once, and a page that abandons a streamed answer ends
// the request's context. Start-up is written against Shell, so that tests
// run it with a fake.
//
// Threads: Run is called on the program's main thread and keeps it until the
// window closes and the requests still being served have ended. The start-up callback runs once on
// that thread after the window is shown. ShellContext is safe to use from any task.
#ifndef VARNOC_DESKTOP_INTERNAL_SHELL_SHELL_H_
#define VARNOC_DESKTOP_INTERNAL_SHELL_SHELL_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/http_handler.h"
#include "platform/result.h"

namespace shell {

struct WindowOptions {
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  // The custom scheme whose every request goes to the handler ("varnoc").
  std::string scheme;
  // The first page, on that scheme ("varnoc://app/").
  std::string start_url;
  // Where the web view keeps its site data (local storage, caches); created
  // with mode 0700 when missing.
  std::string data_dir;
  // Runs the web page's process in the platform's sandbox.
  bool sandbox = true;
  // SIGTERM, SIGINT and SIGHUP close the window as the user's close does,
  // so that Run returns and the program shuts down in order. The signals
  // are taken by the main loop (nothing runs in a signal handler); after
  // Run returns they have their default effect again.
  bool close_on_stop_signals = false;
  // How long Run waits, once the window has closed, for the handlers of the
  // page's requests to return after their contexts ended.
  std::chrono::milliseconds requests_end_within{10000};
};

// What the start-up callback receives: the running window, for the calls
// that need it.
class ShellContext {
 public:
  virtual ~ShellContext() = default;
  // Opens the native folder dialog over the window with `title` and waits
  // for the user: the chosen folder, or "" when the user cancelled.
  virtual platform::Result<std::string> ChooseFolder(const std::string& title) = 0;
};

using StartedFunc = std::function<void(std::shared_ptr<ShellContext>)>;

class Shell {
 public:
  virtual ~Shell() = default;
  // Shows the window and serves its page until the window closes. Fails,
  // without calling `started`, when the window cannot be opened.
  virtual platform::Status Run(const WindowOptions& options, platform::HttpHandler handler,
                               StartedFunc started) = 0;
};

}  // namespace shell

#endif  // VARNOC_DESKTOP_INTERNAL_SHELL_SHELL_H_
