/*
 * Lets a test act on a window from a second thread while the window's loop occupies the calling
 * one. Run starts the `drive` function once the window is up; it can then start a script in the
 * page and poll a JSON record until the script reports its end. PageScript adds helper functions
 * to a script, and one of them mentions WORKSPACE, so WithWorkspace belongs after it.
 */
#include "desktop/internal/shell/window_driver_testing.h"

#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "platform/json.h"

namespace shell {

platform::Status WindowDriver::Run(const WindowOptions& options, platform::HttpHandler handler,
                                   std::function<void()> drive) {
  std::thread driver;
  platform::Status ran =
      shell_.Run(options, std::move(handler),
                 [&](std::shared_ptr<ShellContext>) { driver = std::thread(drive); });
  // The thread was never started when the window could not open. Otherwise it must be joined,
  // since destroying a joinable std::thread ends the program.
  if (driver.joinable()) driver.join();
  return ran;
}

void WindowDriver::Fail(std::string why) {
  // The reason is stored before the close that lets Run return.
  error_ = std::move(why);
  shell_.Close();
}

bool WaitForFirstLoad(GtkShell& shell, platform::Clock::time_point deadline) {
  while (!shell.FirstLoadFinished() && platform::Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Asked once more, so a load that finished during the last sleep still counts.
  return shell.FirstLoadFinished().has_value();
}

platform::Status StartPageScript(GtkShell& shell, const std::string& script,
                                 platform::Clock::time_point deadline) {
  if (!WaitForFirstLoad(shell, deadline)) return platform::Error::New("the page did not load");
  // Success means only that the script began; work it leaves to promises is followed through
  // WaitForPageRecord.
  platform::Result<std::string> began = shell.EvaluateScript(script, std::chrono::seconds(30));
  if (!began.ok()) return began.error();
  return platform::OkStatus();
}

std::string WithWorkspace(std::string script, const std::string& folder) {
  // A JSON string is also a valid script literal, so quotes and backslashes in the folder's name
  // are escaped.
  platform::JsonWriter quoted;
  quoted.String(folder);
  const std::string& json = quoted.str();
  // The search goes on behind the inserted text; a folder whose own name contains WORKSPACE is
  // therefore not replaced again.
  for (size_t at = script.find("WORKSPACE"); at != std::string::npos;
       at = script.find("WORKSPACE", at + json.size())) {
    script.replace(at, 9, json);
  }
  return script;
}

platform::Result<std::string> WaitForPageRecord(GtkShell& shell, const std::string& record,
                                                platform::Clock::time_point deadline) {
  for (;;) {
    platform::Result<std::string> r = shell.EvaluateScript(record, std::chrono::seconds(30));
    if (!r.ok()) return r.error();
    platform::Result<platform::Json> seen = platform::ParseJson(*r);
    if (!seen.ok()) return platform::Error::New("the page's record is not JSON: " + *r);
    if (seen->is_object() && seen->contains("done")) return *r;
    // Checked after the evaluation, so the record is read at least once even when the deadline has
    // passed.
    if (platform::Clock::now() > deadline) {
      return platform::Error::New("the page's script did not finish");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string PageScript(std::string_view body) {
  static constexpr char kHelpers[] = R"JS(
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (test, what, ms = 120000) => {
    const end = performance.now() + ms;
    while (!test()) {
      if (performance.now() > end) throw new Error('timed out waiting for ' + what);
      await sleep(20);
    }
  };
  const $ = (css) => document.querySelector(css);
  const $$ = (css) => Array.from(document.querySelectorAll(css));
  const button = (text, inside = document) => Array.from(inside.querySelectorAll('button'))
      .find((b) => b.textContent.trim() === text);
  const openFolder = async () => {
    await until(() => document.documentElement.dataset.booted === 'true', 'boot');
    const opened = () => $('#composer-input') && $('#top-path') && $('#top-path').textContent === WORKSPACE;
    // After a restart the page opens the folder it showed last by itself.
    await until(() => opened() || button('Open folder…'), 'the folder screen');
    if (opened()) return;
    button('Open folder…').click();
    await until(opened, 'the folder');
  };
)JS";
  // The function wrapper keeps the helpers' names out of the page's global scope, so a second
  // script can declare them again. `body` must use return to give a value.
  return "(() => {" + std::string(kHelpers) + std::string(body) + "})()";
}

}  // namespace shell
