#include "desktop/internal/shell/request_threads.h"

#include <system_error>
#include <utility>

namespace shell {

RequestThreads::~RequestThreads() {
  // Only threads that were left by EndAll can still be live, and each keeps
  // this object alive: whatever remains here has returned.
  std::unique_lock<std::mutex> hold(mu_);
  JoinEnded(hold);
}

platform::Status RequestThreads::Start(platform::CancelFunc cancel, std::function<void()> serve) {
  std::unique_lock<std::mutex> hold(mu_);
  JoinEnded(hold);
  if (closing_) return platform::Error::New("window: the window is closing");
  const uint64_t id = next_id_++;
  Entry& entry = live_[id];
  entry.cancel = std::move(cancel);
  try {
    // The thread's end takes mu_, so it waits until the entry is complete.
    entry.thread = std::thread([self = shared_from_this(), id, serve = std::move(serve)]() mutable {
      serve();
      serve = nullptr;  // what the request held goes before the thread counts as ended
      self->Ended(id);
    });
  } catch (const std::system_error& e) {
    live_.erase(id);
    return platform::Error::New(std::string("window: no thread for the request: ") + e.what());
  }
  return platform::OkStatus();
}

void RequestThreads::Ended(uint64_t id) {
  std::lock_guard<std::mutex> hold(mu_);
  auto it = live_.find(id);
  if (it == live_.end()) return;
  ended_.push_back(std::move(it->second.thread));
  live_.erase(it);
  ended_cv_.notify_all();
}

void RequestThreads::JoinEnded(std::unique_lock<std::mutex>& hold) {
  while (!ended_.empty()) {
    std::vector<std::thread> ended = std::move(ended_);
    ended_.clear();
    // A thread that has ended takes mu_ no more: its join waits only for
    // its exit, without the lock.
    hold.unlock();
    for (std::thread& t : ended) {
      if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
      if (t.joinable()) t.detach();
    }
    hold.lock();
  }
}

size_t RequestThreads::EndAll(std::chrono::milliseconds limit,
                              const std::function<void()>& between) {
  std::vector<platform::CancelFunc> cancels;
  {
    std::lock_guard<std::mutex> hold(mu_);
    closing_ = true;
    for (auto& [id, entry] : live_) cancels.push_back(entry.cancel);
  }
  for (platform::CancelFunc& cancel : cancels) {
    if (cancel) cancel();
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock<std::mutex> hold(mu_);
  while (!live_.empty() && std::chrono::steady_clock::now() < deadline) {
    if (between) {
      hold.unlock();
      between();
      hold.lock();
    }
    ended_cv_.wait_for(hold, std::chrono::milliseconds(5), [this] { return live_.empty(); });
  }
  JoinEnded(hold);
  const size_t left = live_.size();
  // The threads still running keep this object alive and hand themselves
  // over when they end; they are not joined.
  for (auto& [id, entry] : live_) {
    if (entry.thread.joinable()) entry.thread.detach();
  }
  return left;
}

size_t RequestThreads::Live() const {
  std::lock_guard<std::mutex> hold(mu_);
  return live_.size();
}

}  // namespace shell
