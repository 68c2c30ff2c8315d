/*
 * Appends lines to a log through one descriptor that also carries the file lock. The calls build
 * on each other: Lock keeps other writers out, RepairTail then measures the file and records its
 * length in size_, and Write uses that length to undo a partial line. Sync is separate, so a
 * successful Write alone does not mean the line would survive a power loss.
 */
#include "internal/store/line_appender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace store {

platform::Result<LineAppender> LineAppender::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return platform::PathError("open", path, errno);
  return LineAppender(fd, path);
}

// The source is left with -1, so that one object alone closes the descriptor; a second close would
// hit whatever file had since reused the number.
LineAppender::LineAppender(LineAppender&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), size_(other.size_) {}

LineAppender& LineAppender::operator=(LineAppender&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    size_ = other.size_;
  }
  return *this;
}

LineAppender::~LineAppender() {
  if (fd_ >= 0) ::close(fd_);
}

platform::Status LineAppender::Lock() {
  struct flock lock;
  // OFD locks require l_pid to be zero, which this clearing provides.
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  while (::fcntl(fd_, F_OFD_SETLKW, &lock) != 0) {
    if (errno != EINTR) return platform::PathError("lock", path_, errno);
  }
  return platform::OkStatus();
}

// Must run under the lock: without it, another writer's line in progress would look torn and be
// cut.
platform::Status LineAppender::RepairTail() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return platform::PathError("stat", path_, errno);
  off_t end = st.st_size;
  if (end == 0) {
    size_ = 0;
    return platform::OkStatus();
  }
  char last;
  for (;;) {
    ssize_t n = ::pread(fd_, &last, 1, end - 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return platform::PathError("read", path_, n < 0 ? errno : EIO);
  }
  if (last == '\n') {
    size_ = end;
    return platform::OkStatus();
  }
  // A torn last line: walk back to the line feed before it.
  std::vector<char> chunk(4096);
  off_t keep = end;
  // Searches backwards in chunks. In a 10000-byte file whose last line feed is at offset 3000, the
  // first read covers 5904 to 9999 and finds none; the second starts at 1808 and finds it at index
  // 1192, so keep becomes 1808 + 1192 + 1 = 3001. With no line feed at all, keep reaches 0 and the
  // file is emptied.
  while (keep > 0) {
    off_t from = keep > static_cast<off_t>(chunk.size()) ? keep - chunk.size() : 0;
    size_t want = static_cast<size_t>(keep - from);
    ssize_t n = ::pread(fd_, chunk.data(), want, from);
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::PathError("read", path_, errno);
    }
    if (static_cast<size_t>(n) != want) return platform::PathError("read", path_, EIO);
    const void* nl = ::memrchr(chunk.data(), '\n', want);
    if (nl != nullptr) {
      keep = from + (static_cast<const char*>(nl) - chunk.data()) + 1;
      break;
    }
    keep = from;
  }
  if (keep != end && ::ftruncate(fd_, keep) != 0) {
    return platform::PathError("truncate", path_, errno);
  }
  size_ = keep;
  return platform::OkStatus();
}

platform::Status LineAppender::Write(std::string_view line) {
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because the ftruncate below may overwrite errno.
      int err = n < 0 ? errno : EIO;
      // Take back the part that did reach the file, so that the log still
      // ends with a complete line.
      if (size_ >= 0 && rest.size() != line.size()) (void)::ftruncate(fd_, size_);
      return platform::PathError("write", path_, err);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (size_ >= 0) size_ += static_cast<off_t>(line.size());
  return platform::OkStatus();
}

platform::Status LineAppender::Sync() {
  if (::fsync(fd_) != 0) return platform::PathError("sync", path_, errno);
  return platform::OkStatus();
}

}  // namespace store
