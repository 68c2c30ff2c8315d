#include "internal/boundary/home_view.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

#include "internal/boundary/shown_config.h"
#include "internal/boundary/shown_formats.h"
#include "platform/credential_paths.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"

namespace boundary {
namespace {

// How many entries of one PATH folder are followed for links, and how deep
// git's includes are followed.
constexpr size_t kLinksPerFolder = 256;
constexpr int kIncludeDepth = 10;

// What makes a folder a project's rather than a toolchain's.
constexpr std::string_view kProjectMarkers[] = {
    ".git",     "package.json", "Cargo.toml",   "pyproject.toml", "setup.py",      "go.mod",
    "Makefile", "pom.xml",      "build.gradle", "Gemfile",        "composer.json", ".env",
};

// Folders that hold a "bin" beside everything else of the person's: a PATH
// folder there comes without them.
constexpr std::string_view kGenericFolders[] = {
    ".local", ".config", ".cache", "Desktop", "Documents", "Downloads", "usr", "local", "share",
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
    // A tool's own bin folder comes with the tool's folder (a cloud SDK's
    // lib beside it), unless that is the home or a project.
    const std::string parent = platform::DirName(clean);
    bool generic = false;
    for (std::string_view name : kGenericFolders)
      generic = generic || platform::BaseName(parent) == name;
    if (platform::BaseName(clean) == "bin" && parent != home && InsideOrAt(parent, home) &&
        !generic && !LooksLikeProject(parent, home)) {
      Show(shown, home, parent);
    }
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
      // A link to a folder shows it only as a toolchain: never the home nor
      // a project's tree.
      if (platform::IsDirectory(target)) {
        if (target != home && !LooksLikeProject(target, home)) Show(shown, home, target);
        continue;
      }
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

namespace {

// A folder the walk read, as it was then.
struct WalkedFolder {
  std::string path;
  dev_t dev;
  ino_t ino;
  timespec mtime;
  timespec ctime;
};

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The last walk, kept for the next confinement of the same folders.
struct WalkMemo {
  std::mutex mu;
  std::vector<std::string> shown;
  std::string root;
  size_t limit = 0;
  std::vector<WalkedFolder> folders;
  ShownWalk found;
};

WalkMemo& LastWalk() {
  static WalkMemo* memo = new WalkMemo;
  return *memo;
}

bool StillAsWalked(const std::vector<WalkedFolder>& folders) {
  for (const WalkedFolder& f : folders) {
    struct stat st;
    if (::lstat(f.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != f.dev ||
        st.st_ino != f.ino || !SameTime(st.st_mtim, f.mtime) || !SameTime(st.st_ctim, f.ctime)) {
      return false;
    }
  }
  return true;
}

// Matches one "*/" place against `parent`/`name` (`lower`: the name in
// lower case).
bool NamePlaceTakes(std::string_view place, std::string_view parent, std::string_view lower) {
  place.remove_prefix(2);
  if (const size_t slash = place.find('/'); slash != std::string_view::npos) {
    if (!platform::EqualFoldASCII(place.substr(0, slash), parent)) return false;
    place.remove_prefix(slash + 1);
  }
  if (!place.empty() && place.back() == '*') {
    place.remove_suffix(1);
    return lower.size() > place.size() && platform::StartsWith(lower, place);
  }
  return lower == place;
}

}  // namespace

std::optional<SettingsShown> SettingsNameShown(std::string_view parent, std::string_view name) {
  const std::string lower = platform::ToLowerASCII(name);
  for (const SettingsPlace& row : kSettingsPlaces) {
    if (platform::StartsWith(row.place, "*/") && NamePlaceTakes(row.place, parent, lower)) {
      return row.shown;
    }
  }
  return std::nullopt;
}

ShownWalk WalkShown(const std::vector<std::string>& shown, const std::string& given_root,
                    size_t limit) {
  // The root changes the walk only where it overlaps a shown part: a walk
  // of the same parts for another root elsewhere is the same walk.
  std::string root;
  for (const std::string& part : shown) {
    if (!given_root.empty() && (InsideOrAt(given_root, part) || InsideOrAt(part, given_root))) {
      root = given_root;
    }
  }
  WalkMemo& memo = LastWalk();
  std::lock_guard<std::mutex> lock(memo.mu);
  if (memo.limit == limit && memo.shown == shown && memo.root == root &&
      StillAsWalked(memo.folders)) {
    return memo.found;
  }
  ShownWalk found;
  std::vector<WalkedFolder> folders;
  size_t seen = 0;
  std::vector<std::string> pending;
  for (const std::string& part : shown) {
    if (platform::IsDirectory(part)) pending.push_back(part);
  }
  while (!pending.empty()) {
    const std::string folder = pending.back();
    pending.pop_back();
    if (seen >= limit) {
      // Not read: hidden whole.
      found.hidden.push_back(folder);
      continue;
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      continue;
    }
    folders.push_back({folder, st.st_dev, st.st_ino, st.st_mtim, st.st_ctim});
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      continue;
    }
    const std::string parent_name = platform::BaseName(folder);
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      ++seen;
      const std::string path = folder + "/" + std::string(name);
      if (!root.empty() && InsideOrAt(path, root)) continue;
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat est;
        if (::fstatat(::dirfd(dir), entry->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(est.st_mode)    ? DT_DIR
               : S_ISLNK(est.st_mode)  ? DT_LNK
               : S_ISFIFO(est.st_mode) ? DT_FIFO
               : S_ISSOCK(est.st_mode) ? DT_SOCK
                                       : DT_REG;
      }
      if (type == DT_FIFO || type == DT_SOCK) {
        found.hidden.push_back(path);
        continue;
      }
      // A settings file of the table's is shown as its row says (npm's
      // npmrc as a filtered copy); other names of the credential list and
      // environment files are hidden.
      if (type == DT_REG) {
        if (std::optional<SettingsShown> kind = SettingsNameShown(parent_name, name)) {
          if (*kind == SettingsShown::kHidden) {
            found.hidden.push_back(path);
          } else {
            found.settings.emplace_back(path, *kind);
          }
          continue;
        }
      }
      if (HiddenInsideShownName(name)) {
        found.hidden.push_back(path);
        continue;
      }
      if (type == DT_REG) continue;
      if (type == DT_DIR) {
        if (std::optional<SettingsShown> kind = SettingsNameShown(parent_name, name);
            kind == SettingsShown::kHidden) {
          found.hidden.push_back(path);
          continue;
        }
        pending.push_back(path);
      }
    }
    ::closedir(dir);
  }
  memo.shown = shown;
  memo.root = root;
  memo.limit = limit;
  memo.folders = std::move(folders);
  memo.found = found;
  return found;
}

std::vector<std::string> HiddenInsideShown(const std::vector<std::string>& shown,
                                           const std::string& root, size_t limit) {
  return WalkShown(shown, root, limit).hidden;
}

std::vector<std::string> ListedPathSockets() {
  std::vector<std::string> sockets;
  const std::string table = platform::ReadFile("/proc/net/unix").value_or(std::string());
  for (const std::string& line : platform::Split(table, "\n")) {
    // "Num RefCount Protocol Flags Type St Inode Path": the path is the
    // eighth field, absolute for a path socket ("@" for an abstract one).
    const std::vector<std::string_view> fields = platform::Fields(line);
    if (fields.size() < 8 || fields[7].empty() || fields[7][0] != '/') continue;
    // A path with a blank in it runs to the line's end.
    const size_t at = static_cast<size_t>(fields[7].data() - line.data());
    std::string path(platform::TrimSpace(std::string_view(line).substr(at)));
    // The base view has its own /tmp, /run, /dev, /proc and /sys; and an
    // entry may outlive its socket's file.
    bool replaced = false;
    for (const char* folder : {"/tmp", "/run", "/dev", "/proc", "/sys"}) {
      replaced = replaced || InsideOrAt(path, folder);
    }
    struct stat st;
    if (replaced || ::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    bool known = false;
    for (const std::string& s : sockets) known = known || s == path;
    if (!known) sockets.push_back(std::move(path));
  }
  return sockets;
}

std::vector<std::string> HomeShownPaths(const std::string& home, std::string_view path_variable) {
  std::vector<std::string> shown;
  if (home.empty() || home == "/" || !platform::IsDirectory(home)) return shown;
  ShowPathFolders(shown, home, path_variable);
  for (std::string_view toolchain : HomeToolchains()) {
    const std::string path = home + "/" + std::string(toolchain);
    if (platform::FileExists(path)) Show(shown, home, path);
  }
  // Git's configuration and the files it names (ignore and attributes
  // files) are shown as copies, and ~/.config/git as a view of them.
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

namespace {

// The absolute paths a row's place names (see SettingsPlace), for the home
// `home` and the commands' PATH; none for a "*/" row.
std::vector<std::string> PlacePaths(std::string_view place, const std::string& home,
                                    std::string_view path_variable) {
  std::vector<std::string> paths;
  auto below = [&paths](const std::string& base, std::string_view rest) {
    if (!base.empty() && base[0] == '/' && base != "/") {
      paths.push_back(base + "/" + std::string(rest));
    }
  };
  if (platform::StartsWith(place, "~/")) {
    below(home, place.substr(2));
  } else if (platform::StartsWith(place, "$")) {
    const size_t slash = place.find('/');
    if (slash == std::string_view::npos) return paths;
    const char* value = std::getenv(std::string(place.substr(1, slash - 1)).c_str());
    if (value != nullptr) below(RealPath(value), place.substr(slash + 1));
  } else if (platform::StartsWith(place, "PATH/../")) {
    for (const std::string& folder : platform::Split(path_variable, ":")) {
      if (folder.empty() || folder[0] != '/') continue;
      const std::string real = RealPath(folder);
      if (!real.empty() && real != "/") below(platform::DirName(real), place.substr(8));
    }
  } else if (platform::StartsWith(place, "/")) {
    paths.emplace_back(place);
  }
  return paths;
}

std::string MavenEmptySettings() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!-- The settings commands that run without asking see: the person's are left out. -->\n"
         "<settings/>\n";
}

// The view's copy of the settings file `path` of kind `kind`; nullopt when
// it is not a file the program can read (it is then hidden).
std::optional<std::string> SettingsCopy(const std::string& path, SettingsShown kind,
                                        std::vector<std::string>& dropped) {
  if (kind == SettingsShown::kMavenEmpty) return MavenEmptySettings();
  std::optional<std::string> text = ReadSettingsFile(path);
  if (!text) return std::nullopt;
  ShownSettings shown;
  switch (kind) {
    case SettingsShown::kToml:
      shown = FilteredToml(*text);
      break;
    case SettingsShown::kNpmrc:
      shown = FilteredNpmrc(*text);
      break;
    case SettingsShown::kIni:
      shown = FilteredIni(*text);
      break;
    case SettingsShown::kAsIs:
      return text;
    default:
      return std::nullopt;
  }
  for (std::string& host : shown.dropped_logins) {
    bool known = false;
    for (const std::string& h : dropped) known = known || h == host;
    if (!known) dropped.push_back(std::move(host));
  }
  return shown.text;
}

// The git configuration copy of `file`: its includes lead to the copies
// among `copied` (by their absolute paths), others are dropped.
std::string GitCopy(const GitFile& file, const std::string& home, const std::string& root,
                    const std::vector<std::string>& copied) {
  std::vector<GitConfigEntry> entries;
  for (GitConfigEntry entry : file.entries) {
    const std::string key = platform::ToLowerASCII(entry.key);
    const bool include =
        (platform::StartsWith(key, "include.") || platform::StartsWith(key, "includeif.")) &&
        platform::EndsWith(key, ".path");
    if (include) {
      const std::string target = Expand(entry.value, home, platform::DirName(file.path));
      bool ours = false;
      for (const std::string& c : copied) ours = ours || c == target;
      if (!ours) continue;
      entry.value = target;
    }
    std::vector<std::string> hosts;
    entry.value = WithoutUrlLogins(entry.value, hosts);
    entries.push_back(std::move(entry));
  }
  return FilteredGitConfig(entries, root);
}

}  // namespace

HomeView MakeHomeView(const std::string& root, const std::string& home,
                      std::string_view path_variable) {
  HomeView view;
  const std::string real_home = home.empty() ? "" : RealPath(home);
  const bool usable_home =
      !real_home.empty() && real_home != "/" && platform::IsDirectory(real_home);
  if (std::string around = AroundRootHidden(root, real_home); !around.empty()) {
    view.around_root.push_back(std::move(around));
  } else {
    std::vector<std::string> top_level;
    for (const std::string& name : platform::ListDir("/").value_or({})) {
      if (platform::IsDirectory("/" + name)) top_level.push_back(name);
    }
    view.around_root = TopLevelHidden(root, real_home, top_level);
  }
  // The program's own temporary folder, where other projects' private
  // folders lie: each sandbox has its /tmp of its own.
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && tmpdir[0] == '/') {
    const std::string folder = RealPath(tmpdir);
    // (Inside /tmp it is gone already: the sandbox's /tmp is its own.)
    bool covered =
        folder.empty() || folder == "/" || InsideOrAt(folder, "/tmp") || InsideOrAt(root, folder) ||
        InsideOrAt(folder, root) ||
        (usable_home && (InsideOrAt(folder, real_home) || InsideOrAt(real_home, folder)));
    for (const std::string& f : view.around_root) covered = covered || InsideOrAt(folder, f);
    if (!covered && platform::IsDirectory(folder)) view.around_root.push_back(folder);
  }
  for (const std::string& folder : view.around_root) {
    ShowPathFolders(view.shown_around, folder, path_variable);
  }
  std::vector<std::string> walked = view.shown_around;
  // A root at or above the home shows it whole: the credential list still
  // hides what it names.
  if (usable_home && !InsideOrAt(real_home, root)) {
    view.home = real_home;
    view.shown = HomeShownPaths(real_home, path_variable);
    walked.insert(walked.end(), view.shown.begin(), view.shown.end());
  }
  const ShownWalk walk = WalkShown(walked, root, kWalkLimit);
  view.hidden_inside = walk.hidden;

  // The settings: each place once (by its real path), the first row that
  // names it deciding; what lies in the root is the root's own.
  std::vector<std::pair<std::string, SettingsShown>> places;
  auto add_place = [&](const std::string& path, SettingsShown kind) {
    if (path.empty() || InsideOrAt(path, root)) return;
    for (const auto& [known, _] : places) {
      if (known == path) return;
    }
    places.emplace_back(path, kind);
  };
  for (const SettingsPlace& row : kSettingsPlaces) {
    for (const std::string& path : PlacePaths(row.place, real_home, path_variable)) {
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) continue;
      const std::string real = RealPath(path);
      if (row.shown == SettingsShown::kFolderView) {
        if (platform::IsDirectory(real) && !InsideOrAt(root, real)) add_place(real, row.shown);
      } else {
        add_place(real, row.shown);
      }
    }
  }
  for (const auto& [path, kind] : walk.settings) add_place(path, kind);
  // Git's files, the system's first, through the includes.
  std::vector<GitFile> git;
  if (usable_home) git = ReadGitFiles(real_home);
  std::vector<std::string> git_copied;
  for (const GitFile& file : git) {
    const std::string real = RealPath(file.path);
    if (!real.empty() && !InsideOrAt(real, root)) git_copied.push_back(file.path);
  }
  for (const GitFile& file : git) {
    const std::string real = RealPath(file.path);
    if (real.empty() || InsideOrAt(real, root)) continue;
    bool known = false;
    for (const auto& [p, _] : places) known = known || p == real;
    if (known && !file.config) continue;
    if (file.config) {
      // Replaces a row of the table for the same file.
      std::erase_if(places, [&real](const auto& p) { return p.first == real; });
      view.copies.push_back({real, GitCopy(file, real_home, root, git_copied)});
    } else if (std::optional<std::string> text =
                   SettingsCopy(real, SettingsShown::kAsIs, view.dropped_logins)) {
      view.copies.push_back({real, *text});
    }
    places.emplace_back(real, SettingsShown::kAsIs);  // done
  }
  for (const auto& [path, kind] : places) {
    bool done = false;
    for (const HomeView::Copy& c : view.copies) done = done || c.path == path;
    if (done) continue;
    if (kind == SettingsShown::kFolderView) {
      view.settings_folders.push_back(path);
    } else if (kind == SettingsShown::kHidden) {
      view.hidden_inside.push_back(path);
    } else if (kind == SettingsShown::kGitConfig) {
      GitFile file;
      file.path = path;
      file.config = true;
      file.entries = ReadGitConfigEntries(path);
      view.copies.push_back({path, GitCopy(file, real_home, root, {})});
    } else if (std::optional<std::string> text = SettingsCopy(path, kind, view.dropped_logins)) {
      view.copies.push_back({path, *text});
    } else {
      view.hidden_inside.push_back(path);
    }
  }
  // The path sockets the system lists (a container daemon's, a database's).
  for (std::string& socket : ListedPathSockets()) {
    if (!InsideOrAt(socket, root)) view.hidden_inside.push_back(std::move(socket));
  }
  return view;
}

std::vector<HomeView::Copy> RepositoryConfigCopies(const std::vector<std::string>& git_folders,
                                                   const std::string& root) {
  std::vector<HomeView::Copy> copies;
  for (const std::string& folder : git_folders) {
    for (const char* name : {"/config", "/config.worktree"}) {
      const std::string path = folder + name;
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      bool known = false;
      for (const HomeView::Copy& c : copies) known = known || c.path == path;
      if (known) continue;
      GitFile file;
      file.path = path;
      file.config = true;
      file.entries = ReadGitConfigEntries(path);
      copies.push_back({path, GitCopy(file, "", root, {})});
    }
  }
  return copies;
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
  for (const Copy& copy : copies) {
    if (copy.path == path) return false;
  }
  for (const std::string& folder : settings_folders) {
    if (InsideOrAt(path, folder)) return false;
  }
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
