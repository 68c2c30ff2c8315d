#include "internal/boundary/confinement.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <tuple>

#include "internal/audit/private_folders.h"
#include "internal/boundary/beneath.h"
#include "internal/boundary/command_caches.h"
#include "internal/boundary/command_environment.h"
#include "internal/boundary/home_view.h"
#include "internal/boundary/reachable.h"
#include "internal/boundary/sandbox_holds.h"
#include "platform/credential_paths.h"
#include "platform/files.h"
#include "platform/port_forward.h"
#include "platform/text.h"

namespace boundary {
namespace {

using platform::ConfineMount;

// The environment of a confined command: `env` less what CommandEnvironment
// drops (the person's proxy settings among it) and the person's own cache
// variables, with the commands' caches and TMPDIR set anew (the sandbox's
// proxy variables come on top).
std::vector<std::string> ConfinedEnvironment(std::vector<std::string> env,
                                             const std::vector<std::string>& caches) {
  std::vector<std::string> kept;
  for (std::string& entry : CommandEnvironment(std::move(env))) {
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (!IsCommandCacheVariable(name)) kept.push_back(std::move(entry));
  }
  kept.insert(kept.end(), caches.begin(), caches.end());
  kept.push_back("TMPDIR=/tmp");
  return kept;
}

std::string Resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return "";
  return buf;
}

bool Inside(const std::string& path, const std::string& folder) {
  return audit::InsideAny(path, {folder});
}

std::string Home() {
  const char* home = std::getenv("HOME");
  return home != nullptr && home[0] == '/' ? std::string(home) : std::string();
}

// The git folder and common git folder of `root`, absolute, or none when
// `root` is not in a repository. Runs git with neither the system's nor the
// user's configuration and with no hooks.
std::vector<std::string> GitFolders(const std::string& root) {
  platform::ProcessSpec spec;
  spec.program = platform::FindOnPath("git", platform::CurrentEnvironment());
  if (spec.program.empty()) spec.program = "/usr/bin/git";
  spec.args = {"-c",        "core.hooksPath=/dev/null", "-c",        "core.fsmonitor=false",
               "rev-parse", "--path-format=absolute",   "--git-dir", "--git-common-dir"};
  spec.dir = root;
  spec.env = {"PATH=/usr/bin:/bin", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null",
              "HOME=/nonexistent"};
  auto [ctx, cancel] =
      platform::Context::WithTimeout(platform::Context::Background(), std::chrono::seconds(20));
  platform::Result<platform::ProcessOutcome> ran = platform::RunProcess(ctx, spec);
  cancel();
  std::vector<std::string> folders;
  if (!ran.ok() || ran->exit_code != 0) return folders;
  for (const std::string& line : platform::Split(ran->output, "\n")) {
    std::string resolved = Resolved(std::string(platform::TrimSpace(line)));
    if (resolved.empty()) continue;
    bool known = false;
    for (const std::string& f : folders) known = known || f == resolved;
    if (!known) folders.push_back(resolved);
  }
  return folders;
}

std::atomic<bool> hold_outside{true};
std::atomic<bool> run_apart{true};

// The first port an unprivileged program may listen on.
int UnprivilegedPortStart() {
  std::string text =
      platform::ReadFile("/proc/sys/net/ipv4/ip_unprivileged_port_start").value_or("1024");
  const int n = std::atoi(std::string(platform::TrimSpace(text)).c_str());
  return n > 0 ? n : 1024;
}

// True when a server answers on the host's `port` at 127.0.0.1 or ::1 (a
// person's own dev server; it may listen on one of them alone).
bool HostAnswers(int port) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(static_cast<uint16_t>(port));
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(static_cast<uint16_t>(port));
  v6.sin6_addr = in6addr_loopback;
  const std::pair<const sockaddr*, socklen_t> addresses[] = {
      {reinterpret_cast<const sockaddr*>(&v4), sizeof v4},
      {reinterpret_cast<const sockaddr*>(&v6), sizeof v6}};
  for (const auto& [addr, len] : addresses) {
    int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    // A loopback connect is answered at once: accepted or refused.
    const bool answered = ::connect(fd, addr, len) == 0;
    ::close(fd);
    if (answered) return true;
  }
  return false;
}

}  // namespace

