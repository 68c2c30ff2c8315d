// LineAppender: appends whole lines to a line log (an event log or a review
// log) that readers may read while it grows and that a crash may have left
// with a torn last line.
//
// Every writer goes through the same steps, which keep every complete line
// as it was written and never let two writers' bytes mix:
//   Open        opens the file for appending (created with mode 0600);
//   Lock        takes an exclusive OFD lock on byte 0, waiting while another
//               writer holds it (an OFD lock conflicts between open files of
//               one process too, unlike a classic POSIX lock);
//   RepairTail  when the file does not end in a line feed, cuts it back to
//               the end of its last complete line (the rest of a write that a
//               crash interrupted);
//   Write       writes one line (with its line feed) in one append-mode
//               write; when that fails the file is cut back to where it was;
//   Sync        syncs the file to stable storage.
// Closing (the destructor) releases the lock. Readers take no lock: they see
// a line being written as an incomplete last line and skip it.
#ifndef VARNOC_INTERNAL_STORE_LINE_APPENDER_H_
#define VARNOC_INTERNAL_STORE_LINE_APPENDER_H_

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/result.h"

namespace store {

class LineAppender {
 public:
  // Errors read "open <path>: <strerror>" and carry the errno.
  static platform::Result<LineAppender> Open(const std::string& path);

  LineAppender(LineAppender&& other) noexcept;
  LineAppender& operator=(LineAppender&& other) noexcept;
  LineAppender(const LineAppender&) = delete;
  LineAppender& operator=(const LineAppender&) = delete;
  ~LineAppender();

  platform::Status Lock();
  platform::Status RepairTail();
  platform::Status Write(std::string_view line);
  platform::Status Sync();

 private:
  LineAppender(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
  off_t size_ = -1;  // the file's length once RepairTail ran; -1 before
};

}  // namespace store

#endif  // VARNOC_INTERNAL_STORE_LINE_APPENDER_H_
