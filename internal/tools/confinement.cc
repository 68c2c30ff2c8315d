#include "internal/tools/confinement.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "internal/audit/private_folders.h"
#include "internal/tools/command_environment.h"
#include "internal/tools/home_view.h"
#include "platform/credential_paths.h"
#include "platform/files.h"
#include "platform/text.h"

namespace tools {
namespace {

using platform::ConfineMount;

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

}  // namespace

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

const std::vector<std::string_view>& PackageCaches() {
  static const auto* caches = new std::vector<std::string_view>{
      ".npm",
      ".cache/npm",
      ".cache/yarn",
      ".yarn/berry/cache",
      ".cache/pnpm",
      ".local/share/pnpm",
      ".bun/install/cache",
      ".cache/pip",
      ".cache/pypoetry",
      ".cache/uv",
      ".cache/composer",
      ".composer/cache",
      ".cargo/registry",
      ".cargo/git",
      "go/pkg/mod",
      ".cache/go-build",
      ".gem",
      ".m2/repository",
      ".gradle/caches",
      ".cache/node-gyp",
      ".cache/ms-playwright",
  };
  return *caches;
}

platform::Result<std::shared_ptr<Confinement>> Confinement::New(Options options) {
  std::shared_ptr<Confinement> c(new Confinement());
  platform::Result<std::string> tmp = platform::MakeTempDir("varnoc-commands-");
  if (!tmp.ok()) return platform::Wrapf(tmp.error(), "making the commands' temporary folder");
  c->spec_.tmp = *tmp;

  const std::string root = options.root;
  const std::vector<std::string> git = GitFolders(root);
  std::vector<ConfineMount>& mounts = c->spec_.mounts;

  // The home folder and the folders around the root show only what the
  // person's tools need.
  const char* path_variable = std::getenv("PATH");
  const HomeView view = MakeHomeView(root, Home(), path_variable != nullptr ? path_variable : "");
  for (ConfineMount& mount : view.Mounts()) mounts.push_back(std::move(mount));
  std::vector<std::string> shown_back = git;
  shown_back.push_back(root);

  // Credential locations: those around the root are hidden first, so that
  // the root shows through; the others on top of everything.
  std::vector<std::string> hidden_after;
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
    if (platform::IsDirectory(folder)) mounts.push_back({ConfineMount::Kind::kHidden, folder});
  }
  for (const std::string& path : hidden) {
    if (Inside(root, path)) {
      mounts.push_back({ConfineMount::Kind::kHidden, path});
    } else {
      hidden_after.push_back(path);
    }
  }

  // What the command may write.
  if (const std::string home = Home(); !home.empty()) {
    if (platform::IsDirectory(home) && !platform::FileExists(home + "/.npm")) ::mkdir((home + "/.npm").c_str(), 0755);
    for (std::string_view cache : PackageCaches()) {
      std::string path = home + "/" + std::string(cache);
      if (!platform::IsDirectory(path)) continue;
      mounts.push_back({ConfineMount::Kind::kWritable, path});
      shown_back.push_back(Resolved(path));
    }
  }
  mounts.push_back({ConfineMount::Kind::kWritable, root});
  for (const std::string& folder : git) {
    if (!Inside(folder, root)) mounts.push_back({ConfineMount::Kind::kWritable, folder});
  }

  // What stays read-only inside it: git's own files first.
  // A folder made read-only holds nothing a command planted.
  std::vector<std::string> unwritable;
  for (const std::string& path : options.read_only) {
    if (platform::IsDirectory(path)) unwritable.push_back(path);
  }
  c->git_guard_ = GitGuard::New(root, git, unwritable);
  mounts.insert(mounts.end(), c->git_guard_->mounts().begin(), c->git_guard_->mounts().end());
  if (std::string dot_git = root + "/.git"; platform::FileExists(dot_git) && !platform::IsDirectory(dot_git)) {
    mounts.push_back({ConfineMount::Kind::kReadOnly, dot_git});
  }
  for (const std::string& path : options.read_only) {
    if (platform::FileExists(path)) mounts.push_back({ConfineMount::Kind::kReadOnly, path});
  }
  for (const std::string& path : view.credentials) hidden_after.push_back(path);
  for (const std::string& path : hidden_after) {
    // What no command sees needs no hiding (nor a mount point made for it).
    if (view.Visible(path, shown_back, options.hidden)) {
      mounts.push_back({ConfineMount::Kind::kHidden, path});
    }
  }
  return c;
}

Confinement::~Confinement() {
  if (!spec_.tmp.empty()) (void)platform::RemoveAll(spec_.tmp);
}

platform::Result<platform::ProcessOutcome> Confinement::Run(const platform::Context& ctx,
                                                            platform::ProcessSpec spec) const {
  spec.env = CommandEnvironment(std::move(spec.env));
  spec.env.push_back("TMPDIR=/tmp");
  platform::Result<platform::ProcessOutcome> ran = platform::RunConfined(ctx, spec, spec_);
  // What the command left in a nested repository for a later git to run
  // goes now, and its result says so.
  if (std::string note = git_guard_->AfterCommand(); !note.empty() && ran.ok()) {
    if (!ran->output.empty() && ran->output.back() != '\n') ran->output += "\n";
    ran->output += note + "\n";
  }
  return ran;
}

}  // namespace tools
