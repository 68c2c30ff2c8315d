/*
 * Opens, reads, writes, renames and removes files from folder descriptors, so that a link put in
 * the way is refused or handled as a link. A folder is opened first, by OpenFolderAt or, from a
 * trusted absolute path, by OpenFolderBeneath; steps such as ReadFileAt, CreateFileAt and UnlinkAt
 * then act on one plain name inside it. Folder lookups try openat2 and fall back to Walk, which
 * opens one element at a time. OpenParent splits an absolute path into such a folder and name for
 * OpenPathBeneath, which HoldMountSources uses in turn. GitConfigCopy builds on the same steps for
 * a temporary folder it removes when destroyed.
 */
#include "internal/boundary/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <optional>

#include "platform/crypto.h"
#include "platform/files.h"

namespace boundary {
namespace beneath {

// Read by OpenFolderAt on each call with a non-empty path; atomic because a test may set it while
// other threads open folders.
std::atomic<bool> force_walk{false};
// How deep RemoveTreeAt goes (each level holds a descriptor).
constexpr int kTreeDepth = 128;

// The elements of a relative path; false for an absolute path, a ".." or a
// NUL byte.
bool Elements(std::string_view path, std::vector<std::string>* out) {
  if (!path.empty() && path.front() == '/') return false;
  if (path.find('\0') != std::string_view::npos) return false;
  // Empty and "." elements are skipped: "a//./b" gives "a" and "b". At the last element `end`
  // becomes the size, so `start` passes it and the loop ends. On a ".." the elements before it are
  // already in `out`, so callers must not use `out` after false.
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view elem = path.substr(start, end - start);
    if (elem == "..") return false;
    if (!elem.empty() && elem != ".") out->emplace_back(elem);
    start = end + 1;
  }
  return true;
}

// A single element of a folder: not empty, no "/", not "." or "..".
bool IsName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Returns the descriptor, or -1 with errno left for the caller to judge. `how` is zeroed because
// the kernel refuses a non-zero mode when nothing is created. EAGAIN means the kernel could not
// vouch for the lookup during a concurrent rename, so it is tried again like EINTR.
long Openat2(int dir, const std::string& path, uint64_t flags) {
  struct open_how how = {};
  how.flags = flags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  return fd;
}

// O_DIRECTORY refuses anything but a folder and O_NOFOLLOW refuses a link as the last element. The
// latter says nothing of earlier elements, which is why Walk passes a single element per call.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Each element is opened from the descriptor of the one before, so renaming a folder already
// passed cannot redirect the rest. `base` stays the caller's. `elems` must not be empty, or the
// result would hold no descriptor; OpenFolderAt deals with that case first.
platform::Result<UniqueFd> Walk(int base, const std::vector<std::string>& elems,
                                std::string_view shown) {
  UniqueFd cur;
  int at = base;
  for (const std::string& elem : elems) {
    UniqueFd next(::openat(at, elem.c_str(), kFolderFlags));
    if (!next.valid()) {
      // O_NOFOLLOW|O_DIRECTORY on a link gives ENOTDIR on some kernels.
      const int err = errno;
      // The error of openat is kept in `err` first, since this call may overwrite errno. A link is
      // reported as ELOOP whatever openat said, so callers see one error for it on all kernels.
      struct stat st {};
      if (::fstatat(at, elem.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return platform::PathError("open", shown, ELOOP);
      }
      return platform::PathError("open", shown, err);
    }
    cur = std::move(next);
    at = cur.get();
  }
  return cur;
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The bytes are taken as unsigned so that 0x80 and above do not give a negative index: 0xAF
  // becomes "af".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Writes all of `content` to `fd`.
bool WriteAll(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take only part of the content; the rest goes in the next round.
    content.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Removes depth first: the entries of a folder, then the folder itself by name from `dir`. An
// entry that is already gone counts as removed, so a process deleting at the same time does no
// harm, but the first other error stops the removal and leaves the rest in place.
platform::Status RemoveTree(int dir, const std::string& name, int depth) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return platform::OkStatus();
    return platform::PathError("remove", name, errno);
  }
  // The status is that of a link itself, so a link to a folder lands here and is unlinked, not
  // entered.
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      return platform::PathError("remove", name, errno);
    }
    return platform::OkStatus();
  }
  // Checked for folders only: those at depth 0 to 127 are entered, one at 128 fails. The retry
  // below also adds one, so a name that keeps changing between folder and link cannot repeat for
  // ever.
  if (depth >= kTreeDepth) return platform::PathError("remove", name, ELOOP);
  UniqueFd sub(::openat(dir, name.c_str(), kFolderFlags));
  if (!sub.valid()) {
    // Swapped for a link or a file since: that goes instead.
    if (errno == ELOOP || errno == ENOTDIR) return RemoveTree(dir, name, depth + 1);
    return platform::PathError("remove", name, errno);
  }
  // The names first (the descriptor goes to the listing), then each entry.
  std::vector<std::string> names;
  {
    // fdopendir takes over the descriptor it is given and closedir closes it, so the listing gets
    // a duplicate and `sub` stays open for removing the entries. Until Release, a failure here
    // still closes the duplicate.
    UniqueFd listing(::fcntl(sub.get(), F_DUPFD_CLOEXEC, 0));
    if (!listing.valid()) return platform::PathError("remove", name, errno);
    DIR* d = ::fdopendir(listing.get());
    if (d == nullptr) return platform::PathError("remove", name, errno);
    listing.Release();
    while (dirent* e = ::readdir(d)) {
      const std::string_view entry = e->d_name;
      if (entry != "." && entry != "..") names.emplace_back(entry);
    }
    ::closedir(d);
  }
  for (const std::string& entry : names) {
    platform::Status removed = RemoveTree(sub.get(), entry, depth + 1);
    if (!removed.ok()) return removed;
  }
  // Fails when something was added to the folder after it was listed, since only an empty folder
  // can be removed.
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return platform::PathError("remove", name, errno);
  }
  return platform::OkStatus();
}

}  // namespace beneath

