/*
 * Reads and creates files through a single descriptor each, so the checks, the data and the mode
 * concern the same open file even if the path is renamed meanwhile. Errors come back as results
 * that name the path.
 */
#include "devuvovidu/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"

namespace devuvovidu {

platform::Result<std::string> ReadRegularFile(const std::string& path, mode_t* mode) {
  // O_NONBLOCK keeps the open of a pipe without a writer from waiting; fstat then rejects it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return platform::PathError("open", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so it is saved first.
    int e = errno;
    ::close(fd);
    return platform::PathError("stat", path, e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return platform::Error::New("read " + path + ": not a regular file");
  }
  if (mode != nullptr) *mode = st.st_mode & 0777;
  std::string out;
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  for (;;) {
    // The size from fstat is only a first guess. A 10-byte file fills the buffer, which then grows
    // so that the next read can return 0 and confirm the end.
    if (got == out.size()) out.resize(out.size() + 65536);
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return platform::PathError("read", path, e);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

platform::Status WriteNewFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return platform::PathError("open", path, errno);
  platform::Status status;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      status = platform::PathError("write", path, errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  // open's mode is subject to the umask, fchmod's is not; until here the file is open to its owner
  // only.
  if (status.ok() && ::fchmod(fd, mode & 07777) != 0)
    status = platform::PathError("chmod", path, errno);
  if (::close(fd) != 0 && status.ok()) status = platform::PathError("close", path, errno);
  if (!status.ok()) ::unlink(path.c_str());
  return status;
}

}  // namespace devuvovidu