void SetHoldSandboxOutsideForTesting(bool hold) { hold_outside = hold; }
void SetRunApartForTesting(bool apart) { run_apart = apart; }

std::string ForwardHeldLine(int port) {
  const std::string p = std::to_string(port);
  return "The window's running-app frame shows another program that listens on this computer's "
         "port " +
         p + ", not the server these commands started on port " + p + " inside the sandbox";
}

// The running sandbox of a Confinement, what its proxy admits, and the
// window's way in to the running app's port.
struct Confinement::Live {
  std::mutex mu;  // held while the sandbox starts
  std::shared_ptr<platform::Sandbox> sandbox;
  SandboxHolds::Entry entry;  // the sandbox's in the registry of holds
  // The sandbox started ahead by the preparation where commands run
  // unasked waits out holds under this context, which the Confinement's
  // end cancels.
  platform::Context ahead_ctx;
  platform::CancelFunc cancel_ahead;
  bool ahead_done = false;  // under ready_mu
  std::unique_ptr<platform::PortForward> forward;
  // Said once: the forward may not listen on the app's port.
  bool forward_refused_told = false;
  // Said once while it lasts: the forward stands down, since another
  // program holds the host's port.
  bool forward_held_told = false;
  // While the commands' server on the app's port is out of the window's
  // reach.
  std::unique_ptr<platform::NotForwardedMark> not_forwarded;
  std::vector<ReachableHost> app;  // fixed at New
  int app_port = 0;

  // The preparation: every call but tmp() waits until it ended.
  std::thread preparer;
  std::mutex ready_mu;
  std::condition_variable ready_cv;
  bool ready = false;
  platform::Error failed;

  // The registries, asked once (at once or when first needed); read by
  // the relay threads, which wait for the answer. Nothing a command does
  // can change it (the questions see nothing a command may write), so the
  // commands need not wait; only the unprotected questions of a test do.
  std::function<void()> start_questions;  // set by the preparation
  std::once_flag ask_once;
  std::thread asker;
  bool commands_wait = false;
  std::mutex hosts_mu;
  platform::CancelFunc cancel_ask;  // under hosts_mu
  bool closing = false;             // under hosts_mu: no question starts
  std::condition_variable asked_cv;
  bool asked = false;
  std::vector<ReachableHost> registries;
  // The registries the proxy admitted ("host:port"), in order; under
  // hosts_mu.
  std::vector<std::string> reached;

  // Starts the questions unless they started (or the Confinement ends).
  void StartQuestions() {
    if (start_questions) std::call_once(ask_once, start_questions);
  }
};

// What the steps of the preparation hand on.
struct Confinement::Plan {
  std::vector<std::string> git;  // the root's git folders
  HomeView view;
  CommandCachePlan caches;
  // What the home view's hiding must not cover: the root, its git folders
  // and the caches.
  std::vector<std::string> shown_back;
  // Credential locations that do not lie around the root: hidden on top.
  std::vector<std::string> hidden_after;
};

Confinement::Confinement() : live_(std::make_unique<Live>()) {}

bool CommandsConfinable() { return platform::ConfinementAvailable(); }

std::vector<std::string> CredentialLocations() {
  std::vector<std::string> locations;
  const std::string home = Home();
  auto add = [&locations](std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    for (const std::string& known : locations) {
      if (known == path) return;
    }
    locations.push_back(std::move(path));
  };
  for (platform::CredentialPlace& place : platform::HomeCredentialPaths(home)) {
    add(std::move(place.path));
  }
  for (const std::string& folder : audit::PrivateFolders()) add(folder);
  return locations;
}