void ForceBeneathWalkForTesting(bool on) { beneath::force_walk.store(on); }

// Checks and splits `rel`, then lets the kernel resolve it in one openat2 call, or walks it when
// that call is not to be had. Both ways use the same flags, so the descriptor is of the same kind.
platform::Result<UniqueFd> OpenFolderAt(int base, std::string_view rel) {
  std::vector<std::string> elems;
  if (!beneath::Elements(rel, &elems)) return platform::PathError("open", rel, EXDEV);
  if (elems.empty()) {
    // A copy that reads the folder, whatever the base was opened with.
    UniqueFd fd(::openat(base, ".", beneath::kFolderFlags));
    if (!fd.valid()) return platform::PathError("open", rel, errno);
    return fd;
  }
  if (!beneath::force_walk.load()) {
    std::string joined;
    // Joined again from the cleaned elements, so openat2 and the walk see the same path: "a//./b"
    // is passed as "a/b".
    for (const std::string& elem : elems) joined += (joined.empty() ? "" : "/") + elem;
    const long fd = beneath::Openat2(base, joined, beneath::kFolderFlags);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    // ENOTDIR: the walk tells a final link from a file.
    if (errno != ENOSYS && errno != EPERM && errno != ENOTDIR) {
      return platform::PathError("open", rel, errno);
    }
  }
  return beneath::Walk(base, elems, rel);
}

platform::Result<UniqueFd> OpenFolderBeneath(const std::string& base, std::string_view rel) {
  // A relative base would depend on the current folder, so it is refused.
  if (base.empty() || base[0] != '/') return platform::PathError("open", base, EXDEV);
  UniqueFd fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return platform::PathError("open", base, errno);
  return OpenFolderAt(fd.get(), rel);
}

// Compares text only and touches no file. The "/" added to the base keeps "/ab" from counting as
// below "/a", while "/a/b" gives "b". A ".." is not resolved: "/a/../x" gives "../x", which
// Elements refuses later.
std::string RelativeBelow(const std::string& path, const std::string& base) {
  if (base.empty()) return "";
  const std::string prefix = base == "/" ? base : base + "/";
  if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return "";
  return path.substr(prefix.size());
}

std::string BaseOf(const std::vector<std::string>& bases, const std::string& path) {
  std::string best;
  for (const std::string& base : bases) {
    // All bases that match are prefixes of the same path, so the longest is the deepest. With "/r"
    // and "/r/c", the path "/r/c/x" gives "/r/c", but "/r/c" itself gives "/r", as a base does not
    // hold itself.
    if (!RelativeBelow(path, base).empty() && base.size() > best.size()) best = base;
  }
  return best;
}

