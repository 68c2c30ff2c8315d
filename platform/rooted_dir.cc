/*
 * Splits a path into elements, opens its folder part as a descriptor and hands the last name to an
 * *at() call on that descriptor, so a folder replaced in the meantime does not redirect the call.
 * OpenFolder is the shared step: it starts at the root's descriptor and uses the resolver that
 * Open settled once. MakeDirs and Locate call it on prefixes of the path, growing in the one and
 * shrinking in the other.
 */
#include "platform/rooted_dir.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "platform/files.h"

namespace platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    (void)Reset();
    fd_ = other.Release();
  }
  return *this;
}

int UniqueFd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

// The member is set to -1 before close runs, so a second Reset or the destructor cannot close the
// number again after the kernel has given it to another file.
Status UniqueFd::Reset() {
  if (fd_ < 0) return OkStatus();
  int fd = Release();
  // Linux releases the descriptor even when close reports EINTR, so it is
  // never retried.
  if (::close(fd) != 0 && errno != EINTR) return ErrnoError("close", errno);
  return OkStatus();
}

namespace {

constexpr uint64_t kResolveFlags = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;

long Openat2(int dirfd, const char* path, uint64_t flags) {
  struct open_how how = {};
  how.flags = flags;
  how.resolve = kResolveFlags;
  long fd;
  do {
    // EAGAIN means that a rename or mount raced with the lookup and the kernel could not prove
    // that a ".." stayed below the root, so the lookup is simply repeated.
    fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  return fd;
}

// The elements of a relative path; false (EXDEV) for an absolute path, a
// ".." or a NUL byte (which the kernel would take as the path's end).
bool SplitElements(std::string_view path, std::vector<std::string>* out) {
  if (!path.empty() && path.front() == '/') return false;
  if (path.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  // With "a//b/" the pieces are "a", "", "b" and a last "" at start 5, which equals the size;
  // start then becomes 6 and the loop ends. The empty pieces are dropped, leaving {a, b}.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(start, end - start);
    if (elem == "..") return false;
    if (!elem.empty() && elem != ".") out->emplace_back(elem);
    start = end + 1;
  }
  return true;
}

std::string JoinElements(const std::vector<std::string>& elems, size_t count) {
  std::string out;
  for (size_t i = 0; i < count && i < elems.size(); ++i) {
    if (!out.empty()) out += '/';
    out += elems[i];
  }
  return out;
}

// The folder the kernel names for a descriptor, or empty.
std::string DescriptorPath(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

RootedDir::RootedDir(UniqueFd fd, bool openat2) : fd_(fd.Release()), openat2_(openat2) {}

RootedDir::RootedDir(RootedDir&& other) noexcept
    : fd_(other.fd_.exchange(-1)), openat2_(other.openat2_) {}

RootedDir& RootedDir::operator=(RootedDir&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_.exchange(-1);
    openat2_ = other.openat2_;
  }
  return *this;
}

// The exchange gives the number to one caller, so closing twice cannot hit a descriptor that was
// reused since.
void RootedDir::Close() {
  int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

Result<RootedDir> RootedDir::Open(const std::string& folder, Resolver resolver) {
  UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return PathError("open", folder, errno);
  bool use_openat2 = false;
  if (resolver == Resolver::kAuto) {
    // Looks up the folder from itself just to learn whether openat2 works. ENOSYS and EPERM choose
    // the walk; any other error fails the open instead of being hidden by the fallback.
    UniqueFd probe(static_cast<int>(Openat2(fd.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC)));
    if (probe.valid()) {
      use_openat2 = true;
    } else if (errno != ENOSYS && errno != EPERM) {
      return PathError("openat2", folder, errno);
    }
  }
  return RootedDir(std::move(fd), use_openat2);
}

// Returns a descriptor that the caller owns. Errors carry `shown`, the path the caller was asked
// for, not the folder part looked up here.
Result<UniqueFd> RootedDir::OpenFolder(std::string_view dir, std::string_view shown) const {
  int root = fd_.load();
  if (root < 0) return PathError("open", shown, EBADF);
  std::vector<std::string> elems;
  if (!SplitElements(dir, &elems)) return PathError("open", shown, EXDEV);
  if (elems.empty()) {
    // A copy, since the caller closes what it gets and the root must stay open.
    UniqueFd copy(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!copy.valid()) return PathError("open", shown, errno);
    return copy;
  }
  if (openat2_) {
    std::string joined = JoinElements(elems, elems.size());
    UniqueFd fd(static_cast<int>(Openat2(root, joined.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)));
    if (!fd.valid()) return PathError("open", shown, errno);
    return fd;
  }
  // The walk: one element at a time, refusing every link on the way.
  UniqueFd cur;
  int base = root;
  for (const std::string& elem : elems) {
    // With O_PATH, O_NOFOLLOW opens a link itself instead of failing, so fstat has to detect it.
    // The check is made on the same descriptor that becomes the next base, so the entry cannot
    // change in between.
    UniqueFd next(::openat(base, elem.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return PathError("open", shown, errno);
    struct stat st;
    if (::fstat(next.get(), &st) != 0) return PathError("open", shown, errno);
    if (S_ISLNK(st.st_mode)) return PathError("open", shown, ELOOP);
    if (!S_ISDIR(st.st_mode)) return PathError("open", shown, ENOTDIR);
    // The move closes the previous folder, so base must be taken anew. The root is never held by
    // cur and stays open.
    cur = std::move(next);
    base = cur.get();
  }
  return cur;
}

namespace {

// A path split into its folder and its last element.
struct DirAndName {
  std::string dir;
  std::string name;  // empty when the path names the root
  bool ok = true;    // false: absolute or with ".."
};

// "x/y/f" gives dir "x/y" and name "f"; "f" gives an empty dir, meaning the root. "link/" gives
// name "link", so a trailing slash does not make a final link be followed.
DirAndName SplitDirAndName(std::string_view path) {
  DirAndName parts;
  std::vector<std::string> elems;
  if (!SplitElements(path, &elems)) {
    parts.ok = false;
    return parts;
  }
  if (elems.empty()) return parts;
  parts.name = elems.back();
  parts.dir = JoinElements(elems, elems.size() - 1);
  return parts;
}

}  // namespace

Result<struct stat> RootedDir::Lstat(std::string_view path) const {
  DirAndName parts = SplitDirAndName(path);
  if (!parts.ok) return PathError("lstat", path, EXDEV);
  Result<UniqueFd> dir = OpenFolder(parts.dir, path);
  if (!dir.ok()) return dir.error();
  struct stat st;
  int rc = parts.name.empty() ? ::fstat(dir->get(), &st)
                              : ::fstatat(dir->get(), parts.name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  if (rc != 0) return PathError("lstat", path, errno);
  return st;
}

Result<std::string> RootedDir::ReadFile(std::string_view path) const {
  DirAndName parts = SplitDirAndName(path);
  if (!parts.ok) return PathError("open", path, EXDEV);
  if (parts.name.empty()) return PathError("open", path, EISDIR);
  Result<UniqueFd> dir = OpenFolder(parts.dir, path);
  if (!dir.ok()) return dir.error();
  // The kind of file is checked only after opening, so O_NONBLOCK keeps a FIFO without a writer
  // from stalling the open, and O_NOCTTY keeps a terminal from becoming the controlling one.
  UniqueFd fd(::openat(dir->get(), parts.name.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return PathError("open", path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return PathError("open", path, EINVAL);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status RootedDir::MakeDirs(std::string_view path, mode_t mode) const {
  std::vector<std::string> elems;
  if (!SplitElements(path, &elems)) return PathError("mkdir", path, EXDEV);
  if (OpenFolder(path, path).ok()) return OkStatus();
  // For a missing "x/y/z", k = 1 makes "x" in the root, k = 2 makes "y" in "x" and k = 3 makes "z"
  // in "x/y". Folders made before a failure stay.
  for (size_t k = 1; k <= elems.size(); ++k) {
    std::string prefix = JoinElements(elems, k);
    Result<UniqueFd> have = OpenFolder(prefix, prefix);
    if (have.ok()) continue;
    // Only a missing name leads on to mkdirat; a refused link or a file in the way is reported as
    // it is.
    if (!IsNotExist(have.error())) return have.error();
    Result<UniqueFd> parent = OpenFolder(JoinElements(elems, k - 1), prefix);
    if (!parent.ok()) return parent.error();
    if (::mkdirat(parent->get(), elems[k - 1].c_str(), mode) != 0 && errno != EEXIST) {
      return PathError("mkdir", prefix, errno);
    }
    // A name that appeared in the meantime must still be a folder below the
    // root.
    Result<UniqueFd> made = OpenFolder(prefix, prefix);
    if (!made.ok()) return made.error();
  }
  return OkStatus();
}

Result<UniqueFd> RootedDir::CreateFile(std::string_view path, mode_t mode) const {
  DirAndName parts = SplitDirAndName(path);
  if (!parts.ok) return PathError("open", path, EXDEV);
  if (parts.name.empty()) return PathError("open", path, EISDIR);
  Result<UniqueFd> dir = OpenFolder(parts.dir, path);
  if (!dir.ok()) return dir.error();
  UniqueFd fd(::openat(dir->get(), parts.name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                       mode & 07777));
  if (!fd.valid()) return PathError("open", path, errno);
  // The umask applied at creation; the caller asked for these exact bits.
  if (::fchmod(fd.get(), mode & 07777) != 0) {
    // unlinkat may overwrite errno, so the cause is saved first. The removal keeps a file with the
    // wrong bits from staying behind.
    int err = errno;
    ::unlinkat(dir->get(), parts.name.c_str(), 0);
    return PathError("chmod", path, err);
  }
  return fd;
}

// A malformed path on either side is reported under `from`; only a folder of `to` that cannot be
// opened is reported under `to`.
Status RootedDir::Rename(std::string_view from, std::string_view to) const {
  DirAndName a = SplitDirAndName(from);
  DirAndName b = SplitDirAndName(to);
  if (!a.ok || !b.ok) return PathError("rename", from, EXDEV);
  if (a.name.empty() || b.name.empty()) return PathError("rename", from, EBUSY);
  Result<UniqueFd> from_dir = OpenFolder(a.dir, from);
  if (!from_dir.ok()) return from_dir.error();
  Result<UniqueFd> to_dir = OpenFolder(b.dir, to);
  if (!to_dir.ok()) return to_dir.error();
  if (::renameat(from_dir->get(), a.name.c_str(), to_dir->get(), b.name.c_str()) != 0) {
    return PathError("rename", from, errno);
  }
  return OkStatus();
}

Status RootedDir::Remove(std::string_view path) const {
  DirAndName parts = SplitDirAndName(path);
  if (!parts.ok) return PathError("remove", path, EXDEV);
  if (parts.name.empty()) return PathError("remove", path, EBUSY);
  Result<UniqueFd> dir = OpenFolder(parts.dir, path);
  if (!dir.ok()) return dir.error();
  if (::unlinkat(dir->get(), parts.name.c_str(), 0) != 0) return PathError("remove", path, errno);
  return OkStatus();
}

Result<std::string> RootedDir::Locate(std::string_view path) const {
  std::vector<std::string> elems;
  if (!SplitElements(path, &elems)) return PathError("open", path, EXDEV);
  // Tries the longest prefix first; the + 1 offsets the decrement in the condition. For "in/new"
  // with in -> sub and no "new", k = 2 fails with ENOENT, k = 1 opens "sub", and "sub" plus "/new"
  // is the answer.
  for (size_t k = elems.size() + 1; k-- > 0;) {
    Result<UniqueFd> dir = OpenFolder(JoinElements(elems, k), path);
    if (!dir.ok()) {
      const FileErrno* e = dir.error().Find<FileErrno>();
      // Only an absent or non-folder prefix is shortened. A link out of the root (EXDEV, or ELOOP
      // in the walk) ends the search, so it is not passed off as a place inside.
      if (e != nullptr && (e->value == ENOENT || e->value == ENOTDIR)) continue;
      return dir.error();
    }
    std::string rest;
    for (size_t i = k; i < elems.size(); ++i) {
      rest += '/';
      rest += elems[i];
    }
    std::string root_path = DescriptorPath(fd_.load());
    std::string dir_path = DescriptorPath(dir->get());
    if (root_path.empty() || dir_path.empty()) return JoinElements(elems, elems.size());
    std::string inside;
    // The slash test keeps a root "/t/root" from matching "/t/root2/x". A root of "/" already ends
    // in the slash, so there the inner part starts at index 1.
    if (dir_path == root_path) {
      inside = "";
    } else if (dir_path.size() > root_path.size() &&
               dir_path.compare(0, root_path.size(), root_path) == 0 &&
               (root_path == "/" || dir_path[root_path.size()] == '/')) {
      inside = dir_path.substr(root_path == "/" ? 1 : root_path.size() + 1);
    } else {
      // The root itself was moved or renamed while open; the path as written
      // is the best answer left.
      return JoinElements(elems, elems.size());
    }
    std::string out = inside + rest;
    // When the deepest existing folder is the root, inside is empty and a rest of "/new" must lose
    // its slash.
    if (!out.empty() && out.front() == '/') out.erase(0, 1);
    return out;
  }
  return JoinElements(elems, elems.size());
}

}  // namespace platform
