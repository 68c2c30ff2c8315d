// The app as a test of the real window serves it: the local API over a
// store in the test's folder, the real turn runner asking a loopback fake
// gateway, the set-up routes answered as by a program with an API key, the
// folder dialog answering the test's folder, and the program's own window.
//
//   platform::Result<std::unique_ptr<AppWorld>> world = AppWorld::Open(dir);
//   ASSERT_TRUE(world.ok()) << world.error().text();
//   (*world)->gateway().SetHandler(WorkerModelOnly);
//   platform::Status ran = shell.Run(AppWindowOptions(dir, sandbox), (*world)->handler(), ...);
//
// An AppWorld owns the gateway, the store, the runner and the server, and
// must outlive the window that serves its handler. The handlers here may be
// called on any thread, as the window calls them.
#ifndef VARNOC_DESKTOP_INTERNAL_SHELL_WINDOW_WORLD_TESTING_H_
#define VARNOC_DESKTOP_INTERNAL_SHELL_WINDOW_WORLD_TESTING_H_

#include <memory>
#include <string>

#include "desktop/internal/api/server.h"
#include "desktop/internal/app/runner.h"
#include "desktop/internal/shell/shell.h"
#include "internal/llm/fake_gateway.h"
#include "internal/store/store.h"
#include "platform/http_handler.h"
#include "platform/result.h"

namespace shell {

class AppWorld {
 public:
  // Opens the store `dir`/store, makes the folder `dir`/project for the
  // page to open, and builds the API's handler over the real runner, whose
  // model is "worker" at the gateway. Fails with the store's, the folder's
  // or the handler's error.
  static platform::Result<std::unique_ptr<AppWorld>> Open(const std::string& dir);
  AppWorld(const AppWorld&) = delete;
  AppWorld& operator=(const AppWorld&) = delete;

  // On loopback, answering as the test queues replies and sets its handler.
  llm::FakeGateway& gateway() { return gateway_; }
  store::Store& store() { return store_; }
  // `dir`/project, an existing folder.
  const std::string& workspace() const { return workspace_; }
  // The API's own handler, with AnswerSetup and AnswerFolder (the
  // workspace) in front.
  const platform::HttpHandler& handler() const { return handler_; }

 private:
  explicit AppWorld(store::Store store) : store_(std::move(store)) {}

  llm::FakeGateway gateway_;
  store::Store store_;
  app::Runner runner_;
  std::string workspace_;
  std::shared_ptr<api::Server> server_;
  platform::HttpHandler handler_;
};

// The gateway's answer when nothing is queued: the model list names
// "worker"; any other request fails with status 500 and "nothing queued".
llm::FakeReply WorkerModelOnly(const llm::RecordedRequest& request);

// Answers with status 200 and `json` as application/json.
void AnswerJson(platform::ResponseWriter& w, const std::string& json);

// GET /api/setup answered as by a program that has an API key and the model
// "worker", no sign-in offered; every other request goes to `next`.
platform::HttpHandler AnswerSetup(platform::HttpHandler next);

// POST /api/folder, the folder dialog, answered with {"path": folder}, as a
// person choosing `folder` answers it; every other request goes to `next`.
platform::HttpHandler AnswerFolder(platform::HttpHandler next, std::string folder);

// The program's window (title, size, minimum size, the app's scheme and
// first page), its site data in `dir`/webview, the web page's process
// sandboxed when `sandbox`; stop signals are left to the test.
WindowOptions AppWindowOptions(const std::string& dir, bool sandbox);

}  // namespace shell

#endif  // VARNOC_DESKTOP_INTERNAL_SHELL_WINDOW_WORLD_TESTING_H_
