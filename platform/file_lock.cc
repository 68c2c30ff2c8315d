/*
 * Takes a lock by opening the file and setting a write lock on its first byte; the descriptor is
 * then the lock, and -1 means not held. Moves pass the descriptor on, so one FileLock closes it.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files.h"

namespace platform {

namespace {

struct flock FirstByte(short type) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  fl.l_pid = 0;  // must be 0 for OFD locks
  return fl;
}

}  // namespace

const Error& ErrLockHeld() {
  // Made once, because Is() compares identity: a new error on each call would never match.
  static const Error err = Error::New("the lock is held");
  return err;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // A lock already held here is given up first, or its descriptor would leak and stay locked.
    Release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void FileLock::Release() {
  if (fd_ < 0) return;
  struct flock fl = FirstByte(F_UNLCK);
  ::fcntl(fd_, F_OFD_SETLK, &fl);
  ::close(fd_);
  fd_ = -1;
}

Result<FileLock> TryLockFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return PathError("open", path, errno);
  struct flock fl = FirstByte(F_WRLCK);
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return FileLock(fd);
    if (errno == EINTR) continue;
    // close() may change errno, so the reason is saved first.
    int err = errno;
    ::close(fd);
    // POSIX allows either value for a conflicting lock.
    if (err == EAGAIN || err == EACCES) return ErrLockHeld();
    return PathError("lock", path, err);
  }
}

}  // namespace platform
