#include "internal/boundary/repo_search.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <string_view>
#include <thread>

namespace boundary {
namespace repo_search {

constexpr size_t kDefaultBound = 1000000;
std::atomic<size_t> bound{kDefaultBound};

// What changes which folders a folder holds, or which names of git's it
// holds: an entry made, removed or renamed, and the folder itself going.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// Kind, inode and times of a folder: what tells an entry made or removed
// where no watch does (the change time, which no command can set back).
std::string FolderSignature(const struct stat& st) {
  return fmt::format("{}:{}:{}.{}:{}.{}", st.st_dev, st.st_ino, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

// Threads that list the folders of the first search, and how many folders
// of one depth make each worth starting.
constexpr size_t kListThreads = 4;
constexpr size_t kPerThread = 64;

size_t Depth(const std::string& path) {
  return static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

// How many searches are kept after their last watch went.
constexpr size_t kKept = 4;

struct Kept {
  std::string key;
  std::shared_ptr<RepoSearch> search;
};

std::mutex& KeptMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}

std::vector<Kept>& KeptSearches() {  // the last used first
  static auto* kept = new std::vector<Kept>();
  return *kept;
}

}  // namespace repo_search

std::shared_ptr<RepoSearch> SharedRepoSearch(const std::string& root, bool root_own,
                                             const std::vector<std::string>& skipped) {
  std::string key = root + (root_own ? "\n1" : "\n0");
  for (const std::string& s : skipped) key += "\n" + s;
  std::lock_guard<std::mutex> lock(repo_search::KeptMutex());
  std::vector<repo_search::Kept>& kept = repo_search::KeptSearches();
  auto it = std::find_if(kept.begin(), kept.end(),
                         [&key](const repo_search::Kept& k) { return k.key == key; });
  repo_search::Kept found;
  if (it != kept.end()) {
    found = std::move(*it);
    kept.erase(it);
  } else {
    found = {key, std::make_shared<RepoSearch>(root, root_own, skipped, true)};
  }
  std::shared_ptr<RepoSearch> search = found.search;
  kept.insert(kept.begin(), std::move(found));
  if (kept.size() > repo_search::kKept) kept.resize(repo_search::kKept);
  return search;
}

size_t RepoSearchBound() { return repo_search::bound.load(); }

void SetNestedRepoSearchBoundForTesting(size_t entries) {
  repo_search::bound = entries == 0 ? repo_search::kDefaultBound : entries;
}

RepoSearch::RepoSearch(std::string root, bool root_own, std::vector<std::string> skipped,
                       bool watch)
    : root_(std::move(root)), root_own_(root_own), skipped_(std::move(skipped)) {
  if (watch) inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

RepoSearch::~RepoSearch() {
  if (inotify_ >= 0) ::close(inotify_);
}

bool RepoSearch::Skipped(const std::string& path) const {
  return std::find(skipped_.begin(), skipped_.end(), path) != skipped_.end();
}

std::set<std::string> RepoSearch::Changed() {
  std::set<std::string> changed;
  bool overflow = false;
  if (inotify_ >= 0) {
    alignas(struct inotify_event) char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(inotify_, buf, sizeof buf);
      if (n <= 0) {
        // EAGAIN: nothing more. Any other failure: no event can be
        // trusted to have come, so everything is read again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) overflow = true;
        break;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
        if ((e->mask & IN_Q_OVERFLOW) != 0) {
          overflow = true;
          continue;
        }
        auto it = watched_.find(e->wd);
        if (it == watched_.end()) continue;
        const std::string& path = it->second;
        changed.insert(path);
        if ((e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) != 0) {
          changed.insert(repo_search::ParentOf(path));
        }
        if ((e->mask & IN_IGNORED) != 0) {
          // The kernel took the watch away: the folder is read again (and
          // watched anew) or dropped with its parent.
          if (auto f = folders_.find(path); f != folders_.end()) {
            f->second.wd = -1;
            unwatched_.insert(path);
          }
          watched_.erase(it);
        }
      }
    }
  }
  if (overflow) {
    for (const auto& [path, folder] : folders_) changed.insert(path);
  }
  // The folders without a watch: read again when the folder changed.
  for (const std::string& path : unwatched_) {
    struct stat st {};
    auto f = folders_.find(path);
    if (f == folders_.end() || ::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        repo_search::FolderSignature(st) != f->second.signature) {
      changed.insert(path);
    }
  }
  for (const std::string& path : unread_) changed.insert(path);
  return changed;
}

void RepoSearch::Note(const std::string& path, const Folder& folder) {
  if (folder.dot_git || folder.git_folder) {
    repos_.insert(path);
  } else {
    repos_.erase(path);
  }
  if (folder.wd < 0) {
    unwatched_.insert(path);
  } else {
    unwatched_.erase(path);
  }
}

void RepoSearch::Drop(const std::string& path, int keep_wd) {
  std::vector<std::string> pending = {path};
  while (!pending.empty()) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    auto it = folders_.find(dir);
    if (it == folders_.end()) continue;
    for (const std::string& name : it->second.subfolders) pending.push_back(dir + "/" + name);
    const int wd = it->second.wd;
    if (wd >= 0 && wd != keep_wd) {
      if (auto w = watched_.find(wd); w != watched_.end() && w->second == dir) {
        watched_.erase(w);
        ::inotify_rm_watch(inotify_, wd);
      }
    }
    repos_.erase(dir);
    unwatched_.erase(dir);
    folders_.erase(it);
  }
  // What was listed below it and not read yet goes too.
  unread_.erase(path);
  const std::string below = path + "/";
  for (auto u = unread_.lower_bound(below);
       u != unread_.end() && u->compare(0, below.size(), below) == 0;) {
    u = unread_.erase(u);
  }
}

// Reads the folder `path`: its watch first, then at most `limit` entries.
// Only system calls: several threads may list at once.
RepoSearch::Listing RepoSearch::List(const std::string& path, size_t limit) const {
  Listing listing;
  Folder& folder = listing.folder;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Gone, or no longer a folder (a link now): nothing below it is
    // reached. One that cannot be opened otherwise is read again next time.
    listing.outcome = errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? Listing::kGone
                                                                            : Listing::kGoneRetry;
    return listing;
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    folder.signature = repo_search::FolderSignature(st);
    folder.dev = st.st_dev;
    folder.ino = st.st_ino;
  }
  if (inotify_ >= 0) {
    // The watch is on the folder this descriptor holds, made before its
    // entries are read: what changes after the read is an event.
    folder.wd =
        ::inotify_add_watch(inotify_, fmt::format("/proc/self/fd/{}", fd).c_str(),
                            repo_search::kWatchMask & ~static_cast<uint32_t>(IN_DONT_FOLLOW));
  }
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    listing.outcome = Listing::kRetry;
    return listing;
  }
  bool head = false, objects = false, refs = false, commondir = false, objects_dir = false;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (++listing.entries > limit) {
      // Read whole next time, with the bound of its own search.
      listing.outcome = Listing::kRetry;
      break;
    }
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat est {};
      type = ::fstatat(::dirfd(d), e->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0 ? DT_UNKNOWN
             : S_ISDIR(est.st_mode)                                           ? DT_DIR
                                                                              : DT_REG;
    }
    if (name == ".git") folder.dot_git = true;
    if (name == "HEAD" && type != DT_DIR) head = true;
    if (name == "objects") {
      objects = true;
      objects_dir = type == DT_DIR;
    }
    if (name == "refs") refs = true;
    if (name == "commondir") commondir = true;
    if (type == DT_DIR) folder.subfolders.emplace_back(name);
  }
  ::closedir(d);
  if (listing.outcome != Listing::kRead) return listing;
  if (head && ((objects && refs) || commondir)) {
    folder.git_folder = true;
    // A git folder's objects hold no repository git would find.
    if (objects_dir) {
      folder.subfolders.erase(
          std::remove(folder.subfolders.begin(), folder.subfolders.end(), "objects"),
          folder.subfolders.end());
    }
  }
  std::sort(folder.subfolders.begin(), folder.subfolders.end());
  return listing;
}

