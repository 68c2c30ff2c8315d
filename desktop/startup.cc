#include "desktop/startup.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "desktop/internal/api/app_origin.h"
#include "desktop/internal/api/server.h"
#include "desktop/setup.h"
#include "desktop/setup_routes.h"
#include "desktop/standins.h"
#include "devuvovidu/pack.h"
#include "devuvovidu/project_command.h"
#include "internal/audit/private_folders.h"
#include "internal/llm/http_provider.h"
#include "internal/store/store.h"
#include "internal/tools/bash_tool.h"
#include "platform/files.h"

namespace desktop {
namespace {

// How long shutdown waits for interrupted turns to record their end.
constexpr std::chrono::milliseconds kTurnsStopLimit = std::chrono::seconds(10);

// Everything start-up builds, kept together for the life of the program.
struct Program {
  Config config;
  std::optional<store::Store> store;
  SignIn sign_in;
  std::shared_ptr<llm::HTTPProvider> provider;
  RunnerParts runner;
  std::shared_ptr<api::Server> server;
  ShellFolderPicker picker;
};

int Fatal(const LogFunc& log, const platform::Error& err) {
  LogTo(log, err.text());
  return 1;
}

}  // namespace

shell::WindowOptions DesktopWindowOptions(const Config& config) {
  shell::WindowOptions o;
  o.title = kWindowTitle;
  o.width = 1180;
  o.height = 820;
  o.min_width = 880;
  o.min_height = 600;
  o.scheme = std::string(api::kAppScheme);
  o.start_url = std::string(api::kAppURL);
  o.data_dir = platform::JoinPath(config.store_root, "webview");
  o.sandbox = true;
  return o;
}

int RunDesktop(const Startup& startup) {
  const LogFunc& log = startup.log;
  EnvLookup env = startup.env ? startup.env : ProcessEnvironment("");
  std::shared_ptr<SecretStore> secrets =
      startup.secrets ? startup.secrets : std::make_shared<MemorySecretStore>();

  platform::Status pack = startup.load_team_pack ? startup.load_team_pack() : devuvovidu::Init();
  if (!pack.ok()) return Fatal(log, pack.error());

  auto program = std::make_shared<Program>();
  Program& p = *program;

  // 1. The configuration; the protected storage is asked only when the
  // environment gives no key.
  std::string stored_key;
  if (env(tools::kApiKeyVariable).empty()) stored_key = ReadStoredApiKey(*secrets, log);
  platform::Result<Config> config = loadConfig(ConfigSources{env, stored_key, log});
  if (!config.ok()) return Fatal(log, config.error());
  p.config = std::move(*config);
  // Commands run unasked never reach the store (the approval key, the
  // sign-in file), wherever the configuration puts it.
  devuvovidu::ProtectProgramFolder(p.config.store_root);

  // 2. The project store.
  platform::Result<store::Store> opened = store::Store::Open(p.config.store_root);
  if (!opened.ok()) return Fatal(log, opened.error());
  p.store = std::move(*opened);
  // The store holds the team approval key: the audit treats it as a
  // credential folder, wherever it was configured.
  audit::SetStoreRoot(p.store->root());

  // 3. The sign-in session; its accounts are read when first needed.
  p.sign_in = MakeSignIn(signInFilePath(env, p.config.store_root), p.config.auth_url, secrets, log);

  // 4. The gateway client.
  llm::HTTPProviderOptions gateway;
  gateway.base_url = p.config.base_url;
  gateway.api_key = p.config.api_key;
  gateway.model = p.config.model;
  gateway.oauth = p.sign_in.tokens;
  gateway.oauth_base_url = GatewayTokenBase(p.config.auth_url);
  p.provider = std::make_shared<llm::HTTPProvider>(gateway);

  // 5. The turn runner.
  p.runner = MakeRunner(&*p.store, p.provider, p.config);

  // 6. The local API server, also the runner's cloud workspace client.
  p.server = api::New(*p.store, p.runner.runner.get());
  p.server->WithAccount(p.sign_in.account)
      .WithPanelURL(p.config.panel_url)
      .WithAuthURL(p.config.auth_url);
  if (p.runner.use_cloud) p.runner.use_cloud(p.server);

  // 7. The local schedules, with the single-instance lock. Holding it, this
  // instance alone may rewrite config.json.
  if (platform::Status s = p.server->WithLocalSchedules(schedulesFolder(p.config.store_root));
      !s.ok()) {
    return Fatal(log, s.error());
  }
  if (platform::Result<std::string> path = userConfigPath(env); path.ok()) {
    MigrateLegacyApiKey(*path, *secrets, log);
  }

  // 8. The route table behind the setup routes.
  platform::Result<platform::HttpHandler> table = p.server->Handler();
  if (!table.ok()) return Fatal(log, table.error());
  Program* raw = program.get();
  SetupStatusFunc status = [raw] {
    const Config& c = raw->config;
    bool signed_in = raw->sign_in.account && raw->sign_in.account->SignedIn();
    return DesktopSetupStatus(c.base_url, c.model, c.api_key, c.auth_url, signed_in, c.panel_url);
  };
  SetupSaver saver = [env, secrets](const SetupInput& in) -> platform::Status {
    platform::Result<std::string> path = userConfigPath(env);
    if (!path.ok()) return path.error();
    return SaveDesktopSetupConfig(*path, in, *secrets);
  };
  platform::HttpHandler setup =
      WithDesktopSetup(std::move(*table), status, saver, p.picker.AsFolderPicker());
  // Each request keeps the program alive while it is served.
  platform::HttpHandler page = [program, setup = std::move(setup)](platform::ResponseWriter& w,
                                                                   platform::ServerRequest& r) {
    setup(w, r);
  };

  // 9. The window, until it closes.
  shell::StartedFunc started = [raw](std::shared_ptr<shell::ShellContext> ctx) {
    raw->picker.SetReady([ctx](const std::string& title) { return ctx->ChooseFolder(title); });
    // The shell offers no cancellation of its own: the scheduler ends with
    // StopSchedules at shutdown.
    raw->server->StartSchedules(platform::Context::Background());
  };
  platform::Status ran =
      startup.shell->Run(DesktopWindowOptions(p.config), std::move(page), std::move(started));
  if (startup.keep != nullptr) *startup.keep = program;
  if (!ran.ok()) return Fatal(log, ran.error());

  // 10. Shutdown: a running local task is cancelled and its end saved
  // before the lock is released; live turns are interrupted and their tasks
  // waited for, since they use the runner that goes away with the program.
  p.server->StopSchedules();
  if (!p.server->StopTurns(kTurnsStopLimit)) {
    LogTo(log, "shutdown: a turn was still running after 10 s");
  }
  return 0;
}

}  // namespace desktop
