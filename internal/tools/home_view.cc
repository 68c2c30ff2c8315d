#include "internal/tools/home_view.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "platform/credential_paths.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"

namespace tools {
namespace {

// How many entries of one PATH folder are followed for links, and how deep
// git's includes are followed.
constexpr size_t kLinksPerFolder = 256;
constexpr int kIncludeDepth = 10;

// Folders whose siblings a project never is: the way down to a root passes
// through them without hiding them.
constexpr std::string_view kSystemFolders[] = {
    "/",          "/usr",    "/usr/local", "/usr/local/share",
    "/usr/share", "/var",    "/var/lib",   "/opt",
    "/etc",       "/nix",    "/gnu",       "/snap",
    "/bin",       "/sbin",   "/lib",       "/lib32",
    "/lib64",     "/libx32", "/boot",      "/dev",
    "/proc",      "/sys",    "/run",
};

// The system's own folders right below "/", whose neighbours a root right
// below "/" does not hide.
constexpr std::string_view kStandardTopLevel[] = {
    "bin",   "boot",   "cdrom",      "dev",   "etc", "gnu", "home", "lib",  "lib32",
    "lib64", "libx32", "lost+found", "media", "mnt", "nix", "opt",  "proc", "root",
    "run",   "sbin",   "snap",       "srv",   "sys", "tmp", "usr",  "var",
};

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return "";
  return buf;
}

bool InsideOrAt(const std::string& path, const std::string& folder) {
  if (folder == "/") return !path.empty() && path[0] == '/';
  return path == folder || (path.size() > folder.size() && platform::StartsWith(path, folder) &&
                            path[folder.size()] == '/');
}

// `path` with "~/" expanded against `home` and a relative path taken from
// `base`; empty when it cannot be made absolute.
std::string Expand(std::string_view path, const std::string& home, const std::string& base) {
  path = platform::TrimSpace(path);
  if (path.empty()) return "";
  if (path == "~") return home;
  if (platform::StartsWith(path, "~/")) return home + std::string(path.substr(1));
  if (path[0] == '/') return std::string(path);
  if (base.empty()) return "";
  return base + "/" + std::string(path);
}

// The include and file-naming keys of one git configuration file, read by
// git itself: (key, value) pairs.
std::vector<std::pair<std::string, std::string>> IncludeKeys(const std::string& file) {
  platform::ProcessSpec spec;
  spec.program = platform::FindOnPath("git", platform::CurrentEnvironment());
  if (spec.program.empty()) spec.program = "/usr/bin/git";
  spec.args = {
      "config",
      "--file",
      file,
      "--no-includes",
      "--null",
      "--get-regexp",
      "^(include\\.path|includeif\\..*\\.path|core\\.excludesfile|core\\.attributesfile)$"};
  // Git reads neither the system's nor the person's configuration for itself (a
  // cycle of includes there would stop it), and expands nothing: "~" is
  // expanded here.
  spec.env = {"PATH=/usr/bin:/bin", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null",
              "HOME=/nonexistent"};
  auto [ctx, cancel] =
      platform::Context::WithTimeout(platform::Context::Background(), std::chrono::seconds(10));
  platform::Result<platform::ProcessOutcome> ran = platform::RunProcess(ctx, spec);
  cancel();
  std::vector<std::pair<std::string, std::string>> keys;
  if (!ran.ok() || ran->exit_code != 0) return keys;
  for (const std::string& record : platform::Split(ran->output, std::string_view("\0", 1))) {
    const size_t newline = record.find('\n');
    if (newline == std::string::npos) continue;
    keys.emplace_back(record.substr(0, newline), record.substr(newline + 1));
  }
  return keys;
}

// Adds `path` (absolute, as written) to `shown` when it is fit to show: not
// the region `home` that shows empty, nor above it, nor a credential path.
void Show(std::vector<std::string>& shown, const std::string& home, const std::string& path) {
  if (path.empty()) return;
  const std::string real = RealPath(path);
  if (real.empty()) return;
  for (const std::string& candidate : {path, real}) {
    if (candidate == home || InsideOrAt(home, candidate)) return;  // the home or above it
    if (platform::IsCredentialPath(candidate)) return;
  }
  for (const std::string& known : shown) {
    if (InsideOrAt(path, known)) return;
  }
  shown.push_back(path);
  // A link shows where it leads too.
  if (real != path && InsideOrAt(real, home)) Show(shown, home, real);
}

// The folders on `path_variable` inside the region `home` that shows empty,
// and where their links lead inside it, into `shown`.
void ShowPathFolders(std::vector<std::string>& shown, const std::string& home,
                     std::string_view path_variable) {
  for (const std::string& folder : platform::Split(path_variable, ":")) {
    if (folder.empty() || folder[0] != '/') continue;
    std::string clean = folder;
    while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    if (clean == home || !InsideOrAt(clean, home) || !platform::IsDirectory(clean)) continue;
    Show(shown, home, clean);
    // Where the folder's links lead, when that is elsewhere in the home.
    size_t seen = 0;
    for (const std::string& name : platform::ListDir(clean).value_or({})) {
      if (++seen > kLinksPerFolder) break;
      const std::string entry = clean + "/" + name;
      struct stat st;
      if (::lstat(entry.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
      const std::string target = RealPath(entry);
      // A link to a program beside it (rustup's proxies) needs nothing more.
      if (target.empty() || !InsideOrAt(target, home) || InsideOrAt(target, clean)) continue;
      std::string parent = platform::DirName(target);
      if (platform::BaseName(parent) == "bin") parent = platform::DirName(parent);
      Show(shown, home, parent);
    }
  }
}

}  // namespace

const std::vector<std::string_view>& HomeToolchains() {
  static const auto* toolchains = new std::vector<std::string_view>{
      // Node.js
      ".nvm",
      ".fnm",
      ".local/share/fnm",
      ".volta",
      ".nodenv",
      ".bun/bin",
      // Python
      ".pyenv",
      ".local/share/uv/python",
      ".local/share/uv/tools",
      ".local/share/pipx",
      ".local/pipx",
      ".local/lib",  // pip's --user packages
      ".local/share/virtualenvs",
      ".virtualenvs",
      "miniconda3",
      "anaconda3",
      "miniforge3",
      "mambaforge",
      ".pixi",
      // Ruby, Go, Java and the JVM's, .NET
      ".rbenv",
      ".goenv",
      "go/bin",
      ".local/go",
      "sdk",
      ".jenv",
      ".sdkman",
      ".dotnet",
      // Rust
      ".rustup",
      ".cargo/bin",
      ".cargo/config.toml",
      ".cargo/config",
      // Deno, Haskell, Lean, OCaml, Julia
      ".deno/bin",
      ".ghcup",
      ".cabal/bin",
      ".elan",
      ".opam",
      ".juliaup",
      // Every language
      ".asdf",
      ".tool-versions",
      ".local/share/mise",
      ".local/bin",
      ".nix-profile",
      ".linuxbrew",
  };
  return *toolchains;
}

std::vector<std::string> GitConfigFiles(const std::string& home) {
  std::vector<std::string> files;
  std::vector<std::pair<std::string, int>> pending = {{home + "/.gitconfig", 0},
                                                      {home + "/.config/git/config", 0}};
  while (!pending.empty()) {
    auto [file, depth] = pending.front();
    pending.erase(pending.begin());
    if (!platform::FileExists(file) || platform::IsDirectory(file)) continue;
    bool known = false;
    for (const std::string& f : files) known = known || f == file;
    if (known) continue;
    files.push_back(file);
    if (depth >= kIncludeDepth) continue;
    for (const auto& [key, value] : IncludeKeys(file)) {
      const bool include = platform::EndsWith(key, ".path");
      std::string path = Expand(value, home, include ? platform::DirName(file) : "");
      if (!path.empty()) pending.emplace_back(std::move(path), include ? depth + 1 : kIncludeDepth);
    }
  }
  return files;
}

std::vector<std::string> HomeShownPaths(const std::string& home, std::string_view path_variable) {
  std::vector<std::string> shown;
  if (home.empty() || home == "/" || !platform::IsDirectory(home)) return shown;
  ShowPathFolders(shown, home, path_variable);
  for (std::string_view toolchain : HomeToolchains()) {
    const std::string path = home + "/" + std::string(toolchain);
    if (platform::FileExists(path)) Show(shown, home, path);
  }
  for (const std::string& file : GitConfigFiles(home)) Show(shown, home, file);
  if (platform::IsDirectory(home + "/.config/git")) Show(shown, home, home + "/.config/git");
  // A path inside one shown later goes with it.
  std::vector<std::string> kept;
  for (const std::string& path : shown) {
    bool inside = false;
    for (const std::string& other : shown) {
      inside = inside || (other != path && InsideOrAt(path, other));
    }
    if (!inside) kept.push_back(path);
  }
  return kept;
}

std::vector<std::string> TopLevelHidden(const std::string& root, const std::string& home,
                                        const std::vector<std::string>& top_level) {
  std::vector<std::string> hidden;
  if (root.size() < 2 || root[0] != '/' || root.find('/', 1) != std::string::npos) return hidden;
  if (!home.empty() && home != "/" && InsideOrAt(root, home)) return hidden;
  for (const std::string& name : top_level) {
    if (name.empty() || "/" + name == root) continue;
    bool standard = false;
    for (std::string_view s : kStandardTopLevel) standard = standard || name == s;
    if (!standard) hidden.push_back("/" + name);
  }
  return hidden;
}

std::string AroundRootHidden(const std::string& root, const std::string& home) {
  if (root.empty() || root[0] != '/') return "";
  if (!home.empty() && home != "/" && InsideOrAt(root, home)) return "";
  if (InsideOrAt(root, "/tmp")) return "";
  // Down from the top: the first folder above the root that is no system
  // folder.
  std::string folder;
  for (const std::string& piece : platform::Split(root.substr(1), "/")) {
    if (piece.empty()) continue;
    const std::string next = folder + "/" + piece;
    if (next == root) return "";
    bool system = false;
    for (std::string_view s : kSystemFolders) system = system || next == s;
    if (!system) return next;
    folder = next;
  }
  return "";
}

HomeView MakeHomeView(const std::string& root, const std::string& home,
                      std::string_view path_variable) {
  HomeView view;
  const std::string real_home = home.empty() ? "" : RealPath(home);
  if (std::string around = AroundRootHidden(root, real_home); !around.empty()) {
    view.around_root.push_back(std::move(around));
  } else {
    std::vector<std::string> top_level;
    for (const std::string& name : platform::ListDir("/").value_or({})) {
      if (platform::IsDirectory("/" + name)) top_level.push_back(name);
    }
    view.around_root = TopLevelHidden(root, real_home, top_level);
  }
  for (const std::string& folder : view.around_root) {
    ShowPathFolders(view.shown_around, folder, path_variable);
  }
  // A root at or above the home shows it whole: the credential list still
  // hides what it names.
  if (real_home.empty() || real_home == "/" || InsideOrAt(real_home, root)) return view;
  view.home = real_home;
  view.shown = HomeShownPaths(real_home, path_variable);
  // The git configuration folder is small: credential names in it are
  // hidden again wherever they lie.
  const std::string git = real_home + "/.config/git";
  std::vector<std::string> pending = {git};
  size_t seen = 0;
  while (!pending.empty() && seen < 500) {
    const std::string folder = pending.back();
    pending.pop_back();
    for (const std::string& name : platform::ListDir(folder).value_or({})) {
      ++seen;
      const std::string path = folder + "/" + name;
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (platform::IsCredentialName(name)) {
        view.credentials.push_back(path);
      } else if (S_ISDIR(st.st_mode)) {
        pending.push_back(path);
      }
    }
  }
  return view;
}

std::vector<platform::ConfineMount> HomeView::Mounts() const {
  std::vector<platform::ConfineMount> mounts;
  for (const std::string& folder : around_root) {
    mounts.push_back({platform::ConfineMount::Kind::kHidden, folder});
  }
  for (const std::string& path : shown_around) {
    mounts.push_back({platform::ConfineMount::Kind::kReadOnly, path});
  }
  if (home.empty()) return mounts;
  mounts.push_back({platform::ConfineMount::Kind::kHidden, home});
  for (const std::string& path : shown) {
    mounts.push_back({platform::ConfineMount::Kind::kReadOnly, path});
  }
  return mounts;
}

bool HomeView::Visible(const std::string& path, const std::vector<std::string>& shown_back,
                       const std::vector<std::string>& hidden) const {
  for (const std::vector<std::string>* parts : {&shown_back, &shown, &shown_around}) {
    for (const std::string& part : *parts) {
      if (InsideOrAt(path, part)) return true;
    }
  }
  if (!home.empty() && InsideOrAt(path, home)) return false;
  for (const std::vector<std::string>* parts : {&around_root, &hidden}) {
    for (const std::string& folder : *parts) {
      if (InsideOrAt(path, folder)) return false;
    }
  }
  return true;
}

}  // namespace tools
