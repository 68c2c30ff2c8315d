// The program's life: start-up, the window, shutdown. main() is
//
//   std::string key = desktop::TakeApiKeyFromEnvironment();  // first thing
//   shell::GtkShell window;
//   std::shared_ptr<void> built;
//   int status = desktop::RunDesktop({.env = desktop::ProcessEnvironment(key),
//                                     .secrets = desktop::NewLibsecretStore(),
//                                     .shell = &window, .keep = &built});
//   flush the standard log; _exit(status);
//
// In this order: the team pack is loaded (a pack that does not decode stops
// the program); the configuration of the environment and config.json is read
// (config.h); the project store is opened at the store root; the sign-in
// session, the gateway client, the turn runner and the local API server are
// made and wired to one another; the local schedules are opened, taking the
// single-instance lock; the route table is wrapped with the setup routes;
// the window runs. Nothing before the window asks the protected storage or
// the network. Beside the window, the key in the protected storage is read
// when the environment gives none (it becomes this run's key; when the
// keyring stays locked or its unlock is refused, the sign-in's store is told
// so (auth::Store::StorageFailed) and, while the run has no key, the setup
// status says "apiKeyUnread":true), and then a
// plain API key of an old config.json is moved into the storage; until that
// has finished the page's files are served but its /api/ requests wait,
// except "GET /api/keyring", which answers {"waitingForUnlock":BOOL} at once
// (true while the keyring's unlock prompt waits for the user), with
// "waitingFor":["apiKey"|"signIn",...] naming what waits for it. The
// window's start-up callback hands the shell's folder dialog to the folder
// picker (until then POST /api/folder answers "native folder picker is not
// ready"); the schedules start once both have happened. SIGTERM, SIGINT
// and SIGHUP close the window as the user's close does. When the window has
// closed, the schedules stop, live turns are interrupted and waited for (at
// most 10 s in all, then "shutdown: a turn was still running after 10 s" is
// logged), and RunDesktop answers 0.
//
// A fatal error writes one line with its text to the log and answers 1 at
// once, without stopping the schedules (and shows the text with
// Startup::show_error, when it is set and the window never ran; a second
// start shows kAlreadyRunningText there instead): the team
// pack's error, "store:
// locating the home directory: ...", "store: a root directory is
// required", "store: creating ...", "local schedules are already open in
// another Varnoc AI instance", the embedded interface's error, or the
// window's own ("window: the display cannot be opened").
//
// Everything start-up builds lives as long as any request of the page is
// being served, and, through `keep`, as long as its holder, so that a turn
// that outlived the 10 s of shutdown still finds it until the process ends.
#ifndef VARNOC_DESKTOP_STARTUP_H_
#define VARNOC_DESKTOP_STARTUP_H_

#include <functional>
#include <memory>
#include <string>

#include "desktop/config.h"
#include "desktop/internal/shell/shell.h"
#include "desktop/log.h"
#include "desktop/secret_store.h"
#include "platform/result.h"

namespace desktop {

inline constexpr char kWindowTitle[] = "Varnoc AI Desktop";

// What a second start shows instead of the schedules lock's log line.
inline constexpr char kAlreadyRunningText[] =
    "Varnoc AI Desktop is already running. Switch to its window, or close it before starting "
    "the program again.";

struct Startup {
  // The environment; the process environment when empty.
  EnvLookup env;
  // The standard log when empty.
  LogFunc log;
  // Where the API key lives; in memory when null.
  std::shared_ptr<SecretStore> secrets;
  // Loads the team pack; devuvovidu::Init when empty.
  std::function<platform::Status()> load_team_pack;
  // Runs the window; required.
  shell::Shell* shell = nullptr;
  // Receives what start-up built, when not null.
  std::shared_ptr<void>* keep = nullptr;
  // Also shows a fatal error of start-up before the window (its log line's
  // text) to the user, when set.
  std::function<void(const std::string& text)> show_error;
};

// The window: "Varnoc AI Desktop", 1180 by 820, at least 880 by 600, the
// front end at api::kAppURL, its site data in "webview" under the store
// root, the page's process sandboxed.
shell::WindowOptions DesktopWindowOptions(const Config& config);

// Starts the program, runs the window until it closes and shuts down; the
// process's exit status.
int RunDesktop(const Startup& startup);

}  // namespace desktop

#endif  // VARNOC_DESKTOP_STARTUP_H_
