#include "internal/boundary/persons_git.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "internal/boundary/beneath.h"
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

// The folder that holds the hooks folder `hooks` (its links resolved as git
// resolves them), opened from `root` with no link followed where it lies in
// the root, and the hooks folder's name in it.
platform::Result<Parent> HooksParent(const std::string& root, const std::string& hooks) {
  const size_t slash = hooks.rfind('/');
  if (slash == std::string::npos || slash + 1 >= hooks.size()) {
    return platform::PathError("open", hooks, EINVAL);
  }
  char buf[PATH_MAX];
  const std::string up = slash == 0 ? "/" : hooks.substr(0, slash);
  if (::realpath(up.c_str(), buf) == nullptr) return platform::PathError("open", up, errno);
  const std::string real = buf;
  if (::realpath(root.c_str(), buf) == nullptr) return platform::PathError("open", root, errno);
  const std::string base = buf;
  const std::string path = (real == "/" ? "" : real) + hooks.substr(slash);
  return OpenParent(real == base || !RelativeBelow(real, base).empty() ? base : real, path);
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
    platform::Result<Parent> up = persons_git::HooksParent(root_, hooks);
    platform::Result<UniqueFd> dir =
        up.ok() ? OpenFolderAt(up->dir.get(), up->name) : platform::Result<UniqueFd>(up.error());
    std::vector<std::string> names;
    if (dir.ok()) {
      names = ListAt(dir->get(), "").value_or({});
      for (const std::string& name : names) {
        now.hooks[name] = persons_git::SigAt(dir->get(), name.c_str());
      }
    }
    auto known = seen_.find(hooks);
    if (baseline || known == seen_.end()) {
      if (baseline) {
        seen_[hooks] = std::move(now);
        continue;
      }
      known = seen_.emplace(hooks, Held{"-", {}}).first;
    }
    Held& had = known->second;
    platform::Result<struct stat> st =
        up.ok() ? StatAt(up->dir.get(), up->name) : platform::Result<struct stat>(up.error());
    if (st.ok() && S_ISLNK(st->st_mode) && now.folder != had.folder) {
      // A link where the person had none, or one that leads elsewhere now:
      // the link itself goes.
      if (UnlinkAt(up->dir.get(), up->name).ok() && removed != nullptr) removed->push_back(hooks);
    } else if (dir.ok()) {
      for (const std::string& name : names) {
        if (platform::EndsWith(name, ".sample")) continue;
        auto was = had.hooks.find(name);
        if (was != had.hooks.end() && was->second == now.hooks[name]) continue;
        platform::Result<struct stat> hook = StatAt(dir->get(), name);
        if (!hook.ok() || S_ISDIR(hook->st_mode)) continue;  // a folder is no hook git runs
        if (UnlinkAt(dir->get(), name).ok() && removed != nullptr) {
          removed->push_back(hooks + "/" + name);
        }
      }
    }
  }
}

}  // namespace boundary
