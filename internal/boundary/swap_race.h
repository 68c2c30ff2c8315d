// SwapRace: a test's stand-in for a process a command left running, which
// swaps a link in at the moment the program has just read a file.
//
// It watches a folder with inotify and, at the `nth` time a file of it named
// `name` (or the folder itself, for an empty name) is closed after reading,
// runs `swap` at once: so the swap falls between the program's read and
// whatever step it takes next, every time the program reads there. It gives
// up after `timeout` without that many reads; then Swapped() is false (the
// race could not happen, which a test counts as a pass when nothing
// outside was touched).
#ifndef VARNOC_INTERNAL_BOUNDARY_SWAP_RACE_H_
#define VARNOC_INTERNAL_BOUNDARY_SWAP_RACE_H_

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace boundary {

class SwapRace {
 public:
  SwapRace(const std::string& folder, std::string name, int nth, std::function<void()> swap,
           std::chrono::milliseconds timeout = std::chrono::seconds(10))
      : name_(std::move(name)), nth_(nth), swap_(std::move(swap)) {
    fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ >= 0) ::inotify_add_watch(fd_, folder.c_str(), IN_CLOSE_NOWRITE);
    const auto until = std::chrono::steady_clock::now() + timeout;
    thread_ = std::thread([this, until] { Watch(until); });
  }
  ~SwapRace() { Wait(); }
  SwapRace(const SwapRace&) = delete;
  SwapRace& operator=(const SwapRace&) = delete;

  // Stops the helper once the events so far are handled (the program's
  // step is over).
  void Wait() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool Swapped() const { return swapped_.load(); }

 private:
  void Watch(std::chrono::steady_clock::time_point until) {
    if (fd_ < 0) return;
    int seen = 0;
    alignas(inotify_event) char buf[4096];
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5) <= 0) {
        // Asked to stop, with every event so far handled.
        if (stop_.load()) return;
        continue;
      }
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        const std::string name = e->len > 0 ? std::string(e->name) : std::string();
        if (name != name_) continue;
        if (++seen == nth_) {
          swap_();
          swapped_.store(true);
          return;
        }
      }
    }
  }

  const std::string name_;
  const int nth_;
  const std::function<void()> swap_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> swapped_{false};
  std::thread thread_;
};

}  // namespace boundary

#endif  // VARNOC_INTERNAL_BOUNDARY_SWAP_RACE_H_
