#include "internal/boundary/home_view.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>

#include "internal/boundary/shown_config.h"
#include "platform/credential_paths.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"

namespace boundary {
namespace {

// How many entries of one PATH folder are followed for links, how deep
// git's includes are followed, and how many entries the walk for names
// hidden inside the shown parts reads in all.
constexpr size_t kLinksPerFolder = 256;
constexpr int kIncludeDepth = 10;
constexpr size_t kHiddenWalkBudget = 20000;

// Folders the walk for hidden names does not enter: packages' and
// toolchains' own files (and Python's standard library, "python3.*").
constexpr std::string_view kUnwalked[] = {
    ".git", "node_modules", "site-packages", "dist-packages", "__pycache__", "rustlib", "man",
    "doc",  "include",      "locale",        "terminfo",      "test",        "tests",
};

// What makes a folder a project's rather than a toolchain's.
constexpr std::string_view kProjectMarkers[] = {
    ".git",     "package.json", "Cargo.toml",   "pyproject.toml", "setup.py",      "go.mod",
    "Makefile", "pom.xml",      "build.gradle", "Gemfile",        "composer.json", ".env",
};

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

// Adds `path` (absolute, as written) to `shown` when it is fit to show: not
// the region `home` that shows empty, nor above it, nor a credential path.
void Show(std::vector<std::string>& shown, const std::string& home, const std::string& path) {
  if (path.empty()) return;
  const std::string real = RealPath(path);
  if (real.empty()) return;
  for (const std::string& candidate : {path, real}) {
    if (candidate == home || InsideOrAt(home, candidate)) return;  // the home or above it
    if (platform::IsCredentialPath(candidate)) return;
    if (HiddenInsideShownName(platform::BaseName(candidate))) return;
  }
  for (const std::string& known : shown) {
    if (InsideOrAt(path, known)) return;
  }
  shown.push_back(path);
  // A link shows where it leads too.
  if (real != path && InsideOrAt(real, home)) Show(shown, home, real);
}

// True when `folder` (inside `home`) holds a project's files, or a folder
// from it up to `home` is a repository.
bool LooksLikeProject(const std::string& folder, const std::string& home) {
  for (std::string_view marker : kProjectMarkers) {
    if (platform::FileExists(folder + "/" + std::string(marker))) return true;
  }
  for (std::string up = folder; up != home && InsideOrAt(up, home) && up != "/";
       up = platform::DirName(up)) {
    if (platform::FileExists(up + "/.git")) return true;
  }
  return false;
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
      // The file itself, or the toolchain whose bin folder holds it (a
      // node's npm links to ../lib/node_modules); never a project.
      const std::string folder = platform::DirName(target);
      const std::string toolchain = platform::DirName(folder);
      if (platform::BaseName(folder) == "bin" && toolchain != home &&
          !LooksLikeProject(toolchain, home)) {
        Show(shown, home, toolchain);
      } else {
        Show(shown, home, target);
      }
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

namespace {

// One file of the person's git configuration, with its entries when it is
// a configuration file (not a file it names).
struct GitFile {
  std::string path;
  bool config = false;
  std::vector<GitConfigEntry> entries;
};

std::vector<GitFile> ReadGitFiles(const std::string& home) {
  struct Pending {
    std::string path;
    int depth;
    bool config;
  };
  std::vector<GitFile> files;
  // Git's own second file: $XDG_CONFIG_HOME/git/config, else
  // ~/.config/git/config.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const std::string xdg_config = xdg != nullptr && xdg[0] == '/' ? std::string(xdg) + "/git/config"
                                                                 : home + "/.config/git/config";
  std::vector<Pending> pending = {{home + "/.gitconfig", 0, true}, {xdg_config, 0, true}};
  while (!pending.empty()) {
    Pending next = std::move(pending.front());
    pending.erase(pending.begin());
    if (!platform::FileExists(next.path) || platform::IsDirectory(next.path)) continue;
    bool known = false;
    for (const GitFile& f : files) known = known || f.path == next.path;
    if (known) continue;
    GitFile read;
    read.path = next.path;
    read.config = next.config;
    if (read.config) read.entries = ReadGitConfigEntries(read.path);
    for (const GitConfigEntry& entry : read.entries) {
      const std::string key = platform::ToLowerASCII(entry.key);
      const bool include =
          (platform::StartsWith(key, "include.") || platform::StartsWith(key, "includeif.")) &&
          platform::EndsWith(key, ".path");
      const bool named = key == "core.excludesfile" || key == "core.attributesfile";
      if ((!include || next.depth >= kIncludeDepth) && !named) continue;
      std::string path = Expand(entry.value, home, include ? platform::DirName(read.path) : "");
      if (!path.empty()) pending.push_back({std::move(path), next.depth + 1, include});
    }
    files.push_back(std::move(read));
  }
  return files;
}

}  // namespace

std::vector<std::string> GitConfigFiles(const std::string& home) {
  std::vector<std::string> paths;
  for (const GitFile& file : ReadGitFiles(home)) paths.push_back(file.path);
  return paths;
}

bool HiddenInsideShownName(std::string_view name) {
  if (platform::IsCredentialName(name)) return true;
  const std::string lower = platform::ToLowerASCII(name);
  return lower == "npmrc" || lower == ".npmrc" || lower == ".env" ||
         platform::StartsWith(lower, ".env.");
}

std::vector<std::string> HiddenInsideShown(const std::vector<std::string>& shown,
                                           const std::string& root, size_t budget) {
  std::vector<std::string> hidden;
  size_t seen = 0;
  for (const std::string& part : shown) {
    if (!platform::IsDirectory(part)) continue;
    std::vector<std::string> pending = {part};
    while (!pending.empty() && seen < budget) {
      const std::string folder = pending.back();
      pending.pop_back();
      DIR* dir = ::opendir(folder.c_str());
      if (dir == nullptr) continue;
      while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (++seen > budget) break;
        const std::string path = folder + "/" + std::string(name);
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
          struct stat st;
          if (::lstat(path.c_str(), &st) != 0) continue;
          type = S_ISDIR(st.st_mode) ? DT_DIR : (S_ISLNK(st.st_mode) ? DT_LNK : DT_REG);
        }
        if (HiddenInsideShownName(name)) {
          if (root.empty() || !InsideOrAt(path, root)) hidden.push_back(path);
          continue;
        }
        if (type != DT_DIR) continue;
        bool skipped =
            platform::StartsWith(name, "python2.") || platform::StartsWith(name, "python3.");
        for (std::string_view s : kUnwalked) skipped = skipped || name == s;
        if (!skipped) pending.push_back(path);
      }
      ::closedir(dir);
    }
  }
  return hidden;
}

std::vector<std::string> HomeShownPaths(const std::string& home, std::string_view path_variable) {
  std::vector<std::string> shown;
  if (home.empty() || home == "/" || !platform::IsDirectory(home)) return shown;
  ShowPathFolders(shown, home, path_variable);
  for (std::string_view toolchain : HomeToolchains()) {
    const std::string path = home + "/" + std::string(toolchain);
    if (platform::FileExists(path)) Show(shown, home, path);
  }
  // The files git's configuration names (ignore and attributes files); the
  // configuration itself is shown as copies.
  for (const GitFile& file : ReadGitFiles(home)) {
    if (!file.config) Show(shown, home, file.path);
  }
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
  // The person's git and cargo configuration, as copies without secrets.
  if (!real_home.empty() && real_home != "/" && platform::IsDirectory(real_home)) {
    for (const GitFile& file : ReadGitFiles(real_home)) {
      if (file.config && !InsideOrAt(file.path, root)) {
        view.copies.push_back({file.path, FilteredGitConfig(file.entries, root)});
      }
    }
    for (const char* name : {"/.cargo/config.toml", "/.cargo/config"}) {
      const std::string path = real_home + name;
      if (platform::FileExists(path) && !platform::IsDirectory(path)) {
        view.copies.push_back(
            {path, FilteredCargoConfig(platform::ReadFile(path).value_or(std::string()))});
      }
    }
  }
  std::vector<std::string> walked = view.shown_around;
  // A root at or above the home shows it whole: the credential list still
  // hides what it names.
  if (!real_home.empty() && real_home != "/" && !InsideOrAt(real_home, root)) {
    view.home = real_home;
    view.shown = HomeShownPaths(real_home, path_variable);
    walked.insert(walked.end(), view.shown.begin(), view.shown.end());
  }
  view.hidden_inside = HiddenInsideShown(walked, root, kHiddenWalkBudget);
  return view;
}

std::vector<platform::ConfineMount> HomeView::Mounts(
    const std::vector<platform::ConfineMount>& under_shown) const {
  std::vector<platform::ConfineMount> mounts;
  for (const std::string& folder : around_root) {
    mounts.push_back({platform::ConfineMount::Kind::kHidden, folder});
  }
  for (const std::string& path : shown_around) {
    mounts.push_back({platform::ConfineMount::Kind::kReadOnly, path});
  }
  if (!home.empty()) mounts.push_back({platform::ConfineMount::Kind::kHidden, home});
  mounts.insert(mounts.end(), under_shown.begin(), under_shown.end());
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

}  // namespace boundary