namespace {

std::mutex& PreparationGateMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

std::function<void()>& PreparationGate() {
  static auto* gate = new std::function<void()>;
  return *gate;
}

std::atomic<bool> prepare_at_new{false};

// The registries, asked in a boundary of `ask_spec` (or kept from an
// earlier answer for the same settings).
std::vector<ReachableHost> AskTheManagers(const platform::Context& ctx,
                                          platform::ConfineSpec ask_spec, const std::string& root,
                                          bool unprotected, const ProjectSettingsSource& project,
                                          RegistryQuestions questions) {
  if (project) {
    ProjectSettings settings = project();
    questions.committed = std::move(settings.committed);
    questions.written = std::move(settings.written);
  }
  // The same settings give the same answers: asked once for them.
  const std::string key = unprotected ? std::string() : RegistryQuestionsKey(questions);
  if (std::optional<std::vector<ReachableHost>> kept = KeptRegistries(key)) return *kept;
  std::vector<ReachableHost> registries;
  platform::Result<std::string> folder = platform::MakeTempDir("varnoc-registries-");
  if (platform::ConfinementAvailable() && folder.ok()) {
    if (!unprotected) {
      // The questions' folder, writable at its own place, and their /tmp.
      ask_spec.tmp = *folder;
      ask_spec.mounts.push_back({ConfineMount::Kind::kWritable, *folder});
    }
    questions.folder = *folder;
    questions.folder_inside = *folder;
    RunInSandbox run = [&](platform::ProcessSpec ask) {
      return platform::RunConfined(ctx, ask, ask_spec);
    };
    registries = unprotected
                     ? AskRegistriesUnprotected(run, root, ConfinedEnvironment(questions.env, {}))
                     : AskRegistries(run, questions);
    // An answer cut short by the Confinement's end is not kept.
    if (!ctx.Done()) KeepRegistries(key, registries);
  }
  if (folder.ok()) (void)RemoveTreeBeneath(*folder);
  return registries;
}

}  // namespace

void SetPreparationGateForTesting(std::function<void()> gate) {
  std::lock_guard<std::mutex> lock(PreparationGateMutex());
  PreparationGate() = std::move(gate);
}

void SetPrepareAtNewForTesting(bool at_new) { prepare_at_new = at_new; }

platform::Result<std::shared_ptr<Confinement>> Confinement::New(Options options) {
  std::shared_ptr<Confinement> c(new Confinement());
  platform::Result<std::string> tmp = platform::MakeTempDir("varnoc-commands-");
  if (!tmp.ok()) return platform::Wrapf(tmp.error(), "making the commands' temporary folder");
  c->spec_.tmp = *tmp;
  c->tmp_ = *tmp;
  c->root_ = options.root;
  c->live_->app = RunningAppHosts(options.app_address);
  if (!c->live_->app.empty()) c->live_->app_port = c->live_->app.front().port;
  std::tie(c->live_->ahead_ctx, c->live_->cancel_ahead) =
      platform::Context::WithCancel(platform::Context::Background());
  if (prepare_at_new.load()) {
    c->Prepare(std::move(options));
  } else {
    // The destructor waits for it before anything it uses goes.
    c->live_->preparer = std::thread(
        [c = c.get(), options = std::move(options)]() mutable { c->Prepare(std::move(options)); });
  }
  return c;
}

void Confinement::Prepare(Options options) {
  std::function<void()> gate;
  {
    std::lock_guard<std::mutex> lock(PreparationGateMutex());
    gate = PreparationGate();
  }
  if (gate) gate();
  // Where commands run unasked the first one comes soon: its sandbox is
  // started ahead, while the model answers.
  const bool start_ahead = options.registries == Options::Registries::kAtOnce;
  Plan plan;
  plan.git = GitFolders(root_);
  places_ = plan.git;
  places_.insert(places_.begin(), root_);
  MountHomeView(plan);
  HideCredentials(options, plan);
  MountWritable(options, plan);
  platform::Status planned = MountCopies(plan);
  if (planned.ok()) {
    HideInsideShown(options, plan);
    planned = HoldWritableSources(plan);
  }
  if (planned.ok()) PlanQuestions(std::move(options), plan);
  Live& live = *live_;
  {
    std::lock_guard<std::mutex> lock(live.ready_mu);
    if (!planned.ok()) live.failed = planned.error();
    live.ready = true;
    live.ready_cv.notify_all();
  }
  if (planned.ok() && start_ahead) StartAhead();
  std::lock_guard<std::mutex> lock(live.ready_mu);
  live.ahead_done = true;
  live.ready_cv.notify_all();
}

void Confinement::StartAhead() {
  // Registered and started as a command's would be (so a command a person
  // approves holds it); one that does not start is started by the first
  // command, which says why.
  (void)SharedSandbox(live_->ahead_ctx, nullptr);
}

