#include "internal/boundary/command_caches.h"

#include <stdio.h>
#include <sys/stat.h>

#include "internal/boundary/beneath.h"
#include "platform/files.h"
#include "platform/text.h"

namespace boundary {
namespace {

std::string Variable(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& entry : env) {
    if (entry.size() > name.size() && entry[name.size()] == '=' &&
        std::string_view(entry).substr(0, name.size()) == name) {
      return entry.substr(name.size() + 1);
    }
  }
  return "";
}

}  // namespace

const std::vector<CommandCache>& CommandCaches() {
  static const auto* caches = new std::vector<CommandCache>{
      // Named through the tools' cache variables.
      {".npm", "npm_config_cache", "npm"},           // npx's packages (_npx) included
      {".cache/yarn", "YARN_CACHE_FOLDER", "yarn"},  // yarn 1 and berry
      {".local/share/pnpm/store", "npm_config_store_dir", "pnpm-store"},
      {".cache/pnpm", "npm_config_cache_dir", "pnpm-cache"},
      {".bun/install/cache", "BUN_INSTALL_CACHE_DIR", "bun"},
      {".cache/pip", "PIP_CACHE_DIR", "pip"},
      {".cache/pypoetry", "POETRY_CACHE_DIR", "pypoetry"},
      {".cache/uv", "UV_CACHE_DIR", "uv"},
      {".cache/composer", "COMPOSER_CACHE_DIR", "composer"},
      {"go/pkg/mod", "GOMODCACHE", "go-mod"},
      {".cache/go-build", "GOCACHE", "go-build"},
      {".gem/specs", "GEM_SPEC_CACHE", "gem-specs"},
      // No cache-only variable: the own folder bound over the person's.
      {".cargo/registry", "", "cargo-registry", "CARGO_HOME"},
      {".cargo/git", "", "cargo-git", "CARGO_HOME"},
      {".m2/repository", "", "m2-repository"},
      {".gradle/caches", "", "gradle-caches", "GRADLE_USER_HOME"},
      // Read from only: the person's, read-only.
      {".cache/ms-playwright", "-", ""},
      {".cache/node-gyp", "-", ""},
      {".gem", "-", ""},
  };
  return *caches;
}

bool IsCommandCacheVariable(std::string_view name) {
  const std::string lower = platform::ToLowerASCII(name);
  for (const CommandCache& cache : CommandCaches()) {
    if (cache.variable.empty() || cache.variable == "-") continue;
    if (lower == platform::ToLowerASCII(cache.variable)) return true;
  }
  return false;
}

std::string CommandCacheRoot(const std::string& home, const std::vector<std::string>& env) {
  const std::string xdg = Variable(env, "XDG_CACHE_HOME");
  if (!xdg.empty() && xdg[0] == '/') return xdg + "/varnoc/commands";
  if (home.empty() || home[0] != '/' || home == "/") return "";
  return home + "/.cache/varnoc/commands";
}

std::string CommandBindRoot(const std::string& home, const std::vector<std::string>& env) {
  const std::string root = CommandCacheRoot(home, env);
  if (root.empty()) return "";
  return platform::DirName(root) + "/command-binds";
}

