// The threads that serve the page's requests, ended together when the
// window closes.
//
//   auto threads = std::make_shared<RequestThreads>();
//   threads->Start(cancel, [=] { serve the request; });   // one per request
//   ...the window closes...
//   size_t left = threads->EndAll(std::chrono::seconds(10), pump);
//
// Each request's thread is started with the cancel function of the
// request's context. EndAll calls every live one and then waits for the
// threads to return and joins them, so that once it has answered 0 no
// handler runs any more: what the program tears down after the window
// (its objects, and at exit its static state) is no longer in use. A
// handler that does not end with its context within the limit is left
// running; EndAll says how many were, and the caller must then keep what
// they use alive (the program ends with _exit).
//
// Start and EndAll are for one thread (the main thread); the threads
// themselves may end at any time. A thread's own end is the last thing it
// does with this object, which it keeps alive for that.
#ifndef VARNOC_DESKTOP_INTERNAL_SHELL_REQUEST_THREADS_H_
#define VARNOC_DESKTOP_INTERNAL_SHELL_REQUEST_THREADS_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/context.h"
#include "platform/result.h"

namespace shell {

class RequestThreads : public std::enable_shared_from_this<RequestThreads> {
 public:
  RequestThreads() = default;
  ~RequestThreads();
  RequestThreads(const RequestThreads&) = delete;
  RequestThreads& operator=(const RequestThreads&) = delete;

  // Runs `serve` on a thread of its own. Fails, without running it, with
  // "window: the window is closing" once EndAll has begun, or when no
  // thread can be made.
  platform::Status Start(platform::CancelFunc cancel, std::function<void()> serve);

  // Ends the context of every request being served, then waits until
  // their threads have returned, at most `limit`, calling `between` every
  // few milliseconds meanwhile (a handler may wait for the main loop, so
  // the caller gives it turns). Returns how many threads were still
  // running at the limit; those are left to end on their own.
  size_t EndAll(std::chrono::milliseconds limit, const std::function<void()>& between);

  // Requests being served now.
  size_t Live() const;

 private:
  struct Entry {
    std::thread thread;
    platform::CancelFunc cancel;
  };

  // On the request's thread, as its last step.
  void Ended(uint64_t id);
  // Joins the threads that have ended. Called with mu_ held.
  void JoinEnded(std::unique_lock<std::mutex>& hold);

  mutable std::mutex mu_;
  std::condition_variable ended_cv_;
  std::map<uint64_t, Entry> live_;  // guarded by mu_
  std::vector<std::thread> ended_;  // guarded by mu_: returned, not yet joined
  uint64_t next_id_ = 1;            // guarded by mu_
  bool closing_ = false;            // guarded by mu_
};

}  // namespace shell

#endif  // VARNOC_DESKTOP_INTERNAL_SHELL_REQUEST_THREADS_H_
