// The test harness: the local API's handler over HTTP on 127.0.0.1.
//
//   harness --listen 127.0.0.1:0 [--script reply|wait|turn]
//           [--desktop [--pick-folder PATH]]
//
// It builds the program the way start-up does, from the same environment
// variables (GORVANE_STORE, GORVANE_BASE_URL, GORVANE_API_KEY,
// GORVANE_MODEL, GORVANE_PANEL_URL, GORVANE_AUTH_URL), with the real turn
// runner over that gateway (team turns included: the team pack is loaded as
// at start-up, and team states prepared in a project folder with the store
// root's approval key count); --script puts a scripted runner in its place
// (reply: answers an empty result at once; wait: waits for the turn's
// cancellation). Its first line on standard output is
// the port it listens on; each return of the runner is reported as a line
// "runner returned: ok" or "runner returned: <error>". SIGTERM or SIGINT
// ends it with status 0; a bad argument ends it with status 2, a failure
// to start with status 1.
//
// --desktop builds what the program's start-up builds in front of the route
// table as well: the configuration also from config.json of $HOME, the
// sign-in session over its sign-in file (token values in memory) as the
// server's account and the gateway's token source, and the setup routes
// (saving into config.json of $HOME). Links the page asks to open are
// printed as "opened: <address>" instead of reaching a browser; the folder
// dialog answers PATH ("" as when the user cancelled) or, without
// --pick-folder, "native folder picker is not ready". It also opens the
// local schedules in the store's "schedules" folder (the local tasks API),
// without starting the scheduler.
//
// Scripts of the runner: "reply" answers an empty result at once, "wait"
// waits until the turn's context ends, "turn" reports step 0, then the
// deltas "Hel" and "lo" with a step before each, and between them waits for
// a direction (POST /api/turns/{id}/steer), which it reports as steered.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/config.h"
#include "desktop/harness/loopback.h"
#include "desktop/harness/loopback_server.h"
#include "desktop/internal/api/runner_testing.h"
#include "desktop/internal/api/server.h"
#include "desktop/internal/app/runner.h"
#include "desktop/secret_store.h"
#include "desktop/setup.h"
#include "desktop/setup_routes.h"
#include "desktop/standins.h"
#include "devuvovidu/pack.h"
#include "internal/llm/http_provider.h"
#include "internal/store/store.h"
#include "platform/files.h"

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

int Usage(std::string_view message) {
  std::fprintf(stderr,
               "%.*s\nusage: harness --listen 127.0.0.1:PORT [--script reply|wait|turn] "
               "[--desktop [--pick-folder PATH]]\n",
               static_cast<int>(message.size()), message.data());
  return 2;
}

// Reports each return of the runner it passes turns on to.
class ReportingRunner : public api::Runner {
 public:
  explicit ReportingRunner(api::Runner* inner) : inner_(inner) {}
  platform::Result<std::vector<api::Model>> Models(const platform::Context& ctx) override {
    return inner_->Models(ctx);
  }
  platform::Result<api::TurnResult> Run(const platform::Context& ctx,
                                        const api::TurnRequest& request,
                                        std::shared_ptr<api::Sink> sink) override {
    platform::Result<api::TurnResult> result = inner_->Run(ctx, request, std::move(sink));
    std::printf("runner returned: %s\n", result.ok() ? "ok" : result.error().text().c_str());
    std::fflush(stdout);
    return result;
  }