platform::Result<std::shared_ptr<platform::Sandbox>> Confinement::SharedSandbox(
    const platform::Context& ctx, const platform::Sandbox* gone) const {
  Live& live = *live_;
  std::unique_lock<std::mutex> lock(live.mu);
  auto running = [&] { return live.sandbox != nullptr && live.sandbox->alive(); };
  if (running() && live.sandbox.get() != gone) return live.sandbox;
  live.forward.reset();
  live.not_forwarded.reset();
  live.forward_held_told = false;
  live.sandbox.reset();
  live.entry = {};
  // No sandbox starts while a command a person approved runs near its
  // places (SandboxHolds).
  lock.unlock();
  SandboxHolds::Entry entry = SandboxHolds::Starting(ctx, places_, this);
  if (ctx.Done()) return ctx.Err();
  lock.lock();
  if (running()) return live.sandbox;  // another command started one meanwhile
  // Under the sandbox's lock: a command that comes meanwhile waits for it
  // rather than start another.
  platform::Result<std::unique_ptr<platform::Sandbox>> started =
      platform::Sandbox::Start(spec_, SandboxOptionsFor());
  if (!started.ok()) return started.error();
  live.sandbox = std::move(*started);
  entry.Started(live.sandbox);
  live.entry = std::move(entry);
  return live.sandbox;
}

void Confinement::WaitForPreparationForTesting() const {
  Live& live = *live_;
  std::unique_lock<std::mutex> lock(live.ready_mu);
  live.ready_cv.wait(lock, [&live] { return live.ahead_done; });
}

void Confinement::MountHomeView(Plan& plan) {
  // The home folder and the folders around the root show only what the
  // person's tools need, with the commands' own caches under the shown
  // parts: a PATH or toolchain folder stays read-only wherever it lies.
  const char* path_variable = std::getenv("PATH");
  plan.view = MakeHomeView(root_, Home(), path_variable != nullptr ? path_variable : "");
  const std::vector<std::string> process_env = platform::CurrentEnvironment();
  plan.caches =
      PlanCommandCaches(plan.view.home.empty() ? Resolved(Home()) : plan.view.home, process_env);
  cache_env_ = plan.caches.env;
  for (ConfineMount& mount : plan.view.Mounts(plan.caches.mounts)) {
    spec_.mounts.push_back(std::move(mount));
  }
  plan.shown_back = plan.git;
  plan.shown_back.push_back(root_);
  for (const ConfineMount& mount : plan.caches.mounts) plan.shown_back.push_back(mount.path);
}

void Confinement::HideCredentials(const Options& options, Plan& plan) {
  // Credential locations: those around the root are hidden first, so that
  // the root shows through; the others on top of everything.
  std::vector<std::string> hidden;
  for (const std::string& location : CredentialLocations()) {
    for (const std::string& path : {location, Resolved(location)}) {
      // A link that leads nowhere hides nothing (and could not be mounted
      // over).
      if (path.empty() || Resolved(path).empty()) continue;
      bool covered = false;
      for (const std::string& h : hidden) covered = covered || Inside(path, h);
      if (covered) continue;
      hidden.push_back(path);
    }
  }
  for (const std::string& folder : options.hidden) {
    if (platform::IsDirectory(folder))
      spec_.mounts.push_back({ConfineMount::Kind::kHidden, folder});
  }
  for (const std::string& path : hidden) {
    if (Inside(root_, path)) {
      spec_.mounts.push_back({ConfineMount::Kind::kHidden, path});
    } else {
      plan.hidden_after.push_back(path);
    }
  }
}

void Confinement::MountWritable(const Options& options, const Plan& plan) {
  std::vector<ConfineMount>& mounts = spec_.mounts;
  // What the command may write: the root and its git folders (the caches
  // are above).
  mounts.push_back({ConfineMount::Kind::kWritable, root_});
  for (const std::string& folder : plan.git) {
    if (!Inside(folder, root_)) mounts.push_back({ConfineMount::Kind::kWritable, folder});
  }

  // What stays read-only inside it: git's own files first.
  // A folder made read-only holds nothing a command planted.
  std::vector<std::string> unwritable;
  for (const std::string& path : options.read_only) {
    if (platform::IsDirectory(path)) unwritable.push_back(path);
  }
  git_guard_ = GitGuard::New(root_, plan.git, unwritable);
  mounts.insert(mounts.end(), git_guard_->mounts().begin(), git_guard_->mounts().end());
  if (std::string dot_git = root_ + "/.git";
      platform::FileExists(dot_git) && !platform::IsDirectory(dot_git)) {
    mounts.push_back({ConfineMount::Kind::kReadOnly, dot_git});
  }
  for (const std::string& path : options.read_only) {
    if (platform::FileExists(path)) mounts.push_back({ConfineMount::Kind::kReadOnly, path});
  }
}

