/*
 * Builds the app's local backend for window tests: a store on disk, a runner pointed at a fake
 * gateway, and an API handler wrapped in two canned answers. AppWorld::Open wires these together
 * and returns one object owning them all. A request meets AnswerSetup first, then AnswerFolder,
 * and reaches the API's handler when neither matches its method and path.
 */
#include "desktop/internal/shell/window_world_testing.h"

#include <utility>

#include "desktop/internal/api/app_origin.h"
#include "internal/llm/http_provider.h"
#include "platform/files.h"
#include "platform/json.h"

namespace shell {

platform::Result<std::unique_ptr<AppWorld>> AppWorld::Open(const std::string& dir) {
  platform::Result<store::Store> opened = store::Store::Open(platform::JoinPath(dir, "store"));
  if (!opened.ok()) return opened.error();
  // The constructor is private, so std::make_unique cannot call it.
  std::unique_ptr<AppWorld> world(new AppWorld(std::move(*opened)));
  llm::HTTPProviderOptions options;
  options.base_url = world->gateway_.url();
  options.model = "worker";
  // The runner gets the address of a member of *world. It stays good when the unique_ptr is moved
  // to the caller, because the heap object itself does not move.
  world->runner_.store = &world->store_;
  world->runner_.provider = std::make_shared<llm::HTTPProvider>(options);
  world->runner_.base_url = options.base_url;
  world->runner_.model = options.model;
  world->workspace_ = platform::JoinPath(dir, "project");
  if (platform::Status made = platform::MakeDirs(world->workspace_, 0700); !made.ok()) {
    return made.error();
  }
  world->server_ = api::New(world->store_, &world->runner_);
  platform::Result<platform::HttpHandler> api_handler = world->server_->Handler();
  if (!api_handler.ok()) return api_handler.error();
  // AnswerFolder takes its own copy of the workspace path, so the handler holds no reference to
  // the member.
  world->handler_ = AnswerSetup(AnswerFolder(*api_handler, world->workspace_));
  return platform::Result<std::unique_ptr<AppWorld>>(std::move(world));
}

llm::FakeReply WorkerModelOnly(const llm::RecordedRequest& request) {
  if (request.path == "/models") return llm::FakeReply::Json(R"({"data":[{"id":"worker"}]})");
  return llm::FakeReply::Json(R"({"error":{"message":"nothing queued"}})", 500);
}

void AnswerJson(platform::ResponseWriter& w, const std::string& json) {
  w.headers().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(json);
}

platform::HttpHandler AnswerSetup(platform::HttpHandler next) {
  return [next = std::move(next)](platform::ResponseWriter& w, platform::ServerRequest& r) {
    // Method and path must both match exactly: a POST to /api/setup still goes to `next`.
    if (r.method == "GET" && r.path == "/api/setup") {
      return AnswerJson(
          w,
          R"({"configured":true,"gatewayConfigured":true,"modelConfigured":true,)"
          R"("defaultModel":"worker","oauthAvailable":false,"signedIn":false,"apiKeyFallback":true})");
    }
    next(w, r);
  };
}

platform::HttpHandler AnswerFolder(platform::HttpHandler next, std::string folder) {
  return [next = std::move(next), folder = std::move(folder)](platform::ResponseWriter& w,
                                                              platform::ServerRequest& r) {
    if (r.method == "POST" && r.path == "/api/folder") {
      platform::JsonWriter json;
      // With `dir` "/tmp/t", Open passes "/tmp/t/project" as the folder, and the page is answered
      // {"path":"/tmp/t/project"}.
      json.BeginObject().Key("path").String(folder).EndObject();
      return AnswerJson(w, json.str());
    }
    next(w, r);
  };
}

WindowOptions AppWindowOptions(const std::string& dir, bool sandbox) {
  WindowOptions window;
  window.title = "Varnoc AI Desktop";
  window.width = 1180;
  window.height = 820;
  window.min_width = 880;
  window.min_height = 600;
  window.scheme = std::string(api::kAppScheme);
  window.start_url = std::string(api::kAppURL);
  window.data_dir = platform::JoinPath(dir, "webview");
  window.sandbox = sandbox;
  return window;
}

}  // namespace shell
