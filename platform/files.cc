/*
 * Does file work mostly through POSIX calls and returns failures as values. PathError stores the
 * errno in the error, and IsNotExist and IsExist read it back through any wrapping. The write
 * functions share WriteAll; WriteFileAtomic adds a temporary file, a sync and a rename, so that a
 * reader finds either the old content or the whole new one. Paths are handled as text, without
 * resolving "..".
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/crypto.h"
#include "platform/text.h"

namespace platform {

Error PathError(std::string_view op, std::string_view path, int errnum) {
  return Error::WithDetail(fmt::format("{} {}: {}", op, path, ErrnoText(errnum)),
                           FileErrno{errnum});
}

bool IsNotExist(const Error& err) {
  const FileErrno* e = err.Find<FileErrno>();
  // An error without a FileErrno gives false, even if its text says that the file is missing.
  return e != nullptr && e->value == ENOENT;
}

bool IsExist(const Error& err) {
  const FileErrno* e = err.Find<FileErrno>();
  return e != nullptr && e->value == EEXIST;
}

namespace {

// write() may take fewer bytes than offered, so the written part is cut off the front and the rest
// is offered again. After an error, part of the data may already be in the file.
Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

// Syncing a folder makes a rename inside it durable. There is no result: a failure here is not
// reported.
void SyncDir(const std::string& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a named pipe, and
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  std::string out;
  struct stat st;
  // The size only saves reallocations. The loop reads until read() gives 0, so a file that grows
  // meanwhile, or one that reports size 0 as those in /proc do, is still read to its end.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return PathError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Truncates in place, so a reader may see a partial file and a failed write leaves one behind.
// `mode` counts only when the file is created, and the umask cuts it.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return PathError("open", path, errno);
  Status s = WriteAll(fd, data, path);
  // close() can report a late write error; it is passed on only when nothing failed earlier, so
  // the first cause is kept.
  if (::close(fd) != 0 && s.ok()) return PathError("close", path, errno);
  return s;
}

Status AppendSync(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return PathError("open", path, errno);
  Status s = WriteAll(fd, data, path);
  // Success is returned only after the data has been synced. A failed write skips the sync, and
  // the file is closed in either case.
  if (s.ok() && ::fsync(fd) != 0) s = PathError("sync", path, errno);
  if (::close(fd) != 0 && s.ok()) s = PathError("close", path, errno);
  return s;
}

namespace {

// The default temporary name: "." + name + kAtomicTempMark + hex digits.
constexpr std::string_view kAtomicTempMark = ".tmp-";
constexpr size_t kAtomicTempRandomBytes = 6;

}  // namespace

// Must match the default name built in WriteFileAtomic; names made from a custom pattern are
// recognised only if they have the same shape.
bool IsAtomicWriteTemp(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t digits = 2 * kAtomicTempRandomBytes;
  // The shortest match has 2 + 5 + 12 = 19 characters: the dot, one character of the name, the
  // mark and 12 digits, as in ".x.tmp-0123456789ab".
  if (name.size() < 2 + kAtomicTempMark.size() + digits || name.front() != '.') return false;
  const std::string_view hex = name.substr(name.size() - digits);
  const std::string_view mark =
      name.substr(name.size() - digits - kAtomicTempMark.size(), kAtomicTempMark.size());
  return mark == kAtomicTempMark && std::all_of(hex.begin(), hex.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       std::string_view temp_pattern) {
  auto failed = [](ReplaceStep step, Status s) -> Status {
    // The text stays the same and the step is added as a detail. The original error becomes the
    // cause, so its errno can still be found.
    return Error::WithDetail(s.error().text(), ReplaceFailure{step}, s.error());
  };
  // The temporary file lies in the target's own folder because rename() cannot cross file systems.
  std::string dir = DirName(path);
  std::string random = HexEncode(RandomBytes(kAtomicTempRandomBytes));
  std::string name;
  if (temp_pattern.empty()) {
    name = "." + BaseName(path) + std::string(kAtomicTempMark) + random;
  } else {
    name = std::string(temp_pattern);
    size_t star = name.find('*');
    if (star == std::string::npos) {
      name += random;
    } else {
      // Only the first star is replaced: "conf-*.new" becomes "conf-", 12 digits, ".new". A
      // pattern without a star gets the digits at its end.
      name.replace(star, 1, random);
    }
  }
  std::string tmp = JoinPath(dir, name);
  // O_EXCL refuses a name that already exists, links included. Until fchmod the file is open to
  // its owner at most: 0640 begins as 0600.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0700);
  if (fd < 0) return failed(ReplaceStep::kCreate, PathError("open", tmp, errno));
  Status s;
  // fchmod is not cut by the umask, so the file gets exactly `mode`. It comes before the first
  // byte is written.
  if (::fchmod(fd, mode) != 0) s = failed(ReplaceStep::kProtect, PathError("chmod", tmp, errno));
  if (s.ok()) {
    s = WriteAll(fd, data, tmp);
    if (!s.ok()) s = failed(ReplaceStep::kWrite, s);
  }
  // The content must reach the disk before the rename; otherwise a crash could leave `path` naming
  // a file whose data is missing.
  if (s.ok() && ::fsync(fd) != 0) s = failed(ReplaceStep::kSync, PathError("sync", tmp, errno));
  if (::close(fd) != 0 && s.ok()) {
    s = failed(ReplaceStep::kClose, PathError("close", tmp, errno));
  }
  // Replaces the target in one step. If `path` is a symbolic link, the link itself is replaced,
  // not the file it points to.
  if (s.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) {
    s = failed(ReplaceStep::kInstall, PathError("rename", tmp, errno));
  }
  if (!s.ok()) {
    ::unlink(tmp.c_str());
    return s;
  }
  SyncDir(dir);
  return OkStatus();
}

// Works upwards until a folder exists, then creates on the way back: with only "/a" present,
// "/a/b/c" makes "/a/b" and then "/a/b/c".
Status MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return OkStatus();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return OkStatus();
    return PathError("mkdir", path, ENOTDIR);
  }
  std::string parent = DirName(path);
  if (parent != path && !parent.empty() && parent != "." && parent != "/") {
    Status s = MakeDirs(parent, mode);
    if (!s.ok()) return s;
  }
  // EEXIST counts as success because another process may have made the folder since the stat. It
  // also covers "a/b/", whose parent "a/b" was just created.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return PathError("mkdir", path, errno);
  return OkStatus();
}

bool FileExists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling link counts as existing; IsDirectory uses stat and
  // does follow them.
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::vector<std::string>> ListDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return PathError("open", path, errno);
  std::vector<std::string> names;
  int read_errno = 0;
  for (;;) {
    // readdir tells the end from a failure only by errno.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      // Saved at once, since closedir() may change errno.
      read_errno = errno;
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  if (read_errno != 0) return PathError("read", path, read_errno);
  // readdir gives no fixed order; sorting by bytes makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

Status RemoveAll(const std::string& path) {
  std::error_code ec;
  // A missing path is no error here, and symbolic links are removed without being followed.
  std::filesystem::remove_all(path, ec);
  if (ec) return PathError("remove", path, ec.value());
  return OkStatus();
}

// Leaves one slash at the seam: "/a/" and "/b" give "/a/b". An absolute `b` is therefore placed
// below `a` and does not replace it.
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != '/') out.push_back('/');
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out += b;
  return out;
}

// A slash at the end counts as a separator: "/a/b/" gives "/a/b", whereas BaseName drops such
// slashes first and gives "b".
std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string(path);
  return std::string(path.substr(slash + 1));
}

std::string TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like one that is not set.
  return base && *base ? base : "/tmp";
}

Result<std::string> MakeTempDir(std::string_view prefix) {
  std::string tmpl = JoinPath(TempDir(), std::string(prefix) + "XXXXXX");
  // mkdtemp writes the chosen name over the six X in `tmpl` and creates the folder with mode 0700.
  // Removing it is left to the caller.
  if (::mkdtemp(tmpl.data()) == nullptr) return PathError("mkdtemp", tmpl, errno);
  return tmpl;
}

}  // namespace platform