platform::Status Confinement::MountCopies(Plan& plan) {
  // The folders of the person's settings show only the copies in them
  // (over the root, when it holds them), and the settings files show as
  // copies without secrets in place of the files.
  const HomeView& view = plan.view;
  for (const std::string& folder : view.settings_folders) {
    spec_.mounts.push_back({ConfineMount::Kind::kHidden, folder});
  }
  dropped_logins_ = view.dropped_logins;
  std::vector<HomeView::Copy> shown_copies = view.copies;
  for (HomeView::Copy& copy : RepositoryConfigCopies(plan.git, root_)) {
    shown_copies.push_back(std::move(copy));
  }
  if (shown_copies.empty()) return platform::Status();
  platform::Result<std::string> copies = platform::MakeTempDir("varnoc-shown-");
  if (!copies.ok()) return platform::Wrapf(copies.error(), "making the shown copies' folder");
  copies_ = *copies;
  for (size_t i = 0; i < shown_copies.size(); ++i) {
    const std::string file = *copies + "/" + std::to_string(i);
    if (!platform::WriteFile(file, shown_copies[i].text, 0444).ok()) {
      return platform::Errorf("writing the shown copy of {}", shown_copies[i].path);
    }
    spec_.mounts.push_back({ConfineMount::Kind::kReadOnly, shown_copies[i].path, file});
  }
  return platform::Status();
}

void Confinement::HideInsideShown(const Options& options, const Plan& plan) {
  std::vector<std::string> hidden_after = plan.hidden_after;
  for (const std::string& path : plan.view.hidden_inside) hidden_after.push_back(path);
  for (const std::string& path : hidden_after) {
    // What no command sees needs no hiding (nor a mount point made for it).
    if (plan.view.Visible(path, plan.shown_back, options.hidden)) {
      spec_.mounts.push_back({ConfineMount::Kind::kHidden, path});
    }
  }
}

platform::Status Confinement::HoldWritableSources(const Plan& plan) {
  // What is bound from a place commands write is bound by a descriptor
  // opened now, with no link followed: a link a command swaps in later (one
  // of another conversation's on this project) is never what a sandbox of
  // this one binds.
  std::vector<std::string> writable_places = plan.git;
  writable_places.push_back(root_);
  if (!plan.caches.mounts.empty()) writable_places.push_back(plan.caches.mounts.front().path);
  if (platform::Status held = HoldMountSources(&spec_.mounts, writable_places); !held.ok()) {
    return platform::Wrapf(held.error(), "holding what the boundary binds in the project");
  }
  return platform::Status();
}

void Confinement::PlanQuestions(Options options, const Plan& plan) {
  // The package managers are asked for their registries on a task of
  // their own, each in a boundary with no network, while the turn's model
  // is still at its first answer (or when a command's request first needs
  // them). That boundary shows nothing a command may have written (the
  // root, the folders hidden from the commands, the caches, the commands'
  // temporary folder): only the person's installed tools and
  // configuration, and the project's committed settings in a folder of
  // their own.
  Live& live = *live_;
  std::vector<std::string> excluded = {root_};
  for (const std::string& folder : options.hidden) excluded.push_back(folder);
  for (const std::string& folder : plan.git) excluded.push_back(folder);
  // The commands' own caches: what a command wrote there names nothing.
  for (const ConfineMount& mount : plan.caches.mounts) excluded.push_back(mount.path);
  platform::ConfineSpec ask_spec;
  ask_spec.own_network = true;
  const bool unprotected = UnprotectedRegistries();
  live.commands_wait = unprotected;
  if (unprotected) {
    ask_spec = spec_;
    ask_spec.own_network = true;
  } else {
    for (const std::string& path : excluded) {
      // One hidden folder covers what lies inside it.
      bool covered = false;
      for (const ConfineMount& m : ask_spec.mounts) covered = covered || Inside(path, m.path);
      if (!covered && platform::IsDirectory(path)) {
        ask_spec.mounts.push_back({ConfineMount::Kind::kHidden, path});
      }
    }
  }
  RegistryQuestions questions;
  questions.env = platform::CurrentEnvironment();
  questions.excluded = excluded;
  questions.excluded.push_back(spec_.tmp);
  live.start_questions = [&live, ask_spec, root = root_, unprotected,
                          project = std::move(options.project),
                          questions = std::move(questions)]() mutable {
    std::lock_guard<std::mutex> lock(live.hosts_mu);
    if (live.closing) {
      live.asked = true;
      live.asked_cv.notify_all();
      return;
    }
    auto [ask_ctx, cancel] =
        platform::Context::WithTimeout(platform::Context::Background(), std::chrono::seconds(30));
    live.cancel_ask = cancel;
    live.asker =
        std::thread([&live, ask_ctx = ask_ctx, ask_spec, root, unprotected,
                     project = std::move(project), questions = std::move(questions)]() mutable {
          std::vector<ReachableHost> registries = AskTheManagers(
              ask_ctx, std::move(ask_spec), root, unprotected, project, std::move(questions));
          std::lock_guard<std::mutex> hosts_lock(live.hosts_mu);
          live.registries = std::move(registries);
          live.asked = true;
          live.asked_cv.notify_all();
        });
  };
  if (options.registries == Options::Registries::kAtOnce || unprotected) live.StartQuestions();
}

