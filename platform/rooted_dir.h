// RootedDir: file access confined to one folder.
//
// A RootedDir holds a descriptor of a folder (the root) and reaches every
// file through it, never through a path of its own:
//
//   Result<RootedDir> root = RootedDir::Open("/home/me/task");
//   Result<struct stat> st = root->Lstat("notes/today.md");
//   Result<std::string> text = root->ReadFile("notes/today.md");
//
// No path or link can lead outside the root. Where the kernel offers it,
// every folder is looked up with openat2(RESOLVE_BENEATH |
// RESOLVE_NO_MAGICLINKS): links that stay inside the root work, a link or a
// ".." that would leave it fails with EXDEV. Where openat2 is refused (ENOSYS
// on an old kernel, EPERM under a seccomp filter) the folders are walked one
// element at a time with O_NOFOLLOW, and then every link in a folder part of
// a path fails with ELOOP. The last element of a path is never followed
// when it is a link. Every descriptor is opened O_CLOEXEC.
//
// Paths are relative to the root and use "/"; "", "." and empty elements
// name the root itself. An absolute path, a ".." element or a NUL byte fails
// with EXDEV: callers pass cleaned paths.
//
// Errors are PathError values ("<op> <path>: <system text>") with the errno
// as a FileErrno detail, so IsNotExist() tells a missing file from the rest.
//
// Thread safety: the operations may run from several threads at once; Close
// must not run while another thread is inside an operation.
#ifndef VARNOC_PLATFORM_ROOTED_DIR_H_
#define VARNOC_PLATFORM_ROOTED_DIR_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

// An owned file descriptor, closed when destroyed.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { (void)Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release();
  // Closes the descriptor (if any); the close's error is returned.
  Status Reset();

 private:
  int fd_ = -1;
};

class RootedDir {
 public:
  // How folders are looked up below the root.
  enum class Resolver {
    kAuto,  // openat2 where the kernel allows it, else the walk
    kWalk,  // always the O_NOFOLLOW walk (the fallback, also for tests)
  };

  // Opens the folder (links in `folder` itself are followed) as a root.
  static Result<RootedDir> Open(const std::string& folder, Resolver resolver = Resolver::kAuto);

  RootedDir(RootedDir&& other) noexcept;
  RootedDir& operator=(RootedDir&& other) noexcept;
  RootedDir(const RootedDir&) = delete;
  RootedDir& operator=(const RootedDir&) = delete;
  ~RootedDir() { Close(); }

  // Releases the root's descriptor; later operations fail with EBADF.
  // Closing twice is fine.
  void Close();
  bool is_open() const { return fd_.load() >= 0; }
  // True when folders are looked up with openat2.
  bool uses_openat2() const { return openat2_; }

  // The status of the path, not following a final link.
  Result<struct stat> Lstat(std::string_view path) const;
  // The whole content of a regular file; a final link fails with ELOOP, any
  // other kind of file with EINVAL. Never blocks on a FIFO.
  Result<std::string> ReadFile(std::string_view path) const;
  // Creates the folder and its missing parents, each with mkdir's `mode`
  // (the umask applies); an existing folder is fine.
  Status MakeDirs(std::string_view path, mode_t mode) const;
  // Creates a new file, exclusively (EEXIST when the name is taken, a link
  // included) and write-only, with exactly the permission bits `mode`.
  Result<UniqueFd> CreateFile(std::string_view path, mode_t mode) const;
  // Renames `from` over `to` (both below the root).
  Status Rename(std::string_view from, std::string_view to) const;
  // Removes a file (not a folder); the link itself when it is one.
  Status Remove(std::string_view path) const;
  // Where `path` really is below the root, "/"-separated and relative to it:
  // the links of the deepest folder of the path that exists are followed and
  // the missing rest is appended as written. Falls back to the path as
  // written where the kernel cannot name a descriptor's folder.
  Result<std::string> Locate(std::string_view path) const;

 private:
  RootedDir(UniqueFd fd, bool openat2);

  // Opens the folder `dir` (relative, may be empty for the root) for use as
  // the base of *at() calls.
  Result<UniqueFd> OpenFolder(std::string_view dir, std::string_view shown) const;

  // The root's descriptor: atomic so that Close and a call on another
  // thread do not race on the number (callers still must not overlap them).
  std::atomic<int> fd_{-1};
  bool openat2_ = false;
};

}  // namespace platform

#endif  // VARNOC_PLATFORM_ROOTED_DIR_H_
