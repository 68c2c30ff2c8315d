// Driving the real window from a test, as a person would: a thread of its
// own waits for the first page, starts the page's script and watches what
// the page records, while the window's main loop runs on the test's thread.
//
//   GtkShell shell;
//   WindowDriver driver(shell);
//   platform::Status ran = driver.Run(options, handler, [&] {
//     auto deadline = platform::Clock::now() + seconds(300);
//     platform::Status began = StartPageScript(shell, WithWorkspace(kScript, folder), deadline);
//     if (!began.ok()) return driver.Fail(began.error().text());
//     ...
//     shell.Close();
//   });
//   ASSERT_TRUE(ran.ok()) << ran.error().text();
//   ASSERT_EQ(driver.error(), "");
#ifndef VARNOC_DESKTOP_INTERNAL_SHELL_WINDOW_DRIVER_TESTING_H_
#define VARNOC_DESKTOP_INTERNAL_SHELL_WINDOW_DRIVER_TESTING_H_

#include <functional>
#include <string>
#include <string_view>

#include "desktop/internal/shell/gtk_shell.h"
#include "platform/context.h"
#include "platform/http_handler.h"
#include "platform/result.h"

namespace shell {

// Runs a window and one drive of it. The drive must close the window when
// it is done; Fail closes it too.
class WindowDriver {
 public:
  explicit WindowDriver(GtkShell& shell) : shell_(shell) {}
  WindowDriver(const WindowDriver&) = delete;
  WindowDriver& operator=(const WindowDriver&) = delete;

  // Runs the shell (on this thread, which must be the main thread) and
  // `drive` on a thread of its own from the moment the window is shown; once
  // the window has closed, waits for `drive` to return. Run's status.
  platform::Status Run(const WindowOptions& options, platform::HttpHandler handler,
                       std::function<void()> drive);

  // Called by the drive: records `why` as what went wrong and closes the
  // window.
  void Fail(std::string why);

  // What the drive found wrong, or ""; read it once Run has returned.
  const std::string& error() const { return error_; }

 private:
  GtkShell& shell_;
  std::string error_;
};

// Waits until the window's first page has loaded, looking every 20 ms until
// `deadline`; whether it has.
bool WaitForFirstLoad(GtkShell& shell, platform::Clock::time_point deadline);

// Waits for the first page (until `deadline`) and evaluates `script` in it,
// giving it 30 s. Fails with "the page did not load" or the script's error.
platform::Status StartPageScript(GtkShell& shell, const std::string& script,
                                 platform::Clock::time_point deadline);

// `script` with each WORKSPACE in it replaced by `folder` as a JSON string.
std::string WithWorkspace(std::string script, const std::string& folder);

// What a page script records in `record` (an expression, such as
// "window.__table"), as JSON, once it holds "done"; looked at every 50 ms
// until `deadline`. Fails when the page cannot be asked, its record is not
// JSON, or it is not done in time.
platform::Result<std::string> WaitForPageRecord(GtkShell& shell, const std::string& record,
                                                platform::Clock::time_point deadline);

// A page script made of `body` (statements; what they return is the
// script's value) after the
// helpers it may use: sleep(ms); until(test, what, ms) (waits for test() to
// hold, or throws "timed out waiting for WHAT"); $(css) and $$(css) (all
// matches, as an array); button(text, inside = document), the button whose
// text that is; and openFolder(), which waits for the page to boot, opens
// the folder of the app's world ("Open folder…", answered with WORKSPACE)
// unless the page opened it itself (after a restart), and waits for its
// composer. Give it to WithWorkspace.
std::string PageScript(std::string_view body);

}  // namespace shell

#endif  // VARNOC_DESKTOP_INTERNAL_SHELL_WINDOW_DRIVER_TESTING_H_