const platform::Error& Confinement::Ready() const {
  Live& live = *live_;
  std::unique_lock<std::mutex> lock(live.ready_mu);
  live.ready_cv.wait(lock, [&live] { return live.ready; });
  return live.failed;
}

const platform::ConfineSpec& Confinement::spec() const {
  (void)Ready();
  return spec_;
}

Confinement::~Confinement() {
  Live& live = *live_;
  // A sandbox started ahead that waits out a hold gives up.
  if (live.cancel_ahead) live.cancel_ahead();
  if (live.preparer.joinable()) live.preparer.join();
  {
    // No question starts from now on; one that runs ends at once.
    std::lock_guard<std::mutex> lock(live.hosts_mu);
    live.closing = true;
    if (live.cancel_ask) live.cancel_ask();
    live.asked_cv.notify_all();
  }
  // Waits for a start that is under way (a relay thread's).
  std::call_once(live.ask_once, [] {});
  // Everything the commands left running ends before their folder goes.
  live.forward.reset();
  live.not_forwarded.reset();
  live.sandbox.reset();
  live.entry = {};
  if (live.asker.joinable()) live.asker.join();
  if (!spec_.tmp.empty()) (void)RemoveTreeBeneath(spec_.tmp);
  if (!copies_.empty()) (void)platform::RemoveAll(copies_);
}

platform::Result<platform::ProcessOutcome> Confinement::Run(const platform::Context& ctx,
                                                            platform::ProcessSpec spec,
                                                            platform::Clock::duration limit) const {
  if (const platform::Error& failed = Ready()) return failed;
  std::vector<std::string> env = ConfinedEnvironment(std::move(spec.env), cache_env_);

  Live& live = *live_;
  platform::Result<std::shared_ptr<platform::Sandbox>> box = SharedSandbox(ctx, nullptr);
  if (!box.ok()) return box.error();
  WaitForQuestions(ctx);
  const size_t base = env.size();
  auto run = [&](platform::Sandbox& inside) {
    env.resize(base);
    for (std::string& e : inside.ProxyEnvironment()) env.push_back(std::move(e));
    spec.env = env;
    return inside.Run(ctx, spec, limit);
  };
  size_t reached_before = 0;
  {
    std::lock_guard<std::mutex> lock(live.hosts_mu);
    reached_before = live.reached.size();
  }
  platform::Result<platform::ProcessOutcome> ran = run(**box);
  if (!ran.ok() && ran.error().Is(platform::ErrSandboxEnded())) {
    // The sandbox ended before the command started (an earlier command
    // ended it): the command runs in a new one.
    box = SharedSandbox(ctx, box->get());
    if (!box.ok()) return box.error();
    ran = run(**box);
  }

  std::string forward_note;
  if (live.app_port > 0) {
    std::lock_guard<std::mutex> lock(live.mu);
    if (live.forward == nullptr && live.sandbox == *box) forward_note = ForwardApp(*box);
  }
  if (!forward_note.empty() && ran.ok()) {
    if (!ran->output.empty() && ran->output.back() != '\n') ran->output += "\n";
    ran->output += forward_note + "\n";
  }
  if (ran.ok()) {
    for (const std::string& line : DroppedLoginLines(reached_before)) {
      if (!ran->output.empty() && ran->output.back() != '\n') ran->output += "\n";
      ran->output += line + "\n";
    }
  }
  AfterCommand(&ran);
  return ran;
}

