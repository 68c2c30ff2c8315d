#include "internal/tools/git_guard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "platform/files.h"
#include "platform/log.h"
#include "platform/text.h"

namespace tools {
namespace git_guard {

using platform::ConfineMount;

// What git reads as "the common folder is this one".
constexpr std::string_view kSelfCommonDir = ".\n";

bool Below(const std::string& path, const std::string& folder) {
  return path == folder ||
         (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
          path[folder.size()] == '/');
}

// True when `path` is exactly what a placeholder of this kind holds.
bool IsPlaceholder(const std::string& path, bool dir, std::string_view content) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (dir) return S_ISDIR(st.st_mode) && platform::ListDir(path).value_or({"?"}).empty();
  if (!S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) != content.size()) return false;
  return platform::ReadFile(path).value_or("?") == content;
}

// The placeholders of all guards of this process, with how many guards use
// each: a placeholder goes only when its last guard does (removing it
// earlier would undo another boundary's mount on it).
struct Placed {
  int users = 0;
  bool dir = false;
  std::string content;
};
std::mutex& PlacedMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::map<std::string, Placed>& PlacedPaths() {
  static auto* placed = new std::map<std::string, Placed>();
  return *placed;
}

// Makes (or takes over) the placeholder at `path`; false when it is not
// there afterwards.
bool Acquire(const std::string& path, bool dir, std::string_view content) {
  std::lock_guard<std::mutex> lock(PlacedMutex());
  auto& placed = PlacedPaths();
  if (auto it = placed.find(path); it != placed.end()) {
    ++it->second.users;
    return true;
  }
  if (!IsPlaceholder(path, dir, content)) {
    if (platform::FileExists(path)) return false;
    bool made =
        dir ? ::mkdir(path.c_str(), 0755) == 0 : platform::WriteFile(path, content, 0644).ok();
    if (!made) return false;
  }
  placed[path] = Placed{1, dir, std::string(content)};
  return true;
}

void Release(const std::string& path) {
  std::lock_guard<std::mutex> lock(PlacedMutex());
  auto& placed = PlacedPaths();
  auto it = placed.find(path);
  if (it == placed.end() || --it->second.users > 0) return;
  // Only what is still exactly the placeholder goes.
  if (IsPlaceholder(path, it->second.dir, it->second.content)) {
    if (it->second.dir) {
      ::rmdir(path.c_str());
    } else {
      ::unlink(path.c_str());
    }
  }
  placed.erase(it);
}

}  // namespace git_guard

std::unique_ptr<GitGuard> GitGuard::New(const std::string& root,
                                        const std::vector<std::string>& git_folders,
                                        const std::vector<std::string>& unwritable) {
  std::unique_ptr<GitGuard> g(new GitGuard());
  g->root_ = root;
  if (!git_folders.empty()) {
    // The common folder first: a linked work tree's own record lies in its
    // `worktrees` and is made writable again after it.
    const std::string& common = git_folders.back();
    g->Protect(common, true);
    if (git_folders.size() > 1) g->Protect(git_folders.front(), false);
  }
  g->watch_ = std::make_unique<NestedRepoWatch>(root, git_folders, unwritable);
  return g;
}

GitGuard::~GitGuard() {
  if (std::string note = AfterCommand(); !note.empty()) {
    platform::Logf("after the last command in {}: {}", root_, note);
  }
  for (const std::string& path : placeholders_) git_guard::Release(path);
}

void GitGuard::ReadOnlyOrPlaceholder(const std::string& path, bool dir,
                                     const std::string& content) {
  if (git_guard::IsPlaceholder(path, dir, content) || !platform::FileExists(path)) {
    if (!git_guard::Acquire(path, dir, content)) return;
    placeholders_.push_back(path);
  }
  mounts_.push_back({platform::ConfineMount::Kind::kReadOnly, path});
}

void GitGuard::Protect(const std::string& folder, bool common) {
  using Kind = platform::ConfineMount::Kind;
  if (!platform::IsDirectory(folder)) return;
  // A mount point cannot be renamed: `mv .git .git-old` fails, and so no
  // copy of the folder with writable settings and hooks can take its place.
  // (A git folder outside the root is bound on its own already.)
  // A linked work tree's own record is bound again, over the common
  // folder's read-only `worktrees`.
  if (git_guard::Below(folder, root_) || !common) mounts_.push_back({Kind::kWritable, folder});
  if (common) {
    for (const char* part : {"hooks", "info"}) {
      const std::string path = folder + "/" + part;
      // Made when missing, as git itself makes them, so nothing can be
      // planted there.
      if (!platform::FileExists(path)) ::mkdir(path.c_str(), 0755);
      if (platform::IsDirectory(path)) mounts_.push_back({Kind::kReadOnly, path});
    }
    if (const std::string config = folder + "/config"; platform::FileExists(config)) {
      mounts_.push_back({Kind::kReadOnly, config});
    }
    const std::string objects_info = folder + "/objects/info";
    if (platform::IsDirectory(folder + "/objects") && !platform::FileExists(objects_info)) {
      ::mkdir(objects_info.c_str(), 0755);
    }
    if (platform::IsDirectory(objects_info)) {
      ReadOnlyOrPlaceholder(objects_info + "/alternates", false, "");
    }
    ReadOnlyOrPlaceholder(folder + "/worktrees", true, "");
    ReadOnlyOrPlaceholder(folder + "/commondir", false, std::string(git_guard::kSelfCommonDir));
    ReadOnlyOrPlaceholder(folder + "/gitdir", true, "");
  }
  if (!common) {
    // A record's own pointers: to the common folder and back to the tree.
    for (const char* part : {"commondir", "gitdir"}) {
      const std::string path = folder + "/" + part;
      if (platform::FileExists(path)) mounts_.push_back({Kind::kReadOnly, path});
    }
  }
  ReadOnlyOrPlaceholder(folder + "/config.worktree", false, "");
  ReadOnlyOrPlaceholder(folder + "/modules", true, "");
}

std::string GitGuard::AfterCommand() const { return NestedRepoNote(watch_->Check()); }

}  // namespace tools
