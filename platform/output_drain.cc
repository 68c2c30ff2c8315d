/*
 * Reads and discards what arrives on the descriptors handed over, on a single detached thread. Add
 * appends to a deque under mu_ and writes to an eventfd; Loop then copies the deque into a poll
 * set, sleeps without the lock, and takes it again to read. The deque can change during that
 * sleep, so each poll result is matched against it before use. A descriptor is owned here from the
 * call on and closed at end of file, on a read error or when newer ones push it out.
 */
#include "platform/output_drain.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

struct Drained {
  int fd = -1;
  size_t read = 0;  // in the current second
};

class Drainer {
 public:
  void Add(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::lock_guard<std::mutex> lock(mu_);
    // Without an eventfd no thread starts and wake_ stays negative, so the next call tries again.
    if (wake_ < 0) {
      wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (wake_ < 0) {
        ::close(fd);
        return;
      }
      std::thread([this] { Loop(); }).detach();
    }
    fds_.push_back({fd, 0});
    while (fds_.size() > kMaxDrainedOutputs) {
      ::close(fds_.front().fd);
      fds_.pop_front();
    }
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  size_t Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return fds_.size();
  }

 private:
  void Loop() {
    char buf[65536];
    Clock::time_point window = Clock::now();
    for (;;) {
      std::vector<pollfd> polled;
      bool throttled = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (Clock::now() - window >= std::chrono::seconds(1)) {
          window = Clock::now();
          for (Drained& d : fds_) d.read = 0;
        }
        polled.push_back({wake_, POLLIN, 0});
        for (const Drained& d : fds_) {
          // A descriptor at its limit stays out of the poll set, since its unread data would make
          // poll return at once, over and over.
          if (d.read < kDrainBytesPerSecond) {
            polled.push_back({d.fd, POLLIN, 0});
          } else {
            throttled = true;
          }
        }
      }
      // Until the window ends when a writer is waiting for it.
      int timeout = -1;
      if (throttled) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            window + std::chrono::seconds(1) - Clock::now());
        // The cast drops the fraction, so one is added: with 400.7 ms left the wait is 401 ms,
        // which reaches the window's end. The lower bound of 1 keeps a window already over from
        // giving a negative, endless timeout.
        timeout = static_cast<int>(std::max<int64_t>(1, left.count() + 1));
      }
      int ready = ::poll(polled.data(), polled.size(), timeout);
      if (ready < 0 && errno != EINTR) {
        ::usleep(1000);
        continue;
      }
      if (polled[0].revents != 0) {
        uint64_t n;
        (void)!::read(wake_, &n, sizeof n);
      }
      std::lock_guard<std::mutex> lock(mu_);
      for (size_t i = 1; i < polled.size(); ++i) {
        if (polled[i].revents == 0) continue;
        // The descriptor may have been closed as the oldest meanwhile (and
        // its number taken again): only one still held is read.
        auto it = std::find_if(fds_.begin(), fds_.end(),
                               [&](const Drained& d) { return d.fd == polled[i].fd; });
        if (it == fds_.end()) continue;
        bool done = false;
        while (it->read < kDrainBytesPerSecond) {
          ssize_t got = ::read(it->fd, buf, sizeof buf);
          if (got > 0) {
            it->read += static_cast<size_t>(got);
            continue;
          }
          if (got < 0 && errno == EINTR) continue;
          // EAGAIN means the pipe is empty but still has a writer, so the descriptor is kept.
          done = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
          break;
        }
        if (done) {
          ::close(it->fd);
          fds_.erase(it);
        }
      }
    }
  }

  std::mutex mu_;
  int wake_ = -1;
  std::deque<Drained> fds_;
};

Drainer& TheDrainer() {
  // Never destroyed, because the detached thread may still use it while the program exits.
  static Drainer* drainer = new Drainer();
  return *drainer;
}

}  // namespace

void DrainOutput(int fd) {
  if (fd >= 0) TheDrainer().Add(fd);
}

size_t DrainedOutputs() { return TheDrainer().Count(); }

}  // namespace platform