std::string Confinement::ForwardApp(const std::shared_ptr<platform::Sandbox>& box) const {
  Live& live = *live_;
  const int port = live.app_port;
  const std::string p = std::to_string(port);
  int probe = box->ConnectInside(port);
  if (probe < 0) {
    // No server of the commands' there: nothing is out of the window's
    // reach, and a later one is told anew.
    live.not_forwarded.reset();
    live.forward_held_told = false;
    return "";
  }
  ::close(probe);
  // The window reaches the commands' server through the host's port while
  // that is free and no server of the person's answers there (at 127.0.0.1
  // or ::1).
  int failed = EADDRINUSE;
  if (!HostAnswers(port)) {
    failed = 0;
    std::weak_ptr<platform::Sandbox> weak = box;
    platform::Result<std::unique_ptr<platform::PortForward>> forward = platform::PortForward::Start(
        port,
        [weak, port] {
          std::shared_ptr<platform::Sandbox> inside = weak.lock();
          return inside != nullptr ? inside->ConnectInside(port) : -1;
        },
        &failed);
    if (forward.ok()) {
      live.forward = std::move(*forward);
      live.not_forwarded.reset();
      live.forward_held_told = false;
      return "";
    }
  }
  // Any other failure (no socket, say) is no fact about the port.
  if (failed != EACCES && failed != EADDRINUSE) return "";
  const platform::NotForwarded why = failed == EACCES ? platform::NotForwarded::kNotAllowed
                                                      : platform::NotForwarded::kHeldElsewhere;
  if (live.not_forwarded == nullptr || live.not_forwarded->why() != why) {
    live.not_forwarded = std::make_unique<platform::NotForwardedMark>(port, why);
  }
  if (why == platform::NotForwarded::kNotAllowed) {
    if (live.forward_refused_told) return "";
    live.forward_refused_told = true;
    return "The window cannot show the server on port " + p +
           ": this system lets the program listen only on ports from " +
           std::to_string(UnprivilegedPortStart()) + " up, so use a port of the app from there";
  }
  if (live.forward_held_told) return "";
  live.forward_held_told = true;
  return ForwardHeldLine(port);
}

platform::SandboxOptions Confinement::SandboxOptionsFor() const {
  platform::SandboxOptions options;
  Live* shared = live_.get();
  options.admit = [shared](const std::string& host, int port, bool plain) {
    if (Admits(shared->app, host, port, plain)) return true;
    shared->StartQuestions();
    std::unique_lock<std::mutex> hosts_lock(shared->hosts_mu);
    // The questions end within their own time limit (and at once when
    // the Confinement ends).
    shared->asked_cv.wait_for(hosts_lock, std::chrono::seconds(40),
                              [shared] { return shared->asked || shared->closing; });
    const bool admitted = Admits(shared->registries, host, port, plain);
    if (admitted) shared->reached.push_back(host + ":" + std::to_string(port));
    return admitted;
  };
  return options;
}

std::vector<std::string> Confinement::DroppedLoginLines(size_t reached_before) const {
  std::vector<std::string> lines;
  if (dropped_logins_.empty()) return lines;
  std::lock_guard<std::mutex> lock(live_->hosts_mu);
  const std::vector<std::string>& reached = live_->reached;
  for (size_t i = reached_before; i < reached.size(); ++i) {
    const std::string& target = reached[i];  // "host:port"
    const std::string host = target.substr(0, target.rfind(':'));
    for (const std::string& dropped : dropped_logins_) {
      if (dropped != target && dropped != host) continue;
      std::string line = LoginLeftOutLine(dropped);
      bool said = false;
      for (const std::string& l : lines) said = said || l == line;
      if (!said) lines.push_back(std::move(line));
    }
  }
  return lines;
}

std::string LoginLeftOutLine(const std::string& host) {
  return "The login for " + host +
         " in the person's settings is left out for commands that run without asking; a "
         "command the person approves uses it";
}

