#include "desktop/startup.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/internal/api/app_origin.h"
#include "desktop/internal/api/json_http.h"
#include "desktop/internal/api/local_schedules.h"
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
#include "platform/confine.h"
#include "platform/files.h"
#include "platform/json.h"

namespace desktop {
namespace {

// How long shutdown waits for interrupted turns to record their end.
constexpr std::chrono::milliseconds kTurnsStopLimit = std::chrono::seconds(10);

// The end of start-up's work beside the window, and the shell's start.
// The page's API requests wait for the first; the schedules start once both
// have happened.
class Ready {
 public:
  void Wait() {
    std::unique_lock<std::mutex> hold(mu_);
    cv_.wait(hold, [this] { return finished_; });
  }
  // Each answers whether the scheduler is to start now (once, by the later
  // of the two).
  bool Finish() {
    std::lock_guard<std::mutex> hold(mu_);
    finished_ = true;
    cv_.notify_all();
    return started_;
  }
  bool Started() {
    std::lock_guard<std::mutex> hold(mu_);
    started_ = true;
    return finished_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;
  bool started_ = false;
};

// Everything start-up builds, kept together for the life of the program.
struct Program {
  Config config;
  std::optional<store::Store> store;
  SignIn sign_in;
  std::shared_ptr<llm::HTTPProvider> provider;
  RunnerParts runner;
  std::shared_ptr<api::Server> server;
  ShellFolderPicker picker;
  Ready ready;
  // The API key entry could not be read: the keyring stayed shut.
  std::atomic<bool> api_key_unread{false};
};

// What waits for the keyring's unlock, for the page: "apiKey" and
// "signIn", in that order, each once.
platform::Json WaitingFor(const std::vector<std::string>& entries) {
  bool key = false, sign_in = false;
  for (const std::string& entry : entries) {
    if (entry == kApiKeyEntry) key = true;
    if (entry.starts_with("sign-in/")) sign_in = true;
  }
  platform::Json out = platform::Json::array();
  if (key) out.push_back("apiKey");
  if (sign_in) out.push_back("signIn");
  return out;
}

int Fatal(const LogFunc& log, const platform::Error& err) {
  LogTo(log, err.text());
  return 1;
}

// A fatal error before the window: also shown to the user, in the words of
// `shown` when given.
int FatalBeforeWindow(const Startup& startup, const platform::Error& err,
                      const std::string& shown = "") {
  LogTo(startup.log, err.text());
  if (startup.show_error) startup.show_error(shown.empty() ? err.text() : shown);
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
  // A session's logout, or a kill, ends the program as a close does.
  o.close_on_stop_signals = true;
  return o;
}

int RunDesktop(const Startup& startup) {
  const LogFunc& log = startup.log;
  EnvLookup env = startup.env ? startup.env : ProcessEnvironment("");
  std::shared_ptr<SecretStore> secrets =
      startup.secrets ? startup.secrets : std::make_shared<MemorySecretStore>();

  platform::Status pack = startup.load_team_pack ? startup.load_team_pack() : devuvovidu::Init();
  if (!pack.ok()) return FatalBeforeWindow(startup, pack.error());

  auto program = std::make_shared<Program>();
  Program& p = *program;

  // 1. The configuration of the environment and config.json; the key in the
  // protected storage, asked only when the environment gives none, is read
  // beside the window (see 9).
  const bool ask_storage = env(tools::kApiKeyVariable).empty();
  platform::Result<Config> config = loadConfig(ConfigSources{env, "", log});
  if (!config.ok()) return FatalBeforeWindow(startup, config.error());
  p.config = std::move(*config);
  // Commands run unasked never reach the store (the approval key, the
  // sign-in file), wherever the configuration puts it.
  devuvovidu::ProtectProgramFolder(p.config.store_root);

  // 2. The project store.
  platform::Result<store::Store> opened = store::Store::Open(p.config.store_root);
  if (!opened.ok()) return FatalBeforeWindow(startup, opened.error());
  p.store = std::move(*opened);
  // The store holds the team approval key: the audit treats it as a
  // credential folder, wherever it was configured.
  audit::SetStoreRoot(p.store->root());

  // What confines the commands that run unasked, detected once here.
  {
    const platform::ConfineSupport& boundary = platform::ConfinementSupport();
    LogTo(log, boundary.available
                   ? "commands run unasked are confined: " + boundary.summary
                   : "commands cannot be confined, each one is asked: " + boundary.summary);
  }

  // 3. The sign-in session; its accounts are read when first needed.
  p.sign_in = MakeSignIn(signInFilePath(env, p.config.store_root), p.config.auth_url, secrets, log);

  // 4. The gateway client.
  p.provider = MakeGatewayClient(p.config, &p.sign_in);

  // 5. The turn runner.
  p.runner = MakeRunner(&*p.store, p.provider, p.config);

  // 6. The local API server, also the runner's cloud workspace client.
  p.server = api::New(*p.store, p.runner.runner.get());
  p.server->WithAccount(p.sign_in.account)
      .WithPanelURL(p.config.panel_url)
      .WithAuthURL(p.config.auth_url);
  if (p.runner.use_cloud) p.runner.use_cloud(p.server);

  // 7. The local schedules, with the single-instance lock.
  if (platform::Status s = p.server->WithLocalSchedules(schedulesFolder(p.config.store_root));
      !s.ok()) {
    // The log keeps the lock's own words; the person who started the
    // program a second time is told what that means.
    bool running = s.error().text() == api::kSchedulesLockedText;
    return FatalBeforeWindow(startup, s.error(), running ? kAlreadyRunningText : "");
  }

  // 8. The route table behind the setup routes.
  platform::Result<platform::HttpHandler> table = p.server->Handler();
  if (!table.ok()) return FatalBeforeWindow(startup, table.error());
  Program* raw = program.get();
  SetupStatusFunc status = [raw] {
    const Config& c = raw->config;
    bool signed_in = raw->sign_in.account && raw->sign_in.account->SignedIn();
    SetupStatus s =
        DesktopSetupStatus(c.base_url, c.model, c.api_key, c.auth_url, signed_in, c.panel_url);
    s.api_key_unread = raw->api_key_unread.load();
    return s;
  };
  SetupSaver saver = [env, secrets](const SetupInput& in) -> platform::Status {
    platform::Result<std::string> path = userConfigPath(env);
    if (!path.ok()) return path.error();
    return SaveDesktopSetupConfig(*path, in, *secrets);
  };
  platform::HttpHandler setup =
      WithDesktopSetup(std::move(*table), status, saver, p.picker.AsFolderPicker());
  // Each request keeps the program alive while it is served; the page's
  // files are served at once, its API requests once start-up has finished.
  // "GET /api/keyring" answers at once, so that the page can say why the
  // others wait: {"waitingForUnlock":true} while the keyring's unlock
  // prompt waits for the user, with "waitingFor" naming what waits for it
  // (["apiKey"], ["signIn"] or both) when that is known.
  platform::HttpHandler page = [program, secrets, setup = std::move(setup)](
                                   platform::ResponseWriter& w, platform::ServerRequest& r) {
    if (r.path == "/api/keyring" && r.method == "GET") {
      platform::Json answer = platform::Json::object();
      answer["waitingForUnlock"] = secrets->WaitingForUnlock();
      if (platform::Json what = WaitingFor(secrets->EntriesWaitingForUnlock()); !what.empty()) {
        answer["waitingFor"] = std::move(what);
      }
      api::writeJSON(w, 200, answer);
      return;
    }
    if (r.path.starts_with("/api/")) program->ready.Wait();
    setup(w, r);
  };

  // 9. The window, until it closes. Beside it, the rest of start-up, which
  // may wait for the protected storage (a keyring may be slow to start or
  // wait to be unlocked): the stored key, when the environment gave none,
  // becomes the key of this run; a keyring that stayed locked, or whose
  // unlock was refused, leaves the run without the stored key and the
  // sign-in without the keyring (the page tells both; a new sign-in is kept
  // in memory, since the user is asked once per run); then, holding the
  // lock, this instance alone moves a plain API key of an old config.json
  // into the storage. The
  // scheduler starts when both that and the window's start have happened.
  // The shell offers no cancellation of its own: the scheduler ends with
  // StopSchedules at shutdown.
  shell::WindowOptions window = DesktopWindowOptions(p.config);
  auto start_schedules = [raw] { raw->server->StartSchedules(platform::Context::Background()); };
  std::thread beside([raw, ask_storage, env, secrets, log, start_schedules] {
    if (ask_storage) {
      platform::Error failed;
      std::string stored = ReadStoredApiKey(*secrets, log, &failed);
      if (!stored.empty()) {
        raw->config.api_key = stored;
        raw->provider = MakeGatewayClient(raw->config, &raw->sign_in);
        raw->runner.use_key(stored, raw->provider);
      }
      if (failed && KeyringStayedShut(failed)) {
        raw->sign_in.store->StorageFailed(failed);
        raw->api_key_unread = raw->config.api_key.empty();
      }
    }
    if (platform::Result<std::string> path = userConfigPath(env); path.ok()) {
      MigrateLegacyApiKey(*path, *secrets, log);
    }
    if (raw->ready.Finish()) start_schedules();
  });
  shell::StartedFunc started = [raw, start_schedules](std::shared_ptr<shell::ShellContext> ctx) {
    raw->picker.SetReady([ctx](const std::string& title) { return ctx->ChooseFolder(title); });
    if (raw->ready.Started()) start_schedules();
  };
  platform::Status ran =
      startup.shell->Run(window, std::move(page), std::move(started));
  beside.join();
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
