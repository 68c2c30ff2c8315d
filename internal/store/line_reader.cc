/*
 * Splits a descriptor's bytes into lines inside one reusable buffer. Next searches the unread
 * range from start_ to end_ and calls Fill when no line feed is there; Fill moves or replaces the
 * buffer, which is why a returned view lasts only until the next call. Errors are kept in error_
 * and end the reading for good.
 */
#include "internal/store/line_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace store {

const platform::Error& ErrLineTooLong() {
  static const platform::Error e = platform::Errorf("line longer than {} bytes", kMaxLineBytes);
  return e;
}

ScopedFd::~ScopedFd() {
  if (fd_ >= 0) ::close(fd_);
}

LineReader::LineReader(int fd, size_t max_line, size_t padding)
    : fd_(fd),
      max_line_(max_line),
      padding_(padding),
      // Zeroed, so that a parser reading into the padding reads defined bytes.
      buf_(new char[std::min(kInitialLineBuffer, max_line) + padding]()),
      cap_(std::min(kInitialLineBuffer, max_line)) {}

bool LineReader::Next(std::string_view* line) {
  if (error_) return false;
  for (;;) {
    // Resumes behind the bytes already searched, so a long line arriving in many reads is not
    // scanned from its start each time.
    const char* begin = buf_.get() + start_ + scanned_;
    const void* nl = std::memchr(begin, '\n', end_ - start_ - scanned_);
    if (nl != nullptr) {
      size_t at = static_cast<const char*>(nl) - buf_.get();
      std::string_view found(buf_.get() + start_, at - start_);
      if (!found.empty() && found.back() == '\r') found.remove_suffix(1);
      *line = found;
      start_ = at + 1;
      scanned_ = 0;
      return true;
    }
    scanned_ = end_ - start_;
    if (eof_) {
      if (end_ > start_) torn_ = true;
      start_ = end_;
      scanned_ = 0;
      return false;
    }
    // With a limit of 8, seven bytes and a line feed fit, but eight bytes without one do not.
    if (scanned_ >= max_line_) {
      // The line and its line feed cannot fit.
      if (SkipOverlong()) error_ = ErrLineTooLong();
      return false;
    }
    // At the end of the file Fill fails without an error; the loop then runs once more and reports
    // leftover bytes as torn.
    if (!Fill()) {
      if (error_) return false;
    }
  }
}

bool LineReader::Fill() {
  if (start_ > 0) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // After the shift, a full buffer holds a single unfinished line. Next has already checked that
  // this is shorter than max_line_, so doubling really adds room, and read is not called with size
  // zero, whose result would pass for the end of the file.
  if (end_ == cap_) {
    size_t cap = std::min(cap_ * 2, max_line_);
    std::unique_ptr<char[]> grown(new char[cap + padding_]());
    std::memcpy(grown.get(), buf_.get(), end_);
    buf_ = std::move(grown);
    cap_ = cap;
  }
  for (;;) {
    ssize_t n = ::read(fd_, buf_.get() + end_, cap_ - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = platform::ErrnoError("read", errno);
      return false;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    end_ += static_cast<size_t>(n);
    return true;
  }
}

bool LineReader::SkipOverlong() {
  for (;;) {
    // Overwrites the buffer, since nothing in it will be handed out any more.
    ssize_t n = ::read(fd_, buf_.get(), cap_);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = platform::ErrnoError("read", errno);
      return false;
    }
    if (n == 0) {
      eof_ = true;
      torn_ = true;
      start_ = end_ = scanned_ = 0;
      return false;
    }
    if (std::memchr(buf_.get(), '\n', static_cast<size_t>(n)) != nullptr) return true;
  }
}

}  // namespace store
