#include "internal/tools/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"

namespace tools {

namespace {

// Truncates the file and writes `data` into it, then syncs it.
platform::Status WriteInPlace(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return platform::PathError("open", path, errno);
  platform::Status s = platform::OkStatus();
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      s = platform::PathError("write", path, errno);
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (s.ok() && ::fsync(fd) != 0) s = platform::PathError("sync", path, errno);
  if (::close(fd) != 0 && s.ok()) s = platform::PathError("close", path, errno);
  return s;
}

// True when the replacement failed for want of permission in the folder:
// the temporary file could not be made, or not renamed over the target.
bool DeniedByTheFolder(const platform::Error& err) {
  const platform::FileErrno* e = err.Find<platform::FileErrno>();
  return e != nullptr && (e->value == EACCES || e->value == EPERM);
}

}  // namespace

platform::Status WriteWholeFile(const std::string& path, std::string_view data) {
  platform::Status made = platform::MakeDirs(platform::DirName(path), 0755);
  if (!made.ok()) return made;

  mode_t mode = 0644;
  struct stat st;
  bool existed = false;
  if (::stat(path.c_str(), &st) == 0) {
    existed = true;
    if (S_ISDIR(st.st_mode)) return platform::PathError("open", path, EISDIR);
    // Refuse a target we may not write, before anything is replaced.
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return platform::PathError("open", path, errno);
    ::close(fd);
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return platform::PathError("open", path, errno);
  }

  // A file with other names is rewritten where it is, so that every name
  // sees the new text.
  const bool regular = existed && S_ISREG(st.st_mode);
  if (regular && st.st_nlink > 1) return WriteInPlace(path, data);

  platform::Status written = platform::WriteFileAtomic(path, data, mode);
  if (!written.ok()) {
    // A writable file in a folder we may not change is written in place.
    if (regular && DeniedByTheFolder(written.error())) return WriteInPlace(path, data);
    return written;
  }
  if (existed && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
    // Best effort: only a privileged process may give a file away.
    (void)!::chown(path.c_str(), st.st_uid, st.st_gid);
  }
  return platform::OkStatus();
}

}  // namespace tools