platform::Result<Parent> OpenParent(const std::string& base, const std::string& path) {
  const std::string rel = RelativeBelow(path, base);
  if (rel.empty()) return platform::PathError("open", path, EXDEV);
  const size_t slash = rel.rfind('/');
  Parent parent;
  // "/r/a/b" below "/r" leaves "a/b": the name is "b" and the folder to open is "a". A path ending
  // in "/" leaves an empty name and fails the check below.
  parent.name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  if (!beneath::IsName(parent.name)) return platform::PathError("open", path, EXDEV);
  platform::Result<UniqueFd> dir =
      OpenFolderBeneath(base, slash == std::string::npos ? "" : rel.substr(0, slash));
  if (!dir.ok()) return dir.error();
  parent.dir = std::move(*dir);
  return parent;
}

platform::Result<struct stat> StatAt(int dir, std::string_view name) {
  // Copied because a string_view need not end in NUL, which the system calls need. IsName then
  // makes sure that the name cannot lead out of `dir`; the steps below on single names begin the
  // same way.
  const std::string n(name);
  if (!beneath::IsName(n)) return platform::PathError("lstat", n, EXDEV);
  struct stat st {};
  if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return platform::PathError("lstat", n, errno);
  }
  return st;
}

platform::Result<std::string> ReadFileAt(int dir, std::string_view name, size_t limit) {
  const std::string n(name);
  if (!beneath::IsName(n)) return platform::PathError("open", n, EXDEV);
  // O_NONBLOCK lets the open of a FIFO return without waiting for a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. The kind is then checked on the descriptor, so a
  // later swap of the name changes nothing.
  UniqueFd fd(::openat(dir, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return platform::PathError("open", n, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return platform::PathError("stat", n, errno);
  if (!S_ISREG(st.st_mode)) return platform::PathError("open", n, EINVAL);
  if (static_cast<uint64_t>(st.st_size) > limit) return platform::PathError("read", n, EFBIG);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      return platform::PathError("read", n, errno);
    }
    if (got == 0) break;
    // It may grow while it is read.
    if (out.size() + static_cast<size_t>(got) > limit) return platform::PathError("read", n, EFBIG);
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

platform::Result<std::vector<std::string>> ListAt(int dir, std::string_view name) {
  const std::string n(name);
  // Goes through OpenFolderAt and not IsName, so `name` may have several elements, and "" lists
  // `dir` itself.
  platform::Result<UniqueFd> sub = OpenFolderAt(dir, n);
  if (!sub.ok()) return sub.error();
  DIR* d = ::fdopendir(sub->get());
  if (d == nullptr) return platform::PathError("open", n, errno);
  // The listing owns the descriptor from here; without the release it would be closed twice.
  sub->Release();
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // saved after the loop because closedir may change it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string_view entry = e->d_name;
    if (entry != "." && entry != "..") names.emplace_back(entry);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return platform::PathError("read", n, err);
  std::sort(names.begin(), names.end());
  return names;
}

platform::Status CreateFileAt(int dir, std::string_view name, std::string_view content,
                              mode_t mode) {
  const std::string n(name);
  if (!beneath::IsName(n)) return platform::PathError("open", n, EXDEV);
  // O_EXCL makes the call fail on a taken name, so nothing that exists is opened. The file starts
  // as 0600, so it is open to its owner alone until the content is complete.
  UniqueFd fd(::openat(dir, n.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
  if (!fd.valid()) return platform::PathError("open", n, errno);
  // The umask does not touch fchmod, so the bits come out exactly as asked. The mask drops the
  // file type, which lets a caller pass a whole st_mode: 0100644 sets 0644. When either step
  // fails, the partial file is removed.
  if (!beneath::WriteAll(fd.get(), content) || ::fchmod(fd.get(), mode & 07777) != 0) {
    const int err = errno;
    ::unlinkat(dir, n.c_str(), 0);
    return platform::PathError("write", n, err);
  }
  return fd.Reset();
}

platform::Status ReplaceFileAt(int dir, std::string_view name, std::string_view content,
                               mode_t mode) {
  const std::string n(name);
  if (!beneath::IsName(n)) return platform::PathError("rename", n, EXDEV);
  // Eight random bytes give 16 hex digits, so the name is hard to foresee; should it be taken,
  // CreateFileAt fails and does not write into it.
  std::optional<std::string> random = platform::TryRandomBytes(8);
  if (!random) return platform::PathError("open", n, EAGAIN);
  const std::string temp = "." + n + ".tmp-" + beneath::Hex(*random);
  platform::Status made = CreateFileAt(dir, temp, content, mode);
  if (!made.ok()) return made;
  // A rename within one folder is a single step: a reader finds the old file or the complete new
  // one. If it fails, as it does when `name` is a folder, the new file is removed again and `name`
  // is left as it was.
  if (::renameat(dir, temp.c_str(), dir, n.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir, temp.c_str(), 0);
    return platform::PathError("rename", n, err);
  }
  return platform::OkStatus();
}

platform::Status MakeFolderAt(int dir, std::string_view name, mode_t mode) {
  const std::string n(name);
  if (!beneath::IsName(n)) return platform::PathError("mkdir", n, EXDEV);
  // The umask applies to `mode` here, unlike in CreateFileAt.
  if (::mkdirat(dir, n.c_str(), mode) != 0) return platform::PathError("mkdir", n, errno);
  return platform::OkStatus();
}

platform::Status UnlinkAt(int dir, std::string_view name) {
  const std::string n(name);
  if (!beneath::IsName(n)) return platform::PathError("remove", n, EXDEV);
  if (::unlinkat(dir, n.c_str(), 0) != 0) return platform::PathError("remove", n, errno);
  return platform::OkStatus();
}

platform::Status RemoveFolderAt(int dir, std::string_view name) {
  const std::string n(name);
  if (!beneath::IsName(n)) return platform::PathError("remove", n, EXDEV);
  // A folder that still has entries fails; RemoveTreeAt is the step for those.
  if (::unlinkat(dir, n.c_str(), AT_REMOVEDIR) != 0) return platform::PathError("remove", n, errno);
  return platform::OkStatus();
}

platform::Result<std::string> ReadLinkAt(int dir, std::string_view name) {
  const std::string n(name);
  if (!beneath::IsName(n)) return platform::PathError("readlink", n, EXDEV);
  char buf[PATH_MAX];
  // readlinkat adds no NUL at the end, so the string below is built from the returned length.
  const ssize_t got = ::readlinkat(dir, n.c_str(), buf, sizeof buf);
  if (got < 0) return platform::PathError("readlink", n, errno);
  // A link as long as the buffer may have been cut short.
  if (static_cast<size_t>(got) >= sizeof buf) {
    return platform::PathError("readlink", n, ENAMETOOLONG);
  }
  return std::string(buf, static_cast<size_t>(got));
}

platform::Status MakeLinkAt(int dir, std::string_view name, std::string_view target) {
  const std::string n(name);
  const std::string t(target);
  if (!beneath::IsName(n)) return platform::PathError("symlink", n, EXDEV);
  // A NUL would silently cut the target short at c_str. Otherwise the target is stored as given,
  // absolute or with "..", for nothing here follows it.
  if (t.empty() || t.find('\0') != std::string::npos) {
    return platform::PathError("symlink", n, EINVAL);
  }
  if (::symlinkat(t.c_str(), dir, n.c_str()) != 0) return platform::PathError("symlink", n, errno);
  return platform::OkStatus();
}

platform::Status MoveAsideAt(int dir, std::string_view name, std::string_view to) {
  const std::string n(name);
  const std::string t(to);
  if (!beneath::IsName(n) || !beneath::IsName(t)) return platform::PathError("rename", n, EXDEV);
  // RENAME_NOREPLACE has the kernel check and rename in one step; a separate look at `to` would
  // leave a gap in which the name could be taken.
  if (::renameat2(dir, n.c_str(), dir, t.c_str(), RENAME_NOREPLACE) != 0) {
    return platform::PathError("rename", n, errno);
  }
  return platform::OkStatus();
}

platform::Status RemoveTreeAt(int dir, std::string_view name) {
  const std::string n(name);
  if (!beneath::IsName(n)) return platform::PathError("remove", n, EXDEV);
  return beneath::RemoveTree(dir, n, 0);
}

platform::Status RemoveTreeBeneath(const std::string& path) {
  const size_t slash = path.rfind('/');
  // Without any "/" `slash` + 1 wraps to 0, but the test of the first character has caught that by
  // then. "/tmp/x" gives the folder "/tmp" and the name "x", "/x" gives "/" and "x", and a path
  // ending in "/" is refused.
  if (path.empty() || path[0] != '/' || slash + 1 >= path.size()) {
    return platform::PathError("remove", path, EXDEV);
  }
  platform::Result<UniqueFd> dir = OpenFolderBeneath(slash == 0 ? "/" : path.substr(0, slash), "");
  if (!dir.ok()) return dir.error();
  return RemoveTreeAt(dir->get(), path.substr(slash + 1));
}

platform::Result<UniqueFd> OpenPathBeneath(const std::string& base, const std::string& path) {
  platform::Result<Parent> parent = OpenParent(base, path);
  if (!parent.ok()) return parent.error();
  // With O_PATH the file is only located, not opened for reading, so a FIFO or device is not set
  // off. Together with O_NOFOLLOW a link does not fail but is itself opened, which is why the kind
  // is checked below.
  UniqueFd fd(::openat(parent->dir.get(), parent->name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return platform::PathError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return platform::PathError("stat", path, errno);
  if (S_ISLNK(st.st_mode)) return platform::PathError("open", path, ELOOP);
  return fd;
}

// Works on `mounts` in place and stops at the first failure, with the descriptors set so far left
// in the earlier entries. Entries that already hold a descriptor keep it.
platform::Status HoldMountSources(std::vector<platform::ConfineMount>* mounts,
                                  const std::vector<std::string>& writable) {
  for (platform::ConfineMount& mount : *mounts) {
    if (mount.kind == platform::ConfineMount::Kind::kHidden || mount.source_fd != nullptr) continue;
    // An empty source means that the host side has the same path as the mount.
    const std::string& host = mount.source.empty() ? mount.path : mount.source;
    const std::string base = BaseOf(writable, host);
    // A host path outside `writable` stays a plain path. So does one equal to a writable place,
    // unless another of them holds it, because BaseOf wants it strictly below.
    if (base.empty()) continue;
    platform::Result<UniqueFd> fd = OpenPathBeneath(base, host);
    if (!fd.ok()) return fd.error();
    mount.source_fd = std::make_shared<const UniqueFd>(std::move(*fd));
  }
  return platform::OkStatus();
}

platform::Result<GitConfigCopy> GitConfigCopy::New(std::string_view content) {
  platform::Result<std::string> folder = platform::MakeTempDir("varnoc-gitconfig-");
  if (!folder.ok()) return folder.error();
  GitConfigCopy copy;
  // Set before the steps that can fail, so that on an early return the destructor of `copy`
  // removes the new folder.
  copy.folder_ = *folder;
  copy.path_ = *folder + "/config";
  platform::Result<UniqueFd> dir = OpenFolderBeneath(*folder, "");
  if (!dir.ok()) return dir.error();
  platform::Status written = CreateFileAt(dir->get(), "config", content, 0600);
  if (!written.ok()) return written.error();
  return copy;
}

GitConfigCopy::GitConfigCopy(GitConfigCopy&& other) noexcept
    : folder_(std::move(other.folder_)), path_(std::move(other.path_)) {
  // A moved-from string may still hold text; cleared, it keeps the destructor of `other` from
  // deleting the folder that now belongs to this object.
  other.folder_.clear();
}

GitConfigCopy::~GitConfigCopy() {
  // A destructor has no way to report a failure, so the status is dropped.
  if (!folder_.empty()) (void)platform::RemoveAll(folder_);
}

platform::Result<std::string> GitConfigCopy::Read() const {
  // The folder and the file are opened anew on each call: a descriptor kept from New would still
  // show the old file after a rename. SIZE_MAX means no limit on the size.
  platform::Result<UniqueFd> dir = OpenFolderBeneath(folder_, "");
  if (!dir.ok()) return dir.error();
  // git rewrites the file by a rename of its own, within the folder.
  return ReadFileAt(dir->get(), "config", SIZE_MAX);
}

}  // namespace boundary
