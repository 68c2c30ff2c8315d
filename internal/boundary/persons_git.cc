#include "internal/boundary/persons_git.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "internal/boundary/nested_repos.h"
#include "platform/text.h"

namespace boundary {
namespace persons_git {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

bool EnvTrue(const char* name) {
  const std::string v = platform::ToLowerASCII(Env(name));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

std::string Sig(const struct stat& st) {
  return fmt::format("{:o}:{}:{}:{}.{}:{}.{}", st.st_mode, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

// What a name in the folder `dir` is, to notice a change: for a link, also
// what it leads to, which git runs.
std::string SigAt(int dir, const char* name) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return "-";
  std::string s = Sig(st);
  if (S_ISLNK(st.st_mode)) s += ::fstatat(dir, name, &st, 0) == 0 ? ">" + Sig(st) : ">-";
  return s;
}

// Which folder `path` is: for a link, the link itself, what it holds and
// which folder it leads to (not that folder's times, which its hooks
// change).
std::string FolderSig(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "-";
  if (!S_ISLNK(st.st_mode))
    return fmt::format("{:o}:{}:{}", st.st_mode & S_IFMT, st.st_dev, st.st_ino);
  char target[4096];
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
  std::string s = fmt::format("link:{}:{}:{}", st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  if (n > 0) s += ":" + std::string(target, static_cast<size_t>(n));
  s += ::stat(path.c_str(), &st) == 0 ? fmt::format(">{}:{}", st.st_dev, st.st_ino) : ">-";
  return s;
}

}  // namespace persons_git

std::vector<std::string> PersonsGitConfigFiles() {
  using persons_git::Env;
  std::vector<std::string> files;
  if (!persons_git::EnvTrue("GIT_CONFIG_NOSYSTEM")) {
    const std::string system = Env("GIT_CONFIG_SYSTEM");
    files.push_back(system.empty() ? "/etc/gitconfig" : system);
  }
  if (const std::string global = Env("GIT_CONFIG_GLOBAL"); !global.empty()) {
    files.push_back(global);
  } else {
    const std::string home = Env("HOME");
    const std::string xdg = Env("XDG_CONFIG_HOME");
    if (!xdg.empty() && xdg[0] == '/') {
      files.push_back(xdg + "/git/config");
    } else if (!home.empty()) {
      files.push_back(home + "/.config/git/config");
    }
    if (!home.empty()) files.push_back(home + "/.gitconfig");
  }
  files.erase(std::remove_if(files.begin(), files.end(),
                             [](const std::string& f) { return f.empty() || f[0] != '/'; }),
              files.end());
  return files;
}

std::vector<std::string> PersonsRelativeHooksPaths() {
  std::vector<std::string> relative;
  for (const std::string& value : GitHooksPaths(PersonsGitConfigFiles())) {
    std::string path(platform::TrimSpace(value));
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // "~/" and absolute ones name one folder, not one per repository.
    if (path.empty() || path[0] == '/' || path[0] == '~') continue;
    if (std::find(relative.begin(), relative.end(), path) == relative.end()) {
      relative.push_back(path);
    }
  }
  return relative;
}

std::vector<std::string> PersonsHooks::FoldersOf(const std::string& tree) const {
  std::vector<std::string> folders;
  for (const std::string& rel : relative_) folders.push_back(tree + "/" + rel);
  return folders;
}

void PersonsHooks::Note(const std::string& tree, bool baseline, std::vector<std::string>* removed) {
  for (const std::string& hooks : FoldersOf(tree)) {
    Held now;
    now.folder = persons_git::FolderSig(hooks);
    const int dir = ::open(hooks.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    std::vector<std::string> names;
    if (dir >= 0) {
      if (DIR* d = ::fdopendir(::dup(dir)); d != nullptr) {
        while (dirent* e = ::readdir(d)) {
          const std::string name = e->d_name;
          if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(d);
      }
      for (const std::string& name : names) now.hooks[name] = persons_git::SigAt(dir, name.c_str());
    }
    auto known = seen_.find(hooks);
    if (baseline || known == seen_.end()) {
      if (baseline) {
        seen_[hooks] = std::move(now);
        if (dir >= 0) ::close(dir);
        continue;
      }
      known = seen_.emplace(hooks, Held{"-", {}}).first;
    }
    Held& had = known->second;
    struct stat st {};
    if (::lstat(hooks.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && now.folder != had.folder) {
      // A link where the person had none, or one that leads elsewhere now.
      const size_t slash = hooks.rfind('/');
      const int up =
          ::open(hooks.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (up >= 0) {
        if (::unlinkat(up, hooks.c_str() + slash + 1, 0) == 0 && removed != nullptr) {
          removed->push_back(hooks);
        }
        ::close(up);
      }
    } else if (dir >= 0) {
      for (const std::string& name : names) {
        if (platform::EndsWith(name, ".sample")) continue;
        auto was = had.hooks.find(name);
        if (was != had.hooks.end() && was->second == now.hooks[name]) continue;
        struct stat hs {};
        if (::fstatat(dir, name.c_str(), &hs, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(hs.st_mode)) {
          continue;  // a folder is no hook git runs
        }
        if (::unlinkat(dir, name.c_str(), 0) == 0 && removed != nullptr) {
          removed->push_back(hooks + "/" + name);
        }
      }
    }
    if (dir >= 0) ::close(dir);
  }
}

}  // namespace boundary
