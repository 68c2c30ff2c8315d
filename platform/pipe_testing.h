// Tests of who can write to a named pipe.
#ifndef VARNOC_PLATFORM_PIPE_TESTING_H_
#define VARNOC_PLATFORM_PIPE_TESTING_H_

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace platform {

// What a writer put into the named pipe `fifo` while `write` ran (the pipe
// is opened for reading first, so that the writer's open does not wait);
// "<no reader>" when it cannot be opened.
inline std::string ThroughPipe(const std::string& fifo, const std::function<void()>& write) {
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (reader < 0) return "<no reader>";
  write();
  char buf[64];
  const ssize_t n = ::read(reader, buf, sizeof buf);
  ::close(reader);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

}  // namespace platform

#endif  // VARNOC_PLATFORM_PIPE_TESTING_H_
