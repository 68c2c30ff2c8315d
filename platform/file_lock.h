// Exclusive, non-waiting file locks.
//
//   Result<FileLock> lock = TryLockFile(path);
//   if (!lock.ok()) return lock.error();  // Is(ErrLockHeld()) when taken
//   ... the lock is held until lock->Release() or the FileLock is destroyed ...
//
// The lock is an open-file-description lock (F_OFD_SETLK) on byte 0, length
// 1, of a file opened read-write with close-on-exec and without following a
// symbolic link in its last element; a missing file is created with mode
// 0600 and is never written to or removed. Unlike classic POSIX record
// locks, two FileLocks on one file conflict even within one process, and a
// lock lives with its open file: it ends when the holder releases it or its
// process dies, and no child process inherits it (the descriptor is
// close-on-exec).
#ifndef VARNOC_PLATFORM_FILE_LOCK_H_
#define VARNOC_PLATFORM_FILE_LOCK_H_

#include <string>

#include "platform/result.h"

namespace platform {

// The fixed error of a lock that another holder has: "the lock is held".
const Error& ErrLockHeld();

class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { Release(); }

  // Unlocks the byte and closes the file; nothing when not held.
  void Release();
  bool held() const { return fd_ >= 0; }

 private:
  friend Result<FileLock> TryLockFile(const std::string& path);
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Opens (creating it when missing) and locks `path` without waiting. Fails
// with ErrLockHeld() when another holder has the lock, or with the open
// error ("open PATH: ...") as it is.
Result<FileLock> TryLockFile(const std::string& path);

}  // namespace platform

#endif  // VARNOC_PLATFORM_FILE_LOCK_H_