void Confinement::WaitForQuestions(const platform::Context& ctx) const {
  Live& live = *live_;
  if (!live.commands_wait) return;
  // The unprotected questions run in the root: no command runs before
  // they are answered; a Stop meanwhile ends the command at once.
  std::unique_lock<std::mutex> lock(live.hosts_mu);
  while (!live.asked && !ctx.Done()) {
    live.asked_cv.wait_for(lock, std::chrono::milliseconds(50));
  }
}

void Confinement::AfterCommand(platform::Result<platform::ProcessOutcome>* ran) const {
  // What the command left in a nested repository for a later git to run
  // goes now, and its result says so.
  const std::string note = git_guard_->AfterCommand();
  if (!ran->ok()) return;
  // And when the check could not look everywhere, it says so.
  for (const std::string& line : {note, git_guard_->AskReason()}) {
    if (line.empty()) continue;
    std::string& output = (*ran)->output;
    if (!output.empty() && output.back() != '\n') output += "\n";
    output += line + "\n";
  }
}

platform::Result<platform::ProcessOutcome> Confinement::RunApart(
    const platform::Context& ctx, platform::ProcessSpec spec,
    platform::Clock::duration limit) const {
  if (!run_apart.load()) return Run(ctx, std::move(spec), limit);
  if (const platform::Error& failed = Ready()) return failed;
  std::vector<std::string> env = ConfinedEnvironment(std::move(spec.env), cache_env_);
  WaitForQuestions(ctx);
  // Held before the command's own sandbox starts, so that nothing of the
  // shared one runs beside it at any time. One that cannot be held has
  // ended instead. Other Confinements' sandboxes (another worker's) go on:
  // they cannot see this one.
  SandboxHolds::Hold hold = SandboxHolds::HoldNear(ctx, places_, this, SandboxHolds::Scope::kOwn);
  if (hold.cancelled()) return ctx.Err();
  platform::Result<platform::ProcessOutcome> ran = platform::Errorf("the sandbox did not start");
  {
    SandboxHolds::Entry entry = SandboxHolds::Starting(ctx, places_, this, &hold);
    platform::Result<std::unique_ptr<platform::Sandbox>> apart =
        platform::Sandbox::Start(spec_, SandboxOptionsFor());
    if (!apart.ok()) {
      entry.Started(nullptr);
      ran = apart.error();
    } else {
      std::shared_ptr<platform::Sandbox> own = std::move(*apart);
      entry.Started(own);
      for (std::string& e : own->ProxyEnvironment()) env.push_back(std::move(e));
      spec.env = std::move(env);
      ran = own->Run(ctx, spec, limit);
      // Everything the command left running ends with its sandbox, before
      // the shared one goes on (unless a hold of another command has it
      // for a moment: it ends at that hold's end).
      own.reset();
    }
  }
  hold.Release();
  AfterCommand(&ran);
  return ran;
}

platform::Result<platform::ProcessOutcome> Confinement::RunOutside(
    const platform::Context& ctx, const platform::ProcessSpec& spec) const {
  // Without a boundary no confined command ran: nothing to hold or check.
  if (!hold_outside.load() || Ready()) return platform::RunProcess(ctx, spec);
  // Every sandbox near the root (this Confinement's, another
  // conversation's, a team run's) is held, or ended where it cannot be,
  // before the check and while the command runs.
  SandboxHolds::Hold hold = SandboxHolds::HoldNear(ctx, places_, this);
  if (hold.cancelled()) return ctx.Err();
  const std::string note = git_guard_->BeforeOutside();
  platform::Result<platform::ProcessOutcome> ran = platform::RunProcess(ctx, spec);
  hold.Release();
  if (ran.ok()) {
    const std::string held = hold.held() > 0 ? std::string(kSandboxHeldNote) : std::string();
    const std::string ended = hold.ended() > 0 ? std::string(kSandboxEndedNote) : std::string();
    for (const std::string& line : {note, ended, held}) {
      if (line.empty()) continue;
      if (!ran->output.empty() && ran->output.back() != '\n') ran->output += "\n";
      ran->output += line + "\n";
    }
  }
  return ran;
}

std::string Confinement::AskReason() const {
  if (const platform::Error& failed = Ready()) {
    return "the command boundary could not be made (" + failed.text() + ")";
  }
  return git_guard_->AskReason();
}

}  // namespace boundary
