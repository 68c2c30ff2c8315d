// A file descriptor that becomes readable when a context ends, so that
// poll(2) can wait for sockets and cancellation together.
#ifndef VARNOC_INTERNAL_WEBFETCH_CONTEXT_FD_H_
#define VARNOC_INTERNAL_WEBFETCH_CONTEXT_FD_H_

#include <cstdint>

#include "platform/context.h"

namespace webfetch {

class ContextFd {
 public:
  explicit ContextFd(const platform::Context& ctx);
  ~ContextFd();
  ContextFd(const ContextFd&) = delete;
  ContextFd& operator=(const ContextFd&) = delete;

  // Readable once the context has ended; -1 when no descriptor could be made
  // (callers then also check the context between waits).
  int fd() const { return fd_; }

 private:
  platform::Context ctx_;
  int fd_ = -1;
  uint64_t callback_ = 0;
  bool registered_ = false;
};

}  // namespace webfetch

#endif  // VARNOC_INTERNAL_WEBFETCH_CONTEXT_FD_H_
