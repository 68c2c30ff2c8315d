#include "internal/tools/file_search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace tools {

namespace {

// A file with a zero byte among its first bytes is not text.
constexpr size_t kBinaryProbe = 8000;
// Files are read in pieces of at least this size.
constexpr size_t kReadSize = 1 << 20;

constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Where the open file really is, from /proc; "" when that cannot be told.
std::string OpenedPath(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  ssize_t n = ::readlink(link, target, sizeof target);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return "";
  return std::string(target, static_cast<size_t>(n));
}

}  // namespace

int OpenListedEntry(int dir_fd, const std::string& dir_abs, const FolderEntry& e,
                    const Workspace& ws) {
  if (e.kind == EntryKind::kFile) {
    // Read errors (a folder or a FIFO put in its place) skip it later.
    return ::openat(dir_fd, e.name.c_str(), kOpenFlags | O_NOFOLLOW);
  }
  if (e.kind != EntryKind::kLink) return -1;  // FIFOs and devices are not read
  // A link is searched only when it leads to a place inside the root. The
  // check is made again on the file as opened, in case a folder on the way
  // was swapped meanwhile.
  std::string abs = dir_abs.empty() ? e.name : dir_abs + "/" + e.name;
  char* real = ::realpath(abs.c_str(), nullptr);
  if (real == nullptr) return -1;
  int fd = -1;
  if (ws.Contains(real)) fd = ::open(real, kOpenFlags | O_NOFOLLOW);
  std::free(real);
  if (fd < 0) return -1;
  struct stat st;
  std::string opened = OpenedPath(fd);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (!opened.empty() && !ws.Contains(opened))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Makes the buffer `size` bytes, keeping its first `keep` bytes.
void FileSearcher::Grow(size_t size, size_t keep) {
  std::unique_ptr<char[]> bigger(new char[size]);
  if (keep > 0) std::memcpy(bigger.get(), buf_.get(), keep);
  buf_ = std::move(bigger);
  size_ = size;
}

// Reads into buf_ after `keep` bytes until it is full or the file ends.
bool FileSearcher::Fill(int fd, size_t keep, size_t* have, bool* eof) {
  *have = keep;
  while (*have < size_) {
    ssize_t n = ::read(fd, buf_.get() + *have, size_ - *have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      *eof = true;
      break;
    }
    *have += static_cast<size_t>(n);
    // A short read of a regular file means its end; a file that grows
    // meanwhile is read as it was.
    if (*have < size_) {
      *eof = true;
      break;
    }
  }
  return true;
}

void FileSearcher::Search(int fd, const std::string& shown, size_t limit,
                          std::vector<std::string>* out) {
  if (size_ < kReadSize) Grow(kReadSize, 0);
  size_t have = 0;
  bool eof = false;
  if (!Fill(fd, 0, &have, &eof)) return;
  if (std::memchr(buf_.get(), 0, std::min(have, kBinaryProbe)) != nullptr) return;

  std::vector<std::string> hits;
  int64_t line = 1;
  auto on_line = [&](int64_t number, std::string_view text) {
    std::string hit;
    hit.reserve(shown.size() + text.size() + 24);
    hit += shown;
    hit += ':';
    hit += std::to_string(number);
    hit += ':';
    hit += text;
    hits.push_back(std::move(hit));
    return hits.size() < limit;
  };
  for (;;) {
    std::string_view data(buf_.get(), have);
    if (eof) {
      matcher_.Scan(data, true, line, on_line);
      break;
    }
    size_t complete = data.rfind('\n');
    if (complete == std::string_view::npos) {
      Grow(size_ * 2, have);  // one line longer than the buffer
      if (!Fill(fd, have, &have, &eof)) return;
      continue;
    }
    int64_t lines = matcher_.Scan(data.substr(0, complete + 1), false, line, on_line);
    if (lines < 0) break;
    line += lines;
    size_t rest = have - complete - 1;
    std::memmove(buf_.get(), buf_.get() + complete + 1, rest);
    if (!Fill(fd, rest, &have, &eof)) return;
  }
  for (std::string& h : hits) out->push_back(std::move(h));
}

}  // namespace tools