// Takes note of what List gave for `path`. The subfolders it did not hold
// before go to `fresh`, to be read in turn.
void RepoSearch::Take(const std::string& path, Listing listing, std::vector<std::string>* fresh) {
  unread_.erase(path);
  switch (listing.outcome) {
    case Listing::kRead:
      break;
    case Listing::kGoneRetry:
      unread_.insert(path);
      [[fallthrough]];
    case Listing::kGone:
      Drop(path, -1);
      return;
    case Listing::kRetry:
      unread_.insert(path);
      return;
  }
  Folder& folder = listing.folder;
  if (folder.wd >= 0) {
    // The same folder may have been known by another path (renamed): what
    // was read below that path is not taken for what lies here.
    if (auto w = watched_.find(folder.wd); w != watched_.end() && w->second != path) {
      const std::string moved = w->second;
      Drop(moved, folder.wd);
      // Something else may have taken the name meanwhile: read it again
      // where its folder still lists it.
      auto up = folders_.find(repo_search::ParentOf(moved));
      const std::string name = moved.substr(moved.rfind('/') + 1);
      if (up != folders_.end() &&
          std::binary_search(up->second.subfolders.begin(), up->second.subfolders.end(), name)) {
        fresh->push_back(moved);
      }
    }
    watched_[folder.wd] = path;
  }
  // The subfolders read before stay as they were read only while this is
  // the same folder; each that changed since has changed events of its own.
  std::vector<std::string> had;
  if (auto old = folders_.find(path); old != folders_.end()) {
    if (old->second.dev == folder.dev && old->second.ino == folder.ino) {
      had = old->second.subfolders;
    }
    for (const std::string& name : old->second.subfolders) {
      if (!std::binary_search(had.begin(), had.end(), name) ||
          !std::binary_search(folder.subfolders.begin(), folder.subfolders.end(), name)) {
        Drop(path + "/" + name, -1);
      }
    }
  }
  for (const std::string& name : folder.subfolders) {
    std::string sub = path + "/" + name;
    if (std::binary_search(had.begin(), had.end(), name) || Skipped(sub)) continue;
    fresh->push_back(std::move(sub));
  }
  Note(path, folder);
  folders_[path] = std::move(folder);
}

