// LineReader: the store's reader of line logs (event logs, review logs).
//
// Lines end with a line feed; a carriage return before it is dropped. The
// buffer starts at 64 KiB and grows up to 8 MiB; a line whose bytes with its
// line feed do not fit is a read failure (ErrLineTooLong). A last line
// without a line feed is incomplete: a write still under way or cut short by
// a crash. It is never handed out, whatever its length; torn() tells that
// one was seen.
//
// With `padding`, every line handed out is followed in the buffer by at
// least that many readable bytes (the next lines, or zeros), so that a
// parser that reads ahead can take it where it is.
#ifndef VARNOC_INTERNAL_STORE_LINE_READER_H_
#define VARNOC_INTERNAL_STORE_LINE_READER_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace store {

inline constexpr size_t kInitialLineBuffer = 64 * 1024;
inline constexpr size_t kMaxLineBytes = 8 * 1024 * 1024;  // including the line feed

// "line longer than 8388608 bytes"
const platform::Error& ErrLineTooLong();

// Closes a file descriptor when it goes out of scope.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd();
  int get() const { return fd_; }

 private:
  int fd_;
};

class LineReader {
 public:
  // Reads from `fd`, which stays open and owned by the caller.
  explicit LineReader(int fd, size_t max_line = kMaxLineBytes, size_t padding = 0);

  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next complete line without its line feed, valid until the next
  // call. False at the end of the file or on a failure (see error()).
  bool Next(std::string_view* line);

  // The failure that ended the reading: empty at a clean end.
  const platform::Error& error() const { return error_; }

  // True when the file ended with an incomplete line, which was skipped.
  bool torn() const { return torn_; }

 private:
  // Reads more bytes into the buffer; false at the end or on a failure.
  bool Fill();
  // Reads past an over-long line: true when a line feed ends it (the line
  // is complete, so too long), false when the file ends first.
  bool SkipOverlong();

  int fd_;
  size_t max_line_;
  size_t padding_;
  std::unique_ptr<char[]> buf_;  // cap_ + padding_ bytes
  size_t cap_;
  size_t start_ = 0;    // first unread byte
  size_t end_ = 0;      // end of the bytes read
  size_t scanned_ = 0;  // bytes from start_ known to hold no line feed
  bool eof_ = false;
  bool torn_ = false;
  platform::Error error_;
};

}  // namespace store

#endif  // VARNOC_INTERNAL_STORE_LINE_READER_H_
