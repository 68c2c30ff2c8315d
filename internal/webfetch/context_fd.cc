/*
 * Turns a context's end into a readable eventfd by writing to it from a done callback.
 */
#include "internal/webfetch/context_fd.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace webfetch {

ContextFd::ContextFd(const platform::Context& ctx) : ctx_(ctx) {
  fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) return;
  int fd = fd_;
  callback_ = ctx_.OnDone([fd] {
    uint64_t one = 1;
    ssize_t written = write(fd, &one, sizeof one);
    (void)written;
  });
  registered_ = true;
}

ContextFd::~ContextFd() {
  // Comes before close, since a later callback could write to a reused descriptor number.
  if (registered_) ctx_.RemoveCallback(callback_);
  if (fd_ >= 0) close(fd_);
}

}  // namespace webfetch
