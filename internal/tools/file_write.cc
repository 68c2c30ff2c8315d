#include "internal/tools/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"

namespace tools {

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

  platform::Status written = platform::WriteFileAtomic(path, data, mode);
  if (!written.ok()) return written;
  if (existed && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
    // Best effort: only a privileged process may give a file away.
    (void)!::chown(path.c_str(), st.st_uid, st.st_gid);
  }
  return platform::OkStatus();
}

}  // namespace tools