void RepoSearch::Read(const std::string& path, size_t bound, size_t* entries,
                      std::vector<std::string>* fresh) {
  if (*entries >= bound) {
    unread_.insert(path);
    return;
  }
  Listing listing = List(path, bound - *entries);
  *entries += listing.entries;
  Take(path, std::move(listing), fresh);
  ++last_read_;
}

void RepoSearch::ReadAll(size_t bound, size_t* entries) {
  // One depth at a time: each folder is listed (and watched) only after its
  // parent was, so a change between them is its parent's event. Many
  // folders of one depth are listed on a few threads at once.
  std::vector<std::string> depth = {root_};
  while (!depth.empty()) {
    std::vector<Listing> listings(depth.size());
    const size_t threads =
        std::min<size_t>(repo_search::kListThreads, depth.size() / repo_search::kPerThread);
    std::atomic<size_t> next{0};
    auto work = [&]() {
      for (size_t i = next++; i < depth.size(); i = next++) listings[i] = List(depth[i], bound);
    };
    std::vector<std::thread> pool;
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
    std::vector<std::string> deeper;
    for (size_t i = 0; i < depth.size(); ++i) {
      if (*entries >= bound || *entries + listings[i].entries > bound) {
        unread_.insert(depth[i]);
        continue;
      }
      *entries += listings[i].entries;
      std::vector<std::string> fresh;
      Take(depth[i], std::move(listings[i]), &fresh);
      ++last_read_;
      for (std::string& f : fresh) deeper.push_back(std::move(f));
    }
    depth = std::move(deeper);
  }
}

RepoSearch::Found RepoSearch::Find(bool bounded) {
  std::lock_guard<std::mutex> lock(mu_);
  const size_t bound = bounded ? RepoSearchBound() : SIZE_MAX;
  size_t entries = 0;
  last_read_ = 0;
  if (!started_) {
    started_ = true;
    ReadAll(bound, &entries);
  } else {
    std::set<std::string> changed = Changed();
    // A root that could not be read is read again each time.
    if (folders_.count(root_) == 0) changed.insert(root_);
    std::vector<std::string> order(changed.begin(), changed.end());
    // Outer folders first: a folder dropped with its parent is not read.
    std::stable_sort(order.begin(), order.end(), [](const std::string& a, const std::string& b) {
      return repo_search::Depth(a) < repo_search::Depth(b);
    });
    std::vector<std::string> fresh;
    for (const std::string& path : order) {
      // Still one the search knows of (not dropped with its parent, not
      // outside the root).
      const bool known = folders_.count(path) != 0 || unread_.count(path) != 0 || path == root_;
      if (!known) continue;
      Read(path, bound, &entries, &fresh);
      // What is new below it, deepest first, before the next changed folder.
      while (!fresh.empty()) {
        const std::string next = std::move(fresh.back());
        fresh.pop_back();
        Read(next, bound, &entries, &fresh);
      }
    }
  }
  complete_ = unread_.empty();
  Found found;
  found.complete = complete_;
  for (const std::string& path : repos_) {
    const Folder& folder = folders_.at(path);
    if (folder.dot_git && !(root_own_ && path == root_)) found.dot_git.push_back(path);
    if (folder.git_folder && path != root_ &&
        !(path.size() > 5 && path.compare(path.size() - 5, 5, "/.git") == 0)) {
      found.git_folder.push_back(path);
    }
  }
  return found;
}

}  // namespace boundary