namespace {

// The folder `own` of the binds' folder `binds` (open), made when missing:
// a real folder, never a link. An earlier version kept it in the commands'
// folder (open as `commands`), where commands could replace it: a real
// folder there is taken over by a rename between the two descriptors.
bool BindSource(int commands, int binds, const std::string& own) {
  if (!StatAt(binds, own).ok()) {
    platform::Result<struct stat> old = StatAt(commands, own);
    if (old.ok() && S_ISDIR(old->st_mode))
      (void)::renameat(commands, own.c_str(), binds, own.c_str());
  }
  platform::Result<UniqueFd> dir = OpenFolderAt(binds, own);
  if (dir.ok()) return true;
  if (!platform::IsNotExist(dir.error())) {
    // A link or a file took its place (by a rename above that raced with a
    // command): it goes, and a new folder is made.
    if (!RemoveTreeAt(binds, own).ok()) return false;
  }
  if (!MakeFolderAt(binds, own, 0755).ok() && !StatAt(binds, own).ok()) return false;
  return OpenFolderAt(binds, own).ok();
}

// The folder `own` of the commands' folder (open as `commands`), made when
// missing; a link or a file in its place goes first.
bool OwnFolder(int commands, const std::string& own) {
  platform::Result<UniqueFd> dir = OpenFolderAt(commands, own);
  if (dir.ok()) return true;
  if (!platform::IsNotExist(dir.error()) && !RemoveTreeAt(commands, own).ok()) return false;
  if (!MakeFolderAt(commands, own, 0755).ok() && !StatAt(commands, own).ok()) return false;
  return OpenFolderAt(commands, own).ok();
}

}  // namespace

CommandCachePlan PlanCommandCaches(const std::string& home, const std::vector<std::string>& env) {
  CommandCachePlan plan;
  const std::string root = CommandCacheRoot(home, env);
  if (root.empty() || !platform::MakeDirs(root, 0700).ok()) return plan;
  // The sources bound over the person's caches lie beside the commands'
  // folder, in a folder no command can write: a command that replaced one
  // with a link would have the next sandbox bind what it leads to.
  const std::string binds = CommandBindRoot(home, env);
  const std::string program = platform::DirName(root);
  platform::Result<UniqueFd> program_dir = OpenFolderBeneath(program, "");
  if (program_dir.ok()) {
    (void)MakeFolderAt(program_dir->get(), platform::BaseName(binds), 0700);
  }
  platform::Result<UniqueFd> binds_dir =
      program_dir.ok() ? OpenFolderAt(program_dir->get(), platform::BaseName(binds))
                       : platform::Result<UniqueFd>(program_dir.error());
  platform::Result<UniqueFd> commands_dir =
      program_dir.ok() ? OpenFolderAt(program_dir->get(), platform::BaseName(root))
                       : platform::Result<UniqueFd>(program_dir.error());
  // One mount for the folders the variables name.
  plan.mounts.push_back({platform::ConfineMount::Kind::kWritable, root});
  std::vector<platform::ConfineMount> read_only;
  for (const CommandCache& cache : CommandCaches()) {
    // Where the person's cache lies.
    std::string person = home + "/" + std::string(cache.person);
    if (!cache.home_variable.empty()) {
      const std::string tool_home = Variable(env, cache.home_variable);
      const size_t slash = cache.person.find('/');
      if (!tool_home.empty() && tool_home[0] == '/' && slash != std::string_view::npos) {
        person = tool_home + std::string(cache.person.substr(slash));
      }
    }
    if (cache.variable == "-") {
      if (platform::IsDirectory(person)) {
        read_only.push_back({platform::ConfineMount::Kind::kReadOnly, person});
      }
      continue;
    }
    if (!cache.variable.empty()) {
      // A folder of the commands' own: made from the folder's descriptor,
      // and one a command replaced with a link is made anew.
      const std::string own = root + "/" + std::string(cache.own);
      if (!commands_dir.ok() || !OwnFolder(commands_dir->get(), std::string(cache.own))) continue;
      plan.env.push_back(std::string(cache.variable) + "=" + own);
      continue;
    }
    // Only over a cache the person has: a missing one inside the home that
    // shows empty is the sandbox's own already (and nothing outside it can
    // be made on the read-only file system).
    if (!platform::IsDirectory(person)) continue;
    if (!binds_dir.ok() || !commands_dir.ok() ||
        !BindSource(commands_dir->get(), binds_dir->get(), std::string(cache.own))) {
      continue;
    }
    plan.mounts.push_back(
        {platform::ConfineMount::Kind::kWritable, person, binds + "/" + std::string(cache.own)});
  }
  plan.mounts.insert(plan.mounts.end(), read_only.begin(), read_only.end());
  return plan;
}

}  // namespace boundary