 private:
  api::Runner* inner_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0";
  std::string script;
  bool desktop_mode = false;
  std::optional<std::string> pick_folder;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if ((arg == "--listen" || arg == "--script") && i + 1 < argc) {
      (arg == "--listen" ? listen : script) = argv[++i];
    } else if (arg == "--desktop") {
      desktop_mode = true;
    } else if (arg == "--pick-folder" && i + 1 < argc) {
      pick_folder = argv[++i];
    } else {
      return Usage("harness: unknown argument " + std::string(arg));
    }
  }
  platform::Result<int> port = harness::ParseListenAddress(listen);
  if (!port.ok()) return Usage(port.error().text());
  if (!script.empty() && script != "reply" && script != "wait" && script != "turn") {
    return Usage("harness: unknown script " + script);
  }

  // Writes to a client that left must fail, not end the program; the
  // signals that end it are taken by this thread alone.
  signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // The team pack, before anything of the team pipeline runs (team turns
  // and the team routes), as start-up does.
  if (platform::Status pack = devuvovidu::Init(); !pack.ok()) {
    std::fprintf(stderr, "%s\n", pack.error().text().c_str());
    return 1;
  }

  desktop::EnvLookup env = desktop::ProcessEnvironment(Env("GORVANE_API_KEY"));
  desktop::Config config;
  config.base_url = Env("GORVANE_BASE_URL");
  config.api_key = Env("GORVANE_API_KEY");
  config.model = Env("GORVANE_MODEL");
  config.panel_url = Env("GORVANE_PANEL_URL");
  config.auth_url = Env("GORVANE_AUTH_URL");
  config.store_root = Env("GORVANE_STORE");
  if (desktop_mode) {
    desktop::ConfigSources sources;
    sources.env = env;
    platform::Result<desktop::Config> loaded = desktop::loadConfig(sources);
    if (!loaded.ok()) {
      std::fprintf(stderr, "%s\n", loaded.error().text().c_str());
      return 1;
    }
    config = std::move(*loaded);
  }

  std::string root = config.store_root;
  if (root.empty()) {
    platform::Result<std::string> home_root = store::DefaultRoot();
    if (!home_root.ok()) {
      std::fprintf(stderr, "%s\n", home_root.error().text().c_str());
      return 1;
    }
    root = *home_root;
  }
  platform::Result<store::Store> opened = store::Store::Open(root);
  if (!opened.ok()) {
    std::fprintf(stderr, "%s\n", opened.error().text().c_str());
    return 1;
  }

  desktop::SignIn sign_in;
  if (desktop_mode) {
    sign_in = desktop::MakeSignIn(desktop::signInFilePath(env, root), config.auth_url, nullptr, {});
  }

  // The gateway client and the runner, as the program makes them.
  std::shared_ptr<llm::HTTPProvider> provider =
      desktop::MakeGatewayClient(config, desktop_mode ? &sign_in : nullptr);
  desktop::RunnerParts real = desktop::MakeRunner(&*opened, provider, config);
  api::ScriptedRunner scripted;
  api::ScriptedRunner::Script inner = script == "wait" ? api::ScriptedRunner::WaitForCancellation()
                                      : script == "turn"
                                          ? api::ScriptedRunner::SteppedDeltas({"Hel", "lo"})
                                          : api::ScriptedRunner::Reply(api::TurnResult{});
  scripted.SetScript(inner);
  ReportingRunner runner(script.empty() ? real.runner.get() : &scripted);

  std::shared_ptr<api::Server> server = api::New(*opened, &runner);
  server->WithPanelURL(config.panel_url).WithAuthURL(config.auth_url);
  std::mutex print_mu;
  if (desktop_mode) {
    server->WithAccount(sign_in.account).WithOpener([&print_mu](const std::string& address) {
      std::lock_guard<std::mutex> lock(print_mu);
      std::printf("opened: %s\n", address.c_str());
      std::fflush(stdout);
      return platform::Status();
    });
  }
  if (desktop_mode) {
    platform::Status schedules = server->WithLocalSchedules(platform::JoinPath(root, "schedules"));
    if (!schedules.ok()) {
      std::fprintf(stderr, "%s\n", schedules.error().text().c_str());
      return 1;
    }
  }
  platform::Result<platform::HttpHandler> handler = server->Handler();
  if (!handler.ok()) {
    std::fprintf(stderr, "%s\n", handler.error().text().c_str());
    return 1;
  }
  if (desktop_mode) {
    auto secrets = std::make_shared<desktop::MemorySecretStore>();
    desktop::SetupStatusFunc status = [&config, &sign_in] {
      bool signed_in = sign_in.account && sign_in.account->SignedIn();
      return desktop::DesktopSetupStatus(config.base_url, config.model, config.api_key,
                                         config.auth_url, signed_in, config.panel_url);
    };
    desktop::SetupSaver saver = [env, secrets](const desktop::SetupInput& in) -> platform::Status {
      platform::Result<std::string> path = desktop::userConfigPath(env);
      if (!path.ok()) return path.error();
      return desktop::SaveDesktopSetupConfig(*path, in, *secrets);
    };
    desktop::FolderPicker picker =
        [pick_folder](const platform::Context&) -> platform::Result<std::string> {
      if (!pick_folder) return platform::Error::New("native folder picker is not ready");
      return *pick_folder;
    };
    handler = desktop::WithDesktopSetup(std::move(*handler), status, saver, picker);
  }

  harness::LoopbackServer http(*handler);
  platform::Result<int> bound = http.Bind(*port);
  if (!bound.ok()) {
    std::fprintf(stderr, "%s\n", bound.error().text().c_str());
    return 1;
  }
  std::printf("%d\n", *bound);
  std::fflush(stdout);

  std::thread serving([&http] { http.Run(); });
  int received = 0;
  sigwait(&stop_signals, &received);
  http.Stop();
  serving.join();
  server->StopSchedules();
  return 0;
}
